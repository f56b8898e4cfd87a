// The one-line report printed when the notice could not be written.
#pragma once

#include "write_all.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace launcher {

// Looks up the operating system's message for code, using scratch for storage if it needs any.
// May return an empty text when the system has none.
using SystemErrorText = std::string_view (*)(OsErrorCode code, std::span<char> scratch);

inline constexpr std::size_t system_error_text_capacity = 512;

// Held by value in fixed storage: reporting a failure must not itself need memory it may not get.
class FailureReport {
public:
    [[nodiscard]] std::string_view text() const { return {bytes_.data(), length_}; }

    void append(std::string_view piece);

private:
    std::array<char, system_error_text_capacity + 64> bytes_{};
    std::size_t length_ = 0;
};

// Removes the trailing spaces, tabs, line breaks and form feeds that system messages end with.
std::string_view trim_trailing_white_space(std::string_view text);

// "failed printing to stderr: <description>\n" for a failed write; the description is the
// system's text with " (os error N)", or the zero-byte text.
FailureReport compose_failure_report(WriteResult failure, SystemErrorText system_error_text);

} // namespace launcher
