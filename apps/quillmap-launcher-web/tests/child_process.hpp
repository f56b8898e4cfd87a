// Runs a program as a child process with its standard streams set up as a test needs, and
// collects what it wrote and how it ended. child_process_posix.cpp and child_process_win32.cpp
// each implement it; a setup that one system has no counterpart for fails the test there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing_support {

// What the child's standard error is.
enum class StandardError {
    file,                  // a fresh regular file
    pipe,                  // a pipe the test reads
    pipe_reader_gone,      // a pipe whose read end is already closed
    none,                  // no standard error at all: descriptor 2 closed, or no handle
    not_open_for_writing,  // open, but for reading only
    null_device,           // /dev/null, or NUL
    append_only_file,      // a file that holds earlier_content, open for appending only
    shared_with_output,    // one pipe that is both standard output and standard error
    file_left_partway,     // a file that holds partway_content, with its position left at partway_offset
    full_nonblocking_pipe, // a non-blocking pipe (O_NONBLOCK, PIPE_NOWAIT) already filled to the brim
    packet_pipe,           // keeps each write request as one message: a SOCK_SEQPACKET socket, or a
                           // message-mode named pipe
    // POSIX only.
    full_device, // /dev/full: every write fails with ENOSPC
    async_pipe,  // a pipe set up for signal-driven I/O (O_ASYNC): every write raises SIGIO in the
                 // child's process group, which is the child's own
    // Windows only.
    invalid_handle_value, // INVALID_HANDLE_VALUE
    stale_handle,         // a value that names no open handle (Wine hands the child none at all)
    overlapped_file,      // a file that holds earlier_content, opened with FILE_FLAG_OVERLAPPED
    // file_left_partway, with the child's handle opened for synchronous alertable I/O
    // (FILE_SYNCHRONOUS_IO_ALERT, which only NtCreateFile asks for) and its position left there.
    alertable_file_left_partway,
    // full_nonblocking_pipe, with the child's end a named pipe's opened for overlapped I/O.
    full_overlapped_nonblocking_pipe,
    // A named pipe with a one-byte buffer whose reader starts only a while after the children, so
    // that their writes wait; the child's end is opened for overlapped I/O, or not.
    overlapped_pipe_read_late,
    synchronous_pipe_read_late,
    // A named pipe whose end the child gets is opened for overlapped I/O and tied to an I/O
    // completion port of the test's.
    overlapped_pipe_on_a_completion_port,
    // A synchronous file whose handle reaches the child with both low bits set, the form of a
    // console handle of Windows before 8.
    console_form_value_over_a_file,
};

// What the append_only_file and overlapped_file setups hold before the child runs.
inline constexpr std::string_view earlier_content = "written before the program ran\n";

// What the file_left_partway setup holds, and where it leaves the file's position.
inline constexpr std::string_view partway_content = "0123456789";
inline constexpr std::size_t partway_offset = 4;

// What the child's standard input is.
enum class StandardInput {
    null_device,
    none,        // no standard input at all
    silent_pipe, // a pipe whose writer stays open and never writes
    terminal,    // POSIX only: a pseudo-terminal nobody types into
};

// POSIX only: how the parent leaves SIGPIPE, SIGXFSZ and SIGIO for the child.
enum class InheritedSignals { default_action, ignored, blocked };

struct ChildSetup {
    std::string program;
    std::vector<std::string> arguments{}; // UTF-8, after the program's name
    StandardError standard_error = StandardError::file;
    StandardInput standard_input = StandardInput::null_device;
    InheritedSignals inherited_signals = InheritedSignals::default_action;
    std::optional<std::size_t> file_size_limit{}; // POSIX only: RLIMIT_FSIZE, in bytes
    std::vector<std::string> extra_environment{}; // POSIX only: NAME=value added to the test's own
    std::size_t instances = 1;                    // Windows only: started together, all on the same standard streams
};

struct ChildOutcome {
    bool timed_out = false;             // did not end within a generous bound, so was killed
    bool exited = false;                // ended by returning or exiting, not by a signal
    int exit_status = -1;               // when exited; of several instances, the first that is not 0
    int terminating_signal = 0;         // POSIX only: when killed by a signal
    std::string standard_error;         // what arrived, where the test can read it back; for the full pipe,
                                        // what arrived after the bytes that filled it
    std::vector<std::string> messages;  // for the packet pipe: each write request as it arrived
    std::size_t completion_packets = 0; // for the completion port setup: what reached the test's port
    std::string standard_output;
};

ChildOutcome run_child(const ChildSetup &setup);

// The pieces a reader took, as one string: what arrived, whatever the reads' sizes.
inline std::string joined(const std::vector<std::string> &pieces) {
    std::string bytes;
    for (const std::string &piece : pieces) {
        bytes += piece;
    }
    return bytes;
}

// The launcher as built beside the tests.
std::string program_under_test();

} // namespace launcher::testing_support
