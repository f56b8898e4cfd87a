// The platform part on its own: how the real standard error is classified when it is missing,
// names nothing, or refuses the write. Each test swaps the process's standard error for its
// length and puts it back.
#include "notice.hpp"
#include "platform.hpp"
#include "write_all.hpp"

#include <gtest/gtest.h>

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

// Points descriptor 2 somewhere else for the test's length.
class WithDescriptor2 {
public:
    explicit WithDescriptor2(int replacement) {
        if (replacement >= 0) {
            ::dup2(replacement, 2);
        } else {
            ::close(2);
        }
    }
    WithDescriptor2(const WithDescriptor2 &) = delete;
    WithDescriptor2 &operator=(const WithDescriptor2 &) = delete;
    ~WithDescriptor2() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
};

TEST(PlatformStandardError, AClosedDescriptorIsAbsent) {
    const WithDescriptor2 closed{-1};
    EXPECT_EQ(write_notice().status, WriteStatus::stream_absent);
}

TEST(PlatformStandardError, ADescriptorNotOpenForWritingIsAbsent) {
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    WriteResult result{};
    {
        const WithDescriptor2 not_writable{read_only};
        result = write_notice();
    }
    ::close(read_only);
    EXPECT_EQ(result.status, WriteStatus::stream_absent);
}

TEST(PlatformStandardError, AFullDeviceIsAFailureWithItsErrorNumber) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    WriteResult result{};
    {
        const WithDescriptor2 refusing{full};
        result = write_notice();
    }
    ::close(full);
    EXPECT_EQ(result.status, WriteStatus::failed_os_error);
    EXPECT_EQ(result.os_error, static_cast<OsErrorCode>(ENOSPC));
}

#endif

} // namespace
} // namespace launcher
