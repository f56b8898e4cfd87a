// The failure report's text: fixed wording, trimmed system messages, and the error number always
// shown.
#include "expected_report.hpp"
#include "failure_report.hpp"
#include "platform.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace launcher {
namespace {

// Both limits come from the test's own header rather than the program's, so every expected string
// below is built independently of the values the program uses.
constexpr std::string_view prefix = testing_support::expected_report_prefix;
constexpr std::size_t kept = testing_support::expected_kept_message_bytes;

// Builds the result of a write that the system refused with code; each case pairs it with a lookup
// that decides what text that code gets.
WriteResult os_error(OsErrorCode code) { return {.status = WriteStatus::failed_os_error, .os_error = code}; }

// One input to trimming and the exact text it must leave.
struct TrimCase {
    std::string_view text;
    std::string_view expected;
};

class TrimTrailingWhiteSpace : public testing::TestWithParam<TrimCase> {};

// The cases show that leading blanks and inner CRLF pairs stay, and that both an all-blank text
// and an empty one trim to nothing.
TEST_P(TrimTrailingWhiteSpace, RemovesOnlyTrailingSpaceTabsLineBreaksAndFormFeeds) {
    EXPECT_EQ(trim_trailing_white_space(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, TrimTrailingWhiteSpace,
                         testing::Values(TrimCase{"No space left on device", "No space left on device"},
                                         TrimCase{"Access is denied.\r\n", "Access is denied."},
                                         TrimCase{"Broken pipe \t\r\n\f ", "Broken pipe"},
                                         TrimCase{"  leading kept\n", "  leading kept"},
                                         TrimCase{"line one\r\nline two\r\n", "line one\r\nline two"},
                                         TrimCase{" \t\r\n\f", ""}, TrimCase{"", ""}));

// System texts a lookup might give, with the report each must produce.
struct ReportCase {
    const char *name;
    WriteResult failure;
    SystemErrorText system_error_text;
    std::string expected;
};

// Gives the generated test its case name, so each name must be unique and made only of letters,
// digits and underscores.
std::string case_name(const testing::TestParamInfo<ReportCase> &case_info) { return case_info.param.name; }

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ReportCase &test_case, std::ostream *out) { *out << test_case.name; }

class ComposeFailureReport : public testing::TestWithParam<ReportCase> {};

// A fresh report for each call; the text is copied out so that the result outlives the local
// report.
std::string compose(WriteResult failure, SystemErrorText system_error_text) {
    FailureReport report;
    report.compose(failure, system_error_text);
    return std::string{report.text()};
}

using Scratch = SystemErrorScratch;

// Compares the whole line, prefix and final newline included, so any change of wording or spacing
// fails.
TEST_P(ComposeFailureReport, GivesTheExactLine) {
    const ReportCase &test_case = GetParam();
    EXPECT_EQ(compose(test_case.failure, test_case.system_error_text), test_case.expected);
}

// The lookup in each case stands in for the system and returns fixed text, a null pointer or text
// written into the scratch buffer it is handed.
INSTANTIATE_TEST_SUITE_P(
    Failures, ComposeFailureReport,
    testing::Values(ReportCase{"zero_bytes",
                               {.status = WriteStatus::failed_zero_bytes},
                               [](OsErrorCode, Scratch) -> const char * {
                                   // A zero-byte failure carries no error number, so calling the
                                   // lookup at all counts as a failure of this case.
                                   ADD_FAILURE() << "no system text is needed for a zero-byte write";
                                   return "unused";
                               },
                               "failed printing to stderr: failed to write whole buffer\n"},
                    ReportCase{"plain_text", os_error(28),
                               [](OsErrorCode, Scratch) -> const char * { return "No space left on device"; },
                               "failed printing to stderr: No space left on device (os error 28)\n"},
                    ReportCase{"trailing_line_break_trimmed", os_error(5),
                               [](OsErrorCode, Scratch) -> const char * { return "Access is denied.\r\n"; },
                               "failed printing to stderr: Access is denied. (os error 5)\n"},
                    ReportCase{"text_in_scratch", os_error(232),
                               [](OsErrorCode, Scratch scratch) -> const char * {
                                   // Written into the scratch buffer given to the lookup, to show
                                   // that the report accepts text that lives there and not only
                                   // static strings.
                                   constexpr std::string_view text = "The pipe is being closed.\r\n";
                                   std::copy(text.begin(), text.end(), scratch.begin());
                                   // The terminating zero is what ends the text at 27 bytes; the
                                   // rest of the scratch buffer is left as it was.
                                   scratch[text.size()] = '\0';
                                   return scratch.data();
                               },
                               "failed printing to stderr: The pipe is being closed. (os error 232)\n"},
                    ReportCase{"no_system_text", os_error(99999),
                               [](OsErrorCode, Scratch) -> const char * { return nullptr; },
                               "failed printing to stderr: unknown error (os error 99999)\n"},
                    ReportCase{"only_white_space", os_error(99999),
                               [](OsErrorCode, Scratch) -> const char * { return " \r\n"; },
                               "failed printing to stderr: unknown error (os error 99999)\n"},
                    // Cut at the report's capacity would split the two-byte e-acute: it goes whole.
                    ReportCase{"overlong_text_cut_before_a_character", os_error(1),
                               [](OsErrorCode, Scratch) -> const char * {
                                   // Static so the returned pointer stays valid after the lambda
                                   // returns. With kept = 512, bytes 0 to 510 are 'x' and the
                                   // e-acute takes bytes 511 and 512, so the cut at 512 would
                                   // leave half of it.
                                   static const std::string text = std::string(kept - 1, 'x') + "\xc3\xa9 and more";
                                   return text.c_str();
                               },
                               std::string{prefix} + std::string(kept - 1, 'x') + " (os error 1)\n"},
                    ReportCase{"largest_error_number", os_error(4294967295U),
                               [](OsErrorCode, Scratch) -> const char * { return "Strange"; },
                               "failed printing to stderr: Strange (os error 4294967295)\n"}),
    case_name);

// Plain ASCII has no character boundary to respect, so the cut falls exactly at the kept length,
// and the largest number still appears in full after it.
TEST(ComposeFailureReport, CutsAnOverlongSystemTextButKeepsTheErrorNumber) {
    const std::string text = compose(os_error(4294967295U), [](OsErrorCode, Scratch) {
        static const std::string overlong(5000, 'x');
        return overlong.c_str();
    });
    EXPECT_TRUE(text.starts_with(std::string{prefix} + "xxxx"));
    EXPECT_TRUE(text.ends_with("x (os error 4294967295)\n")) << text;
    // 27 prefix bytes + 512 kept bytes + 23 suffix bytes = 562.
    EXPECT_EQ(text.size(), prefix.size() + kept + std::string_view{" (os error 4294967295)\n"}.size());
}

// A character of one to four UTF-8 bytes, of which the cut at the kept length leaves only the first
// bytes_before_the_cut: the whole character goes, unless all of its bytes fit.
struct CutCase {
    const char *name;
    std::string_view character;
    std::size_t bytes_before_the_cut;
};

void PrintTo(const CutCase &test_case, std::ostream *out) { *out << test_case.name; }

class CutOverlongSystemText : public testing::TestWithParam<CutCase> {};

// What the lookup below gives; a plain function pointer cannot carry it.
std::string overlong_system_text;

// For example, the euro sign with 2 bytes before the cut gets 510 'x's, so it spans bytes 510 to
// 512, and only the 510 'x's are kept. With 3 bytes before the cut, 509 'x's leave it whole at
// bytes 509 to 511, and it stays.
TEST_P(CutOverlongSystemText, NeverSplitsACharacter) {
    const CutCase &test_case = GetParam();
    const std::string filler(kept - test_case.bytes_before_the_cut, 'x');
    overlong_system_text = filler + std::string{test_case.character} + " and more";
    // The character is kept only when all of its bytes come before the cut; any partial fit drops
    // every one of its bytes.
    const std::string kept_text =
        filler + (test_case.bytes_before_the_cut == test_case.character.size() ? std::string{test_case.character} : "");

    // A lambda that captures nothing converts to the plain function pointer the report expects, so
    // it reads the global set above instead of capturing.
    const std::string text =
        compose(os_error(1), [](OsErrorCode, Scratch) -> const char * { return overlong_system_text.c_str(); });

    EXPECT_EQ(text, std::string{prefix} + kept_text + " (os error 1)\n");
}

constexpr std::string_view euro_sign = "\xe2\x82\xac";     // U+20AC, three bytes
constexpr std::string_view world_map = "\xf0\x9f\x97\xba"; // U+1F5FA, four bytes

// Every partial position of a three-byte and a four-byte character is covered, together with a fit
// of all its bytes; the two-byte case is the e-acute above.
INSTANTIATE_TEST_SUITE_P(Characters, CutOverlongSystemText,
                         testing::Values(CutCase{"three_bytes_one_before_the_cut", euro_sign, 1},
                                         CutCase{"three_bytes_two_before_the_cut", euro_sign, 2},
                                         CutCase{"three_bytes_all_before_the_cut", euro_sign, 3},
                                         CutCase{"four_bytes_one_before_the_cut", world_map, 1},
                                         CutCase{"four_bytes_two_before_the_cut", world_map, 2},
                                         CutCase{"four_bytes_three_before_the_cut", world_map, 3},
                                         CutCase{"four_bytes_all_before_the_cut", world_map, 4}),
                         [](const testing::TestParamInfo<CutCase> &case_info) {
                             // Gives the generated test its case name.
                             return std::string{case_info.param.name};
                         });

// Whatever the platform, a number it has no text for still gets a description.
TEST(PlatformFailureReport, AnErrorNumberWithoutSystemTextStillGivesADescription) {
    // The real platform lookup is used here, with a number it is expected to have no text for.
    const std::string text = compose(os_error(99999), platform::system_error_text);
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(text.ends_with(" (os error 99999)\n")) << text;
    // Strictly longer than the prefix and suffix together, so some description stands between them
    // even without system text.
    EXPECT_GT(text.size(), prefix.size() + std::string_view{" (os error 99999)\n"}.size()) << text;
    // The only newline is the last byte, so no line break from the system's text survives into the
    // report.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
}

} // namespace
} // namespace launcher
