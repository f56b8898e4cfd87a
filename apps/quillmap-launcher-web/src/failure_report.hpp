// The one-line report printed when the notice could not be written.
#pragma once

#include "write_all.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace launcher {

inline constexpr std::size_t system_error_text_capacity = 512;

// Looks up the operating system's message for code: a NUL-terminated text, kept in scratch if it
// needs storage, or nullptr when the system has none.
using SystemErrorText = const char *(*)(OsErrorCode code, std::span<char, system_error_text_capacity> scratch);

// Removes the trailing spaces, tabs, line breaks and form feeds that system messages end with.
std::string_view trim_trailing_white_space(std::string_view text);

// "failed printing to stderr: <description>\n" for a failed write; the description is the
// system's text with " (os error N)", or the zero-byte text.
//
// All its storage is inside the object, which the program keeps in static storage: reporting a
// failure takes no memory that could run out, and no buffer on the stack.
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
    std::array<char, system_error_text_capacity> scratch_{};
};

} // namespace launcher
