// The real program as a process, in what only Linux lets a test arrange: faults injected into
// its write calls by strace, a locale compiled for the test, and controls showing that each
// signal setup of the shared table really raises its signal.
#include "child_process.hpp"
#include "notice.h"
#include "process_case.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdlib.h>
#include <string>
#include <vector>

namespace launcher::testing_support {
namespace {

const std::string notice{browser_build_notice};

// strace replaces chosen write calls with a result of its choosing; see "inject" in strace(1).
ChildSetup with_injected_write(const std::string &injection) {
    return {.program = LAUNCHER_STRACE_PATH,
            .arguments = {"-qq", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:" + injection,
                          program_under_test()}};
}

class InjectedFault : public testing::TestWithParam<ProcessCase> {};

TEST_P(InjectedFault, IsHandledAsPromised) { expect_outcome(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    WriteFaults, InjectedFault,
    testing::Values(
        // The first call "takes" 40 bytes without writing them: what lands must be the rest.
        ProcessCase{"short_first_write", with_injected_write("retval=40:when=1"), notice.substr(40), 0},
        // A stream that claims more than it was given has taken the line: nothing more is written,
        // and nothing past the line is read.
        ProcessCase{"write_claims_more_than_given",
                    with_injected_write("retval=" + std::to_string(notice.size() + 1) + ":when=1"), "", 0},
        ProcessCase{"zero_byte_write", with_injected_write("retval=0:when=1"),
                    "failed printing to stderr: failed to write whole buffer\n", 101},
        ProcessCase{"interrupted_three_times", with_injected_write("error=EINTR:when=1..3"), notice, 0},
        ProcessCase{"no_space_left", with_injected_write("error=ENOSPC:when=1"),
                    "failed printing to stderr: No space left on device (os error 28)\n", 101},
        ProcessCase{"broken_pipe_without_a_signal", with_injected_write("error=EPIPE:when=1"),
                    "failed printing to stderr: Broken pipe (os error 32)\n", 101},
        ProcessCase{"bad_descriptor_counts_as_absent", with_injected_write("error=EBADF:when=1"), "", 0},
        // A stream that is full for now is a failure, not a reason to try again at once: made
        // again, the write would spin for as long as the stream stays full.
        ProcessCase{"would_block", with_injected_write("error=EAGAIN:when=1"),
                    "failed printing to stderr: Resource temporarily unavailable (os error 11)\n", 101}),
    case_name);

const std::string no_space_report = "failed printing to stderr: No space left on device (os error 28)\n";

// The line fails, then the report meets a stream that takes it only in pieces, or only after an
// interrupted write: written as the line is, it still arrives whole.
ChildSetup with_scripted_writes(const std::string &script) {
    return {.program = program_under_test(),
            .extra_environment = {"LD_PRELOAD=" LAUNCHER_SCRIPTED_WRITE_PATH, "LAUNCHER_WRITE_SCRIPT=" + script}};
}

INSTANTIATE_TEST_SUITE_P(
    ReportFaults, InjectedFault,
    testing::Values(ProcessCase{"report_continued_after_a_short_write", with_scripted_writes("error=28,take=10"),
                                no_space_report, 101},
                    ProcessCase{"report_made_again_after_an_interrupted_write",
                                with_scripted_writes("error=28,error=4"), no_space_report, 101},
                    ProcessCase{"report_one_byte_at_a_time_after_interruptions",
                                with_scripted_writes("error=28,take=1,error=4,take=1,error=4,take=1"), no_space_report,
                                101},
                    // The report's own failure changes nothing: the status is still 101.
                    ProcessCase{"report_cut_off_by_a_failure", with_scripted_writes("error=28,take=10,error=28"),
                                no_space_report.substr(0, 10), 101}),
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

    const ChildOutcome control = run_child({.program = LAUNCHER_LOCALIZED_STRERROR_PATH, .extra_environment = german});
    ChildSetup setup = with_injected_write("error=ENOSPC:when=1");
    setup.extra_environment = german;
    const ChildOutcome outcome = run_child(setup);
    std::filesystem::remove_all(locales);

    ASSERT_TRUE(compiled) << compile;
    ASSERT_NE(control.standard_error, "No space left on device") << "the locale did not take";
    EXPECT_EQ(outcome.exit_status, 101);
    EXPECT_EQ(outcome.standard_error, "failed printing to stderr: No space left on device (os error 28)\n");
}

// The signal rows of the process table could pass by accident if their setup raised no signal.
// A program that leaves the signals alone must be killed by each in the very same setup.
struct ControlCase {
    const char *name;
    ChildSetup setup;
    int expected_signal;
};

void PrintTo(const ControlCase &test_case, std::ostream *out) { *out << test_case.name; }

class SignalControl : public testing::TestWithParam<ControlCase> {};

TEST_P(SignalControl, APlainWriterIsKilledInTheSameSetup) {
    const ChildOutcome outcome = run_child(GetParam().setup);
    EXPECT_FALSE(outcome.exited) << "exited with status " << outcome.exit_status;
    EXPECT_EQ(outcome.terminating_signal, GetParam().expected_signal);
}

ChildSetup plain_writer(StandardError standard_error, std::optional<std::size_t> file_size_limit = {}) {
    return {
        .program = LAUNCHER_PLAIN_WRITER_PATH, .standard_error = standard_error, .file_size_limit = file_size_limit};
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SignalControl,
    testing::Values(ControlCase{"pipe_reader_gone", plain_writer(StandardError::pipe_reader_gone), SIGPIPE},
                    ControlCase{"file_size_limit_0", plain_writer(StandardError::file, 0), SIGXFSZ},
                    ControlCase{"pipe_set_up_for_signal_driven_io", plain_writer(StandardError::async_pipe), SIGIO}),
    [](const testing::TestParamInfo<ControlCase> &case_info) { return std::string{case_info.param.name}; });

} // namespace
} // namespace launcher::testing_support
