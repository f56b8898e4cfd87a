// The platform part on its own: how the real standard error is classified when it is missing,
// names nothing, or refuses the write. Each test swaps the process's standard error for its
// length and puts it back.
#include "notice.hpp"
#include "platform.hpp"
#include "write_all.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace launcher {
namespace {

WriteResult write_notice() { return write_all(platform::standard_error(), browser_build_notice); }

#ifdef _WIN32

class WithStandardError {
public:
    explicit WithStandardError(HANDLE replacement) { SetStdHandle(STD_ERROR_HANDLE, replacement); }
    WithStandardError(const WithStandardError &) = delete;
    WithStandardError &operator=(const WithStandardError &) = delete;
    ~WithStandardError() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

private:
    HANDLE saved_ = GetStdHandle(STD_ERROR_HANDLE);
};

TEST(PlatformStandardError, NoHandleIsAbsent) {
    const WithStandardError none{nullptr};
    EXPECT_EQ(write_notice().status, WriteStatus::stream_absent);
}

TEST(PlatformStandardError, InvalidHandleValueIsAbsent) {
    const WithStandardError invalid{INVALID_HANDLE_VALUE};
    EXPECT_EQ(write_notice().status, WriteStatus::stream_absent);
}

TEST(PlatformStandardError, AHandleThatNamesNothingIsAbsent) {
    // WriteFile fails with ERROR_INVALID_HANDLE, which means there is no stream.
    const WithStandardError stale{reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0))};
    EXPECT_EQ(write_notice().status, WriteStatus::stream_absent);
}

TEST(PlatformStandardError, AReadOnlyHandleIsAFailureWithItsErrorNumber) {
    const HANDLE read_only =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
    WriteResult result{};
    {
        const WithStandardError refusing{read_only};
        result = write_notice();
    }
    CloseHandle(read_only);
    EXPECT_EQ(result.status, WriteStatus::failed_os_error);
    EXPECT_EQ(result.os_error, static_cast<OsErrorCode>(ERROR_ACCESS_DENIED));
}

#else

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

#endif

} // namespace
} // namespace launcher
