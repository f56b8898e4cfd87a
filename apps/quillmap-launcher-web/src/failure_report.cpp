// Composes the failure report; the platform part only supplies the system's message text.
#include "failure_report.hpp"

#include <algorithm>
#include <charconv>

namespace launcher {

namespace {

constexpr std::string_view report_prefix = "failed printing to stderr: ";
constexpr std::string_view zero_bytes_description = "failed to write whole buffer";
// Used when the system has no message for an error number.
constexpr std::string_view unknown_error_description = "unknown error";

} // namespace

void FailureReport::append(std::string_view piece) {
    const std::size_t room = bytes_.size() - length_;
    const std::size_t count = std::min(piece.size(), room);
    std::copy_n(piece.data(), count, bytes_.data() + length_);
    length_ += count;
}

std::string_view trim_trailing_white_space(std::string_view text) {
    const std::size_t last = text.find_last_not_of(" \t\r\n\f");
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

FailureReport compose_failure_report(WriteResult failure, SystemErrorText system_error_text) {
    FailureReport report;
    report.append(report_prefix);
    if (failure.status == WriteStatus::failed_zero_bytes) {
        report.append(zero_bytes_description);
    } else {
        std::array<char, system_error_text_capacity> scratch{};
        std::string_view description =
            trim_trailing_white_space(system_error_text(failure.os_error, scratch));
        if (description.empty()) {
            description = unknown_error_description;
        }
        // Leave room for the error number, so a long message never hides it.
        report.append(description.substr(0, system_error_text_capacity));
        report.append(" (os error ");
        std::array<char, 16> digits{};
        const auto converted = std::to_chars(digits.data(), digits.data() + digits.size(), failure.os_error);
        report.append({digits.data(), converted.ptr});
        report.append(")");
    }
    report.append("\n");
    return report;
}

} // namespace launcher
