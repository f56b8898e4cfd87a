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

#ifdef _WIN32
// count instances started together, all on one standard error.
ChildSetup instances_sharing(std::size_t count, StandardError standard_error) {
    return {.program = program_under_test(), .standard_error = standard_error, .instances = count};
}

std::string repeated(const std::string &text, std::size_t count) {
    std::string result;
    for (std::size_t copy = 0; copy < count; ++copy) {
        result += text;
    }
    return result;
}
#endif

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
        // Written where the parent left the position: over the rest of what was there.
        {"file_left_partway", with_error(StandardError::file_left_partway),
         std::string{partway_content.substr(0, partway_offset)} + expected_notice, 0},
        // Nothing more fits: on POSIX write fails with EAGAIN; on Windows WriteFile takes nothing
        // (the zero-byte failure), as Windows documents for a byte pipe and Wine does. Either way
        // it is a failure, whose report cannot land either.
        {"full_nonblocking_pipe", with_error(StandardError::full_nonblocking_pipe), "", 101},
    };
#ifdef _WIN32
    const std::vector<ProcessCase> windows_only{
        // A write refused for want of access is a real failure, not a missing stream.
        {"not_open_for_writing", with_error(StandardError::not_open_for_writing), "", 101},
        {"invalid_handle_value", with_error(StandardError::invalid_handle_value), "", 0},
        {"stale_handle", with_error(StandardError::stale_handle), "", 0},
        // A handle opened for overlapped I/O has no current position: the line goes at the end,
        // which Windows documents for an offset of all ones and Wine does too.
        {"overlapped_file_holding_earlier_content", with_error(StandardError::overlapped_file),
         std::string{earlier_content} + expected_notice, 0},
        // The reader starts late, so each write waits for it: one instance, then several that
        // share one handle, each of whose writes must end on its own completion. Under Wine a
        // plain WriteFile on the overlapped handle fails with ERROR_IO_PENDING; on Windows it
        // would wait on the shared handle, which another instance's write can signal.
        {"overlapped_pipe_read_late", with_error(StandardError::overlapped_pipe_read_late), expected_notice, 0},
        {"two_instances_on_one_overlapped_pipe_read_late",
         instances_sharing(2, StandardError::overlapped_pipe_read_late), repeated(expected_notice, 2), 0},
        {"twenty_instances_on_one_overlapped_pipe_read_late",
         instances_sharing(20, StandardError::overlapped_pipe_read_late), repeated(expected_notice, 20), 0},
        // The control: the same with the child's end opened for synchronous I/O.
        {"twenty_instances_on_one_synchronous_pipe_read_late",
         instances_sharing(20, StandardError::synchronous_pipe_read_late), repeated(expected_notice, 20), 0},
        // Synchronous I/O has an alertable kind too, with a position of its own: the line goes
        // there, as for file_left_partway, and not at the end as for an overlapped handle. Windows
        // documents both modes in FileModeInformation, and Wine reports them alike.
        {"alertable_file_left_partway", with_error(StandardError::alertable_file_left_partway),
         std::string{partway_content.substr(0, partway_offset)} + expected_notice, 0},
        // As full_nonblocking_pipe, on a handle opened for overlapped I/O: the write completes at
        // once, and its completion says it took nothing, the zero-byte failure. Windows documents
        // a non-blocking byte pipe that is full as taking nothing; this row's zero rests on Wine,
        // which completes the write with a count of 0 rather than failing it.
        {"full_overlapped_nonblocking_pipe", with_error(StandardError::full_overlapped_nonblocking_pipe), "", 101},
        // A console handle of Windows before 8 is a value with both low bits set, and a stream all
        // the same: the line must reach it. Here the value lies over a real file's handle; the
        // kernel ignores the two bits, on Windows and under Wine alike, so the write reaches the
        // file, and the row fails if such a value is taken for no handle at all.
        {"console_form_value_over_a_file", with_error(StandardError::console_form_value_over_a_file), expected_notice,
         0},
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

#ifdef _WIN32
// The parent tied the overlapped handle to an I/O completion port of its own: the program's write
// must post nothing there, since the parent would take the OVERLAPPED address that came with it
// for one of its own. Windows documents the low bit of the OVERLAPPED's event as what prevents
// it; Wine honours it too.
TEST(Process, PostsNothingToTheParentsCompletionPort) {
    const ChildOutcome outcome = run_child(with_error(StandardError::overlapped_pipe_on_a_completion_port));
    EXPECT_EQ(outcome.standard_error, expected_notice);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.completion_packets, 0U);
}
#endif

// A packet pipe keeps each write request apart, so the line must arrive as one: a writer that
// sent it in pieces would show as several.
TEST(Process, WritesTheLineInOneRequest) {
    const ChildOutcome outcome = run_child(with_error(StandardError::packet_pipe));
    EXPECT_EQ(outcome.messages, std::vector<std::string>{expected_notice});
    EXPECT_EQ(outcome.exit_status, 0);
}

} // namespace
} // namespace launcher::testing_support
