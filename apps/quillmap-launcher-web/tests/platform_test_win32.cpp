// The Win32 platform part on its own: how the real standard error handle is classified when it is
// missing, names nothing, or refuses the write, which handles are written overlapped, and how the
// system's messages become the report's text. Each handle test swaps the process's standard error
// for its length and puts it back.
#include "expected_report.hpp"
#include "failure_report.hpp"
#include "notice.h"
#include "platform.hpp"
#include "platform_win32.hpp"
#include "write_all.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <string>
#include <string_view>

namespace launcher {
namespace {

WriteResult write_notice() { return write_all(platform::standard_error(), browser_build_notice); }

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

// A temporary file's handle, opened with flags; closed, and the file gone, at scope exit.
class TemporaryFileHandle {
public:
    explicit TemporaryFileHandle(DWORD flags) {
        std::array<wchar_t, MAX_PATH + 1> folder{};
        GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
        std::array<wchar_t, MAX_PATH + 1> name{};
        GetTempFileNameW(folder.data(), L"qlw", 0, name.data());
        handle_ = CreateFileW(name.data(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              flags | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    }
    TemporaryFileHandle(const TemporaryFileHandle &) = delete;
    TemporaryFileHandle &operator=(const TemporaryFileHandle &) = delete;
    ~TemporaryFileHandle() { CloseHandle(handle_); }
    [[nodiscard]] HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

HANDLE with_both_low_bits_set(HANDLE handle) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(handle) | 3U);
}

// Before Windows 8 a console's standard handles are values with both low bits set (3, 7, 11, ...),
// which the program must write as kernel32 writes consoles, synchronously, and never ask the kernel
// about: the kernel ignores those two bits and would answer for the handle beneath them, here an
// overlapped file's. Wine's consoles, like those of Windows 8 and later, are real handles, so no
// run of the program can show this; the choice is tested here instead. That the kernel ignores the
// two bits holds on Windows and under Wine alike, which is what makes the last row bite.
TEST(PlatformWriterChoice, OnlyAHandleOpenedForOverlappedIoIsWrittenOverlapped) {
    const TemporaryFileHandle synchronous{0};
    const TemporaryFileHandle overlapped{FILE_FLAG_OVERLAPPED};
    ASSERT_NE(synchronous.get(), INVALID_HANDLE_VALUE);
    ASSERT_NE(overlapped.get(), INVALID_HANDLE_VALUE);
    const struct {
        const char *what;
        HANDLE handle;
        bool overlapped;
    } rows[] = {
        {"no handle", nullptr, false},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, false},
        {"a file opened for synchronous I/O", synchronous.get(), false},
        {"a file opened for overlapped I/O", overlapped.get(), true},
        {"a console handle of Windows before 8 (3)", with_both_low_bits_set(nullptr), false},
        {"a console-form value over an overlapped file's handle", with_both_low_bits_set(overlapped.get()), false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(platform::writes_overlapped(row.handle), row.overlapped) << row.what;
    }
}

std::string report_for(OsErrorCode code) {
    FailureReport report;
    report.compose({.status = WriteStatus::failed_os_error, .os_error = code}, platform::system_error_text);
    return std::string{report.text()};
}

constexpr std::string_view prefix = testing_support::expected_report_prefix;
constexpr std::size_t kept = testing_support::expected_kept_message_bytes;

// Windows' wording differs between versions and languages (and Wine's from both): the fixed parts.
TEST(PlatformFailureReport, ADiskFullErrorGivesTheSystemTextAndNumber) {
    const std::string text = report_for(ERROR_DISK_FULL);
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(text.ends_with(". (os error 112)\n")) << text; // trimmed: no CR LF before the number
    EXPECT_GT(text.size(), prefix.size() + std::string_view{". (os error 112)\n"}.size());
}

// A message with an insert cannot be formatted without arguments; the lookup keeps the insert as
// it stands instead of failing.
TEST(PlatformFailureReport, AMessageWithAnInsertKeepsIt) {
    const std::string text = report_for(ERROR_DISK_CHANGE); // 107: "Insert ... for drive %1."
    EXPECT_NE(text.find("%1"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" (os error 107)\n")) << text;
}

std::string utf8_of(const std::wstring &message) {
    std::array<char, system_error_scratch_size> scratch{};
    const char *text = platform::utf8_system_message(message, scratch);
    return text == nullptr ? "(none)" : std::string{text};
}

// Windows has messages far longer than Wine's; these are built to the length that matters.
TEST(PlatformSystemMessage, IsConvertedToUtf8) {
    EXPECT_EQ(utf8_of(L"Acc\u00e8s refus\u00e9.\r\n"), "Acc\xc3\xa8s refus\xc3\xa9.\r\n");
    EXPECT_EQ(utf8_of(L"\U0001F5FA"), "\xf0\x9f\x97\xba");
    EXPECT_EQ(utf8_of(L""), "(none)");
}

TEST(PlatformSystemMessage, ALongMessageIsCutNotLost) {
    const std::wstring long_message(5000, L'\u00e9'); // two UTF-8 bytes each
    const std::string text = utf8_of(long_message);
    ASSERT_GE(text.size(), kept) << "too little kept for the report to cut";
    EXPECT_EQ(text.find_first_not_of("\xc3\xa9"), std::string::npos);
}

TEST(PlatformSystemMessage, ACutNeverSplitsASurrogatePair) {
    // The cut falls between the two halves of U+1F5FA: the whole pair goes.
    std::wstring message(kept - 1, L'x');
    message += L"\U0001F5FA and more";
    EXPECT_EQ(utf8_of(message), std::string(kept - 1, 'x'));
}

TEST(PlatformSystemMessage, ALongMessageGivesAReportCutAsOnEverySystem) {
    FailureReport report;
    report.compose({.status = WriteStatus::failed_os_error, .os_error = 1},
                   [](OsErrorCode, SystemErrorScratch scratch) {
                       static const std::wstring long_message(5000, L'x');
                       return platform::utf8_system_message(long_message, scratch);
                   });
    EXPECT_EQ(report.text(), std::string{prefix} + std::string(kept, 'x') + " (os error 1)\n");
}

} // namespace
} // namespace launcher
