// The report carries the system's message in the user's display language, not in a fixed one. CTest
// runs this with Wine's locale set to German (LANG and LOCPATH, with a locale compiled for the
// test), where ERROR_DISK_FULL has words of its own.
#include "expected_report.hpp"
#include "failure_report.hpp"
#include "platform.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <string>

namespace launcher {
namespace {

// The system's text for code in one language, trimmed as the report trims it.
std::string system_text_in(LANGID language, DWORD code) {
    std::array<wchar_t, 512> message{};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                        language, message.data(), static_cast<DWORD>(message.size()), nullptr);
    std::string utf8(4 * length, '\0');
    utf8.resize(
        static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(length), utf8.data(),
                                                     static_cast<int>(utf8.size()), nullptr, nullptr)));
    return std::string{trim_trailing_white_space(utf8)};
}

// Wine's German words for a full disk; Windows' own German text differs.
const std::string german_disk_full = "Datentr\xc3\xa4ger voll.";

TEST(SystemLanguage, TheLocaleTookAndTheLanguagesDiffer) {
    ASSERT_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()), LANG_GERMAN) << "the German locale did not take";
    EXPECT_EQ(system_text_in(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), ERROR_DISK_FULL), german_disk_full);
    EXPECT_NE(system_text_in(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), ERROR_DISK_FULL), german_disk_full);
}

TEST(SystemLanguage, TheReportIsInTheSystemsLanguage) {
    FailureReport report;
    report.compose({.status = WriteStatus::failed_os_error, .os_error = ERROR_DISK_FULL}, platform::system_error_text);
    EXPECT_EQ(report.text(),
              std::string{testing_support::expected_report_prefix} + german_disk_full + " (os error 112)\n");
}

} // namespace
} // namespace launcher
