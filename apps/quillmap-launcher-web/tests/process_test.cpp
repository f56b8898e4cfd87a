// The real program as a process: what reaches its standard error and how it ends, for each way
// the stream can be attached. One table for every system; the rows that only one system has a
// counterpart for are marked as such.
#include "child_process.hpp"
#include "process_case.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::testing_support {
namespace {

// The line the program must print, written out here on purpose rather than taken from notice.h:
// the tests' one independent statement of the expected bytes, so that a change to the notice
// fails on every system even when it keeps the line's length.
const std::string expected_notice =
    "quillmap-launcher-web is the browser build: run `trunk serve` in apps/quillmap-launcher-web.\n";

ChildSetup with_error(StandardError standard_error) {
    return {.program = program_under_test(), .standard_error = standard_error};
}

ChildSetup with_input(StandardInput standard_input) {
    return {.program = program_under_test(), .standard_input = standard_input};
}

ChildSetup with_arguments(std::vector<std::string> arguments) {
    return {.program = program_under_test(), .arguments = std::move(arguments)};
}

std::vector<ProcessCase> process_cases() {
    std::vector<ProcessCase> cases{
        {"to_a_file", with_error(StandardError::file), expected_notice, 0},
        {"to_a_pipe", with_error(StandardError::pipe), expected_notice, 0},
        {"to_the_null_device", with_error(StandardError::null_device), "", 0},
        {"appended_to_a_file_open_for_appending_only", with_error(StandardError::append_only_file),
         std::string{earlier_content} + expected_notice, 0},
        {"on_one_pipe_with_standard_output", with_error(StandardError::shared_with_output), expected_notice, 0},
        {"no_standard_error", with_error(StandardError::none), "", 0},
        {"pipe_reader_gone", with_error(StandardError::pipe_reader_gone), "", 101},
        {"many_arguments", with_arguments({"--help", "-v", "serve", "--", "x"}), expected_notice, 0},
        {"empty_arguments", with_arguments({"", ""}), expected_notice, 0},
        {"non_ascii_arguments",
         with_arguments({"\xc3\xa9t\xc3\xa9", "\xe5\x9c\xb0\xe5\x9b\xbe", "\xf0\x9f\x97\xba", "with space"}),
         expected_notice, 0},
        // About as many as a Windows command line holds.
        {"sixteen_thousand_arguments", with_arguments(std::vector<std::string>(16000, "x")), expected_notice, 0},
        {"no_standard_input", with_input(StandardInput::none), expected_notice, 0},
        {"input_that_never_delivers", with_input(StandardInput::silent_pipe), expected_notice, 0},
    };
#ifdef _WIN32
    const std::vector<ProcessCase> windows_only{
        // A write refused for want of access is a real failure, not a missing stream.
        {"not_open_for_writing", with_error(StandardError::not_open_for_writing), "", 101},
        {"invalid_handle_value", with_error(StandardError::invalid_handle_value), "", 0},
        {"stale_handle", with_error(StandardError::stale_handle), "", 0},
        // WriteFile takes nothing and says so: the zero-byte failure, whose report cannot land.
        {"full_nonblocking_pipe", with_error(StandardError::full_nonblocking_pipe), "", 101},
        // A handle for overlapped I/O needs an OVERLAPPED structure that a plain write has not.
        {"overlapped_file", with_error(StandardError::overlapped_file), "", 101},
    };
    cases.insert(cases.end(), windows_only.begin(), windows_only.end());
#else
    const std::string program = program_under_test();
    // The parent leaves the signals that standard error can raise as inherited says.
    const auto reader_gone_with = [&program](InheritedSignals inherited) -> ChildSetup {
        return {.program = program, .standard_error = StandardError::pipe_reader_gone, .inherited_signals = inherited};
    };
    const std::vector<ProcessCase> posix_only{
        // EBADF: there is no stream to write to, as with descriptor 2 closed.
        {"not_open_for_writing", with_error(StandardError::not_open_for_writing), "", 0},
        {"full_device", with_error(StandardError::full_device), "", 101},
        // Whatever the parent left the signals at, the program sets them aside itself.
        {"pipe_reader_gone_signals_ignored", reader_gone_with(InheritedSignals::ignored), "", 101},
        {"pipe_reader_gone_signals_blocked", reader_gone_with(InheritedSignals::blocked), "", 101},
        // Past the file-size limit a write fails with EFBIG; the report cannot land either.
        {"file_size_limit_0", {.program = program, .file_size_limit = 0}, "", 101},
        {"file_size_limit_reached_partway",
         {.program = program, .file_size_limit = 40},
         expected_notice.substr(0, 40),
         101},
        // SIGIO goes to the child's process group on its own write; the notice still counts.
        {"pipe_set_up_for_signal_driven_io", with_error(StandardError::async_pipe), expected_notice, 0},
        {"invalid_utf8_arguments", with_arguments({"\xff\xfe", "\xc3"}), expected_notice, 0},
        {"input_a_terminal", with_input(StandardInput::terminal), expected_notice, 0},
    };
    cases.insert(cases.end(), posix_only.begin(), posix_only.end());
#endif
    return cases;
}

class Process : public testing::TestWithParam<ProcessCase> {};

TEST_P(Process, WritesExactlyTheExpectedBytesAndStatus) { expect_outcome(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Setups, Process, testing::ValuesIn(process_cases()), case_name);

} // namespace
} // namespace launcher::testing_support
