// The real program as a process: what reaches its standard error and how it ends, for each way
// the stream can be attached, and with faults injected into its write calls by strace.
#include "child_process.hpp"
#include "notice.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdlib.h>
#include <string>
#include <vector>

namespace launcher {
namespace {

using testing_support::ChildOutcome;
using testing_support::ChildSetup;
using testing_support::run_child;
using testing_support::Sigpipe;
using testing_support::StandardError;
using testing_support::StandardInput;

const std::string program = LAUNCHER_PROGRAM_PATH;
const std::string notice{browser_build_notice};

struct ProcessCase {
    const char *name;
    ChildSetup setup;
    std::string expected_standard_error; // checked for the file and pipe setups; empty elsewhere
    int expected_exit_status;
};

std::string case_name(const testing::TestParamInfo<ProcessCase> &case_info) { return case_info.param.name; }

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ProcessCase &test_case, std::ostream *out) { *out << test_case.name; }

void expect_outcome(const ProcessCase &test_case) {
    const ChildOutcome outcome = run_child(test_case.setup);
    ASSERT_FALSE(outcome.timed_out) << "the program waited instead of ending";
    ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.terminating_signal;
    EXPECT_EQ(outcome.exit_status, test_case.expected_exit_status);
    EXPECT_EQ(outcome.standard_error, test_case.expected_standard_error);
    EXPECT_EQ(outcome.standard_output, "");
}

class Process : public testing::TestWithParam<ProcessCase> {};

TEST_P(Process, WritesExactlyTheExpectedBytesAndStatus) { expect_outcome(GetParam()); }

ChildSetup with_arguments(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    return {.command = std::move(arguments)};
}

INSTANTIATE_TEST_SUITE_P(
    Setups, Process,
    testing::Values(
        ProcessCase{"to_a_file", {.command = {program}}, notice, 0},
        ProcessCase{"to_a_pipe", {.command = {program}, .standard_error = StandardError::pipe}, notice, 0},
        ProcessCase{"closed", {.command = {program}, .standard_error = StandardError::closed}, "", 0},
        ProcessCase{"not_open_for_writing", {.command = {program}, .standard_error = StandardError::read_only}, "", 0},
        ProcessCase{"full_device", {.command = {program}, .standard_error = StandardError::full_device}, "", 101},
        ProcessCase{"reader_gone_sigpipe_default",
                    {.command = {program}, .standard_error = StandardError::pipe_reader_gone},
                    "",
                    101},
        ProcessCase{
            "reader_gone_sigpipe_ignored",
            {.command = {program}, .standard_error = StandardError::pipe_reader_gone, .sigpipe = Sigpipe::ignored},
            "",
            101},
        ProcessCase{
            "reader_gone_sigpipe_blocked",
            {.command = {program}, .standard_error = StandardError::pipe_reader_gone, .sigpipe = Sigpipe::blocked},
            "",
            101},
        ProcessCase{"many_arguments", with_arguments({"--help", "-v", "serve", "--", "x"}), notice, 0},
        ProcessCase{"empty_arguments", with_arguments({"", ""}), notice, 0},
        ProcessCase{"non_ascii_arguments", with_arguments({"\xc3\xa9t\xc3\xa9", "\xe5\x9c\xb0\xe5\x9b\xbe"}), notice,
                    0},
        ProcessCase{"invalid_utf8_arguments", with_arguments({"\xff\xfe", "\xc3"}), notice, 0},
        ProcessCase{"input_closed", {.command = {program}, .standard_input = StandardInput::closed}, notice, 0},
        ProcessCase{
            "input_a_silent_pipe", {.command = {program}, .standard_input = StandardInput::silent_pipe}, notice, 0},
        ProcessCase{"input_a_terminal", {.command = {program}, .standard_input = StandardInput::terminal}, notice, 0}),
    case_name);

// The reader-gone setups above could pass by accident if they raised no SIGPIPE at all. A program
// that leaves SIGPIPE alone must be killed by it in the very same setup.
TEST(ProcessControl, APlainWriterIsKilledBySigpipeInTheReaderGoneSetup) {
    const ChildOutcome outcome =
        run_child({.command = {LAUNCHER_PLAIN_WRITER_PATH}, .standard_error = StandardError::pipe_reader_gone});
    EXPECT_FALSE(outcome.exited);
    EXPECT_EQ(outcome.terminating_signal, SIGPIPE);
}

// strace replaces chosen write calls with a result of its choosing; see "inject" in strace(1).
ChildSetup with_injected_write(const std::string &injection) {
    return {.command = {LAUNCHER_STRACE_PATH, "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                        "inject=write:" + injection, program}};
}

class InjectedFault : public testing::TestWithParam<ProcessCase> {};

TEST_P(InjectedFault, IsHandledAsPromised) { expect_outcome(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    WriteFaults, InjectedFault,
    testing::Values(
        // The first call "takes" 40 bytes without writing them: what lands must be the rest.
        ProcessCase{"short_first_write", with_injected_write("retval=40:when=1"), notice.substr(40), 0},
        ProcessCase{"zero_byte_write", with_injected_write("retval=0:when=1"),
                    "failed printing to stderr: failed to write whole buffer\n", 101},
        ProcessCase{"interrupted_three_times", with_injected_write("error=EINTR:when=1..3"), notice, 0},
        ProcessCase{"no_space_left", with_injected_write("error=ENOSPC:when=1"),
                    "failed printing to stderr: No space left on device (os error 28)\n", 101},
        ProcessCase{"broken_pipe_without_a_signal", with_injected_write("error=EPIPE:when=1"),
                    "failed printing to stderr: Broken pipe (os error 32)\n", 101},
        ProcessCase{"bad_descriptor_counts_as_absent", with_injected_write("error=EBADF:when=1"), "", 0}),
    case_name);

// The report's text is the C locale's whatever the environment asks for: the program never sets
// a locale. The control shows that the same environment does change the text for a program
// that takes its locale from it.
TEST(Locale, TheReportIsTheSameWhateverTheEnvironmentAsks) {
    std::string locales = ::testing::TempDir() + "quillmap-locales-XXXXXX";
    ASSERT_NE(::mkdtemp(locales.data()), nullptr);
    const std::string compile = "localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8";
    const bool compiled = std::system(compile.c_str()) == 0;
    const std::vector<std::string> german = {"LOCPATH=" + locales, "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"};

    const ChildOutcome control =
        run_child({.command = {LAUNCHER_LOCALIZED_STRERROR_PATH}, .extra_environment = german});
    ChildSetup setup = with_injected_write("error=ENOSPC:when=1");
    setup.extra_environment = german;
    const ChildOutcome outcome = run_child(setup);
    std::filesystem::remove_all(locales);

    ASSERT_TRUE(compiled) << compile;
    ASSERT_NE(control.standard_error, "No space left on device") << "the locale did not take";
    EXPECT_EQ(outcome.exit_status, 101);
    EXPECT_EQ(outcome.standard_error, "failed printing to stderr: No space left on device (os error 28)\n");
}

} // namespace
} // namespace launcher
