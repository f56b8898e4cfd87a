// Writes the notice, and turns the outcome into an exit status and a report.
#include "run.hpp"

#include "failure_report.hpp"
#include "notice.h"
#include "platform.hpp"
#include "write_all.hpp"

namespace launcher {

namespace {

constexpr int exit_status_written = 0;
constexpr int exit_status_write_failed = 101;

// Static, so that a failing run has its report's storage without taking it from the stack.
FailureReport report;

} // namespace

int run() {
    platform::prepare_standard_error();
    const ByteStream standard_error = platform::standard_error();
    const WriteResult result = write_all(standard_error, browser_build_notice);

    switch (result.status) {
    case WriteStatus::written:
    case WriteStatus::stream_absent:
        return exit_status_written;
    case WriteStatus::failed_os_error:
    case WriteStatus::failed_zero_bytes:
        break;
    }
    report.compose(result, platform::system_error_text);
    // Written as the notice is, so that a stream that still takes output gets the whole line even
    // in pieces; the stream has just failed, and its failing again changes nothing.
    static_cast<void>(write_all(standard_error, report.text()));
    return exit_status_write_failed;
}

} // namespace launcher
