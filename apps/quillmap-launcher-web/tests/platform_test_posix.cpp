// The POSIX platform part on its own: how the real descriptor 2 is classified when it is closed,
// not open for writing, or refuses the write, and the system's text for an error. Each case
// swaps descriptor 2 for its length and puts it back.
#include "failure_report.hpp"
#include "notice.h"
#include "platform.hpp"
#include "write_all.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>

namespace launcher {
namespace {

WriteResult write_notice() { return write_all(platform::standard_error(), browser_build_notice); }

// What descriptor 2 is for one case: a device opened with flags, or closed when path is null.
struct Descriptor2Case {
    const char *name;
    const char *path;
    int flags;
    WriteStatus expected_status;
    OsErrorCode expected_os_error;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Descriptor2Case &test_case, std::ostream *out) { *out << test_case.name; }

// Writes the notice with descriptor 2 set up as the case says, then puts descriptor 2 back.
WriteResult write_notice_to(const Descriptor2Case &test_case) {
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    const int replacement = test_case.path != nullptr ? ::open(test_case.path, test_case.flags | O_CLOEXEC) : -1;
    if (saved < 0 || (test_case.path != nullptr && replacement < 0)) {
        ADD_FAILURE() << "could not set up descriptor 2: errno " << errno;
        return {};
    }
    if (replacement >= 0) {
        ::dup2(replacement, 2);
        ::close(replacement);
    } else {
        ::close(2);
    }
    const WriteResult result = write_notice();
    ::dup2(saved, 2);
    ::close(saved);
    return result;
}

class PlatformStandardError : public testing::TestWithParam<Descriptor2Case> {};

TEST_P(PlatformStandardError, IsClassifiedAsPromised) {
    const WriteResult result = write_notice_to(GetParam());
    EXPECT_EQ(result.status, GetParam().expected_status);
    EXPECT_EQ(result.os_error, GetParam().expected_os_error);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, PlatformStandardError,
    testing::Values(Descriptor2Case{"closed", nullptr, 0, WriteStatus::stream_absent, 0},
                    Descriptor2Case{"not_open_for_writing", "/dev/null", O_RDONLY, WriteStatus::stream_absent, 0},
                    Descriptor2Case{"full_device", "/dev/full", O_WRONLY, WriteStatus::failed_os_error, ENOSPC}),
    [](const testing::TestParamInfo<Descriptor2Case> &case_info) { return std::string{case_info.param.name}; });

// glibc's C-locale wording is fixed, so the whole line can be compared.
TEST(PlatformFailureReport, NoSpaceLeftOnDeviceIsExact) {
    FailureReport report;
    report.compose({.status = WriteStatus::failed_os_error, .os_error = ENOSPC}, platform::system_error_text);
    EXPECT_EQ(report.text(), "failed printing to stderr: No space left on device (os error 28)\n");
}

} // namespace
} // namespace launcher
