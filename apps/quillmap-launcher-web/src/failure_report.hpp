// The one-line report printed when the notice could not be written.
#pragma once

#include "write_all.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace launcher {

// The most bytes of a system message the report keeps: a longer one is cut there, back to the
// start of a UTF-8 character so that none is split.
inline constexpr std::size_t system_error_text_capacity = 512;

// Room for a lookup to convert a message into: system_error_text_capacity UTF-16 units, at most
// three UTF-8 bytes each, and the terminating NUL.
inline constexpr std::size_t system_error_scratch_size = 3 * system_error_text_capacity + 1;

using SystemErrorScratch = std::span<char, system_error_scratch_size>;

// Looks up the operating system's message for code: a NUL-terminated text, kept in scratch if it
// needs storage, or nullptr when the system has none.
using SystemErrorText = const char *(*)(OsErrorCode code, SystemErrorScratch scratch);

// Removes the trailing spaces, tabs, line breaks and form feeds that system messages end with.
std::string_view trim_trailing_white_space(std::string_view text);

// "failed printing to stderr: <description>\n" for a failed write; the description is the
// system's text with " (os error N)", or the zero-byte text.
//
// All its storage is inside the object, which the program keeps in static storage: composing the
// report allocates nothing and keeps no buffer on the stack.
class FailureReport {
public:
    void compose(WriteResult failure, SystemErrorText system_error_text);

    [[nodiscard]] std::string_view text() const { return {bytes_.data(), length_}; }

private:
    void append(std::string_view piece);
    void append_decimal(OsErrorCode number);

    // Prefix, the longest description, " (os error 4294967295)" and the line feed all fit.
    std::array<char, system_error_text_capacity + 64> bytes_{};
    std::size_t length_ = 0;
    std::array<char, system_error_scratch_size> scratch_{};
};

} // namespace launcher
