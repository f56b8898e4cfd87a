// Composes the failure report; the platform part only supplies the system's message text.
//
// The copying and trimming here are plain loops on purpose: they keep the Linux program from
// importing memcpy, memchr or strlen, each of which the dynamic loader would otherwise bind at
// every start (check_linux_program.sh fails if one comes back), and the Windows exe, which links
// no C runtime, from needing them at all.
#include "failure_report.hpp"

namespace launcher {

namespace {

constexpr std::string_view report_prefix = "failed printing to stderr: ";
constexpr std::string_view zero_bytes_description = "failed to write whole buffer";
// Used when the system has no message for an error number.
constexpr std::string_view unknown_error_description = "unknown error";

constexpr bool is_trailing_white_space(char character) {
    switch (character) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '\f':
        return true;
    default:
        return false;
    }
}

constexpr bool is_utf8_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xc0U) == 0x80U; }

// The NUL-terminated text, cut at limit bytes; a cut moves back to the start of the character it
// would split.
std::string_view bounded_text(const char *text, std::size_t limit) {
    if (text == nullptr) {
        return {};
    }
    std::size_t length = 0;
    while (length < limit && text[length] != '\0') {
        ++length;
    }
    if (length == limit) {
        while (length > 0 && is_utf8_continuation_byte(text[length])) {
            --length;
        }
    }
    return {text, length};
}

} // namespace

std::string_view trim_trailing_white_space(std::string_view text) {
    std::size_t length = text.size();
    while (length > 0 && is_trailing_white_space(text[length - 1])) {
        --length;
    }
    return {text.data(), length};
}

void FailureReport::append(std::string_view piece) {
    for (const char character : piece) {
        if (length_ == bytes_.size()) {
            return;
        }
        bytes_[length_++] = character;
    }
}

void FailureReport::append_decimal(OsErrorCode number) {
    std::size_t digits = 1;
    for (OsErrorCode rest = number / 10; rest != 0; rest /= 10) {
        ++digits;
    }
    if (bytes_.size() - length_ < digits) {
        return;
    }
    length_ += digits;
    for (std::size_t position = length_; digits-- > 0; number /= 10) {
        bytes_[--position] = static_cast<char>('0' + number % 10);
    }
}

void FailureReport::compose(WriteResult failure, SystemErrorText system_error_text) {
    length_ = 0;
    append(report_prefix);
    if (failure.status == WriteStatus::failed_zero_bytes) {
        append(zero_bytes_description);
    } else {
        const char *text = system_error_text(failure.os_error, scratch_);
        std::string_view description = trim_trailing_white_space(bounded_text(text, system_error_text_capacity));
        if (description.empty()) {
            description = unknown_error_description;
        }
        append(description);
        append(" (os error ");
        append_decimal(failure.os_error);
        append(")");
    }
    append("\n");
}

} // namespace launcher
