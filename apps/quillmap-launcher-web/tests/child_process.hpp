// Runs a program as a child process with its standard streams set up as a test needs, and
// collects what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace launcher::testing_support {

enum class StandardError {
    file,             // a fresh regular file
    pipe,             // a pipe the test reads
    pipe_reader_gone, // a pipe whose read end is already closed
    closed,           // descriptor 2 not open at all
    read_only,        // descriptor 2 open, but not for writing
    full_device,      // /dev/full: every write fails with ENOSPC
};

enum class StandardInput {
    null_device,
    closed,
    silent_pipe, // a pipe whose writer stays open and never writes
    terminal,    // a pseudo-terminal nobody types into
};

enum class Sigpipe { default_action, ignored, blocked };

struct ChildSetup {
    std::vector<std::string> command; // program and arguments
    StandardError standard_error = StandardError::file;
    StandardInput standard_input = StandardInput::null_device;
    Sigpipe sigpipe = Sigpipe::default_action;
    std::vector<std::string> extra_environment{}; // NAME=value entries added to the test's own
};

struct ChildOutcome {
    bool exited = false;        // ended by returning or exit()
    int exit_status = -1;       // when exited
    int terminating_signal = 0; // when killed by a signal
    bool timed_out = false;     // did not end within a generous bound, so was killed
    std::string standard_error; // what arrived, for the file and pipe setups
    std::string standard_output;
};

ChildOutcome run_child(const ChildSetup &setup);

} // namespace launcher::testing_support
