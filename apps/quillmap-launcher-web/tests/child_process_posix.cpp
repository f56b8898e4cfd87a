// POSIX side of run_child: fork, wire the descriptors, exec, wait, collect.
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

// The test's own environment, copied entry by entry into the child's so that
// setup.extra_environment can be appended to it.
extern char **environ;

namespace launcher::testing_support {

// The path comes from the LAUNCHER_PROGRAM_PATH macro, not from anything looked up at run time.
std::string program_under_test() { return LAUNCHER_PROGRAM_PATH; }

namespace {

// The signals a setup can leave set to default, ignored or blocked for the child.
constexpr std::array inheritable_signals{SIGPIPE, SIGXFSZ, SIGIO};

// Owns a descriptor. Every descriptor the test opens is close-on-exec, so the child keeps only
// what it is given as 0, 1 and 2.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    // The source is left at -1, so only one of the two objects ever closes the descriptor.
    Descriptor(Descriptor &&other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        // Closes the descriptor held before the move, so replacing a Pipe or a file never leaks
        // the old one.
        reset();
        descriptor_ = std::exchange(other.descriptor_, -1);
        return *this;
    }
    ~Descriptor() { reset(); }
    [[nodiscard]] int get() const { return descriptor_; }
    void reset() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = -1;
    }

private:
    int descriptor_ = -1;
};

// Aborts the whole test process after recording errno, so no caller ever goes on with a negative
// descriptor or count.
int checked(int result, const char *what) {
    if (result < 0) {
        ADD_FAILURE() << what << " failed: errno " << errno;
        std::abort();
    }
    return result;
}

void set_close_on_exec(int descriptor) { checked(::fcntl(descriptor, F_SETFD, FD_CLOEXEC), "fcntl(F_SETFD)"); }

Descriptor open_path(const char *path, int flags) {
    // O_NOCTTY keeps the pseudo-terminal follower, once opened here, from becoming the test
    // process's controlling terminal.
    return Descriptor{checked(::open(path, flags | O_CLOEXEC | O_NOCTTY), path)};
}

// A fresh regular file, already unlinked, open for reading and writing; and, when asked for, a
// second description of it open for appending only.
Descriptor temporary_file(Descriptor *append_only = nullptr) {
    std::string path = ::testing::TempDir() + "quillmap-child-XXXXXX";
    // mkstemp rewrites the XXXXXX in path in place and returns a descriptor without close-on-exec,
    // which the next line sets.
    Descriptor file{checked(::mkstemp(path.data()), "mkstemp")};
    set_close_on_exec(file.get());
    // The append-only description has to be opened by name, so it comes before the unlink; after
    // that, the file lives only as long as its descriptors.
    if (append_only != nullptr) {
        *append_only = open_path(path.c_str(), O_WRONLY | O_APPEND);
    }
    ::unlink(path.c_str());
    return file;
}

void write_all_or_fail(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A short write continues from where it stopped; any failure other than EINTR aborts
        // through checked.
        bytes.remove_prefix(static_cast<std::size_t>(checked(static_cast<int>(count), "write")));
    }
}

// What each read returned, until the end: for a packet socket, one record each.
std::vector<std::string> read_pieces(int descriptor) {
    std::vector<std::string> pieces;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means every writer has closed, which for a pipe happens only after the child
        // has ended.
        if (checked(static_cast<int>(count), "read") == 0) {
            return pieces;
        }
        // Each read's bytes stay a separate piece, so a SOCK_SEQPACKET socket yields one piece per
        // record the child wrote.
        pieces.emplace_back(buffer.data(), static_cast<std::size_t>(count));
    }
}

std::string read_all(int descriptor) { return joined(read_pieces(descriptor)); }

std::string read_file_from_start(int descriptor) {
    // The child's writes moved the shared position to the end, so the file is read again from
    // offset 0.
    checked(static_cast<int>(::lseek(descriptor, 0, SEEK_SET)), "lseek");
    return read_all(descriptor);
}

// A pipe, or a pair of sockets that keeps each write as one record (packets).
struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
    explicit Pipe(bool packets = false) {
        std::array<int, 2> ends{};
        if (packets) {
            checked(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends.data()), "socketpair");
        } else {
            checked(::pipe(ends.data()), "pipe");
        }
        read_end = Descriptor{ends[0]};
        write_end = Descriptor{ends[1]};
        // Wrapped first, then marked close-on-exec, so the child keeps an end only when dup2
        // copies it to 0, 1 or 2.
        set_close_on_exec(ends[0]);
        set_close_on_exec(ends[1]);
    }
};

// Makes a pipe's write end non-blocking and writes to it until it takes nothing more; returns
// how many bytes that took.
std::size_t fill_without_waiting(int write_end) {
    // O_NONBLOCK belongs to the open file description, so the child's descriptor 2, a duplicate of
    // this end, is non-blocking too.
    checked(::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK), "fcntl(F_SETFL)");
    const std::string filler(4096, 'f');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t count = ::write(write_end, filler.data(), filler.size());
        // EAGAIN means the pipe takes nothing more; the count returned is what run_child strips
        // from the front of what it reads back.
        if (count < 0 && errno == EAGAIN) {
            return filled;
        }
        filled += static_cast<std::size_t>(checked(static_cast<int>(count), "write"));
    }
}

Descriptor terminal_follower(Descriptor &leader) {
    // The leader is kept in Wiring and nobody ever writes to it, so the child's standard input is
    // a terminal on which a read would wait.
    leader = Descriptor{checked(::posix_openpt(O_RDWR | O_NOCTTY), "posix_openpt")};
    set_close_on_exec(leader.get());
    checked(::grantpt(leader.get()), "grantpt");
    checked(::unlockpt(leader.get()), "unlockpt");
    return open_path(::ptsname(leader.get()), O_RDWR);
}

// The device each device setup opens, and how.
Descriptor open_device(StandardError kind) {
    switch (kind) {
    case StandardError::not_open_for_writing:
        return open_path("/dev/null", O_RDONLY);
    case StandardError::full_device:
        return open_path("/dev/full", O_WRONLY);
    default: // null_device
        return open_path("/dev/null", O_WRONLY);
    }
}

// What the child's descriptors are, and what the test reads back afterwards.
struct Wiring {
    // The child's standard output always goes to a file, read back after it ends.
    Descriptor output = temporary_file();
    Descriptor error_file;
    Descriptor error_appending;
    Pipe error_pipe;
    std::size_t pipe_filled = 0; // bytes the test wrote into the error pipe before the child ran
    // -1 means the child gets no descriptor 2 at all; become closes it.
    int error = -1;
    // Set only for the file setups; devices and pipes leave it at -1.
    int error_file_to_read = -1; // a file to read back from its start, when there is one
    Descriptor input_holder;
    Descriptor terminal_leader;
    Pipe input_pipe; // its write end stays open here, so a read would wait forever
    int input = -1;
};

void wire_standard_input(StandardInput kind, Wiring &wiring) {
    switch (kind) {
    case StandardInput::null_device:
        wiring.input_holder = open_path("/dev/null", O_RDONLY);
        wiring.input = wiring.input_holder.get();
        break;
    case StandardInput::none:
        break;
    case StandardInput::silent_pipe:
        wiring.input = wiring.input_pipe.read_end.get();
        break;
    case StandardInput::terminal:
        wiring.input_holder = terminal_follower(wiring.terminal_leader);
        wiring.input = wiring.input_holder.get();
        break;
    }
}

void wire_standard_error(StandardError kind, Wiring &wiring) {
    switch (kind) {
    case StandardError::file:
        wiring.error_file = temporary_file();
        wiring.error = wiring.error_file_to_read = wiring.error_file.get();
        break;
    case StandardError::append_only_file:
        // The test writes earlier_content through the read-write description; the child gets the
        // O_APPEND one, so its bytes land after that text whatever the position.
        wiring.error_file = temporary_file(&wiring.error_appending);
        write_all_or_fail(wiring.error_file.get(), earlier_content);
        wiring.error = wiring.error_appending.get();
        wiring.error_file_to_read = wiring.error_file.get();
        break;
    case StandardError::pipe:
    case StandardError::async_pipe:
    case StandardError::shared_with_output:
        wiring.error = wiring.error_pipe.write_end.get();
        break;
    case StandardError::pipe_reader_gone:
        // Closed before the fork, so the child's write finds no reader and fails with EPIPE, or
        // raises SIGPIPE.
        wiring.error_pipe.read_end.reset();
        wiring.error = wiring.error_pipe.write_end.get();
        break;
    case StandardError::full_nonblocking_pipe:
        wiring.error = wiring.error_pipe.write_end.get();
        wiring.pipe_filled = fill_without_waiting(wiring.error);
        break;
    case StandardError::packet_pipe:
        // The move closes the default pipe's ends before the socket pair replaces them.
        wiring.error_pipe = Pipe{true};
        wiring.error = wiring.error_pipe.write_end.get();
        break;
    case StandardError::file_left_partway:
        wiring.error_file = temporary_file();
        wiring.error = wiring.error_file_to_read = wiring.error_file.get();
        write_all_or_fail(wiring.error, partway_content);
        // The position is shared with the child: with partway_content "0123456789" and offset 4,
        // the child's first byte overwrites '4'.
        checked(static_cast<int>(::lseek(wiring.error, partway_offset, SEEK_SET)), "lseek");
        break;
    case StandardError::none:
        break;
    case StandardError::not_open_for_writing:
    case StandardError::null_device:
    case StandardError::full_device:
        wiring.error_file = open_device(kind);
        wiring.error = wiring.error_file.get();
        break;
    case StandardError::invalid_handle_value:
    case StandardError::stale_handle:
    case StandardError::overlapped_file:
    case StandardError::alertable_file_left_partway:
    case StandardError::full_overlapped_nonblocking_pipe:
    case StandardError::overlapped_pipe_read_late:
    case StandardError::synchronous_pipe_read_late:
    case StandardError::overlapped_pipe_on_a_completion_port:
    case StandardError::console_form_value_over_a_file:
        // The failure is recorded, but the child still runs, with descriptor 2 closed.
        ADD_FAILURE() << "a Windows-only setup";
        break;
    }
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const ChildSetup &setup, const Wiring &wiring, char *const *arguments,
                         char *const *environment) {
    // shared_with_output puts the error pipe on both 1 and 2, so standard output and standard
    // error come back in one stream.
    const int output = setup.standard_error == StandardError::shared_with_output ? wiring.error : wiring.output.get();
    // dup2 clears close-on-exec on 0, 1 and 2, and these are the only descriptors the child keeps;
    // 126 reports a failed setup, apart from the launcher's 0 and 101.
    if ((wiring.input >= 0 ? ::dup2(wiring.input, 0) : ::close(0)) < 0 || ::dup2(output, 1) < 0 ||
        (wiring.error >= 0 ? ::dup2(wiring.error, 2) : ::close(2)) < 0) {
        ::_exit(126);
    }
    sigset_t signals;
    sigemptyset(&signals);
    // Ignored dispositions and the signal mask survive execve, which is how the setup reaches the
    // launcher; SIG_UNBLOCK clears any mask the test process itself has.
    for (const int signal_number : inheritable_signals) {
        sigaddset(&signals, signal_number);
        ::signal(signal_number, setup.inherited_signals == InheritedSignals::ignored ? SIG_IGN : SIG_DFL);
    }
    ::sigprocmask(setup.inherited_signals == InheritedSignals::blocked ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
    if (setup.file_size_limit) {
        // Setting both the soft and the hard limit makes a write past it raise SIGXFSZ, or fail
        // with EFBIG when that signal is ignored.
        const rlimit limit{.rlim_cur = *setup.file_size_limit, .rlim_max = *setup.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) < 0) {
            ::_exit(126);
        }
    }
    if (setup.standard_error == StandardError::async_pipe) {
        // The read end is shared with the test, which never gets the signal: it goes to the
        // child's own process group.
        const int read_end = wiring.error_pipe.read_end.get();
        // setpgid(0, 0) makes the child lead a new group whose id is its pid.
        if (::setpgid(0, 0) < 0 || ::fcntl(read_end, F_SETOWN, -::getpid()) < 0 ||
            ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_ASYNC) < 0) {
            ::_exit(126);
        }
    }
    ::execve(arguments[0], arguments, environment);
    ::_exit(127);
}

} // namespace

ChildOutcome run_child(const ChildSetup &setup) {
    // The POSIX side always starts exactly one child.
    if (setup.instances != 1) {
        ADD_FAILURE() << "a Windows-only setup";
    }
    Wiring wiring;
    wire_standard_input(setup.standard_input, wiring);
    wire_standard_error(setup.standard_error, wiring);

    // Built before the fork, so the child allocates nothing; execve takes char pointers but never
    // changes the strings.
    std::vector<char *> arguments{const_cast<char *>(setup.program.c_str())};
    for (const std::string &argument : setup.arguments) {
        arguments.push_back(const_cast<char *>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    std::vector<char *> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        environment.push_back(*entry);
    }
    for (const std::string &entry : setup.extra_environment) {
        environment.push_back(const_cast<char *>(entry.c_str()));
    }
    environment.push_back(nullptr);

    const pid_t child = checked(::fork(), "fork");
    if (child == 0) {
        become(setup, wiring, arguments.data(), environment.data());
    }
    // The child now holds the only other copy of the write end, so a read of the pipe ends when
    // the child ends.
    wiring.error_pipe.write_end.reset(); // so reading the pipe ends when the child does

    ChildOutcome outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every millisecond instead of blocking, so that a hung child can be killed once 20
    // seconds have passed.
    while (checked(::waitpid(child, &status, WNOHANG), "waitpid") == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timed_out = true;
            ::kill(child, SIGKILL);
            // Reaps the killed child; status then reports SIGKILL, so exited is false.
            checked(::waitpid(child, &status, 0), "waitpid");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.terminating_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.standard_output = read_file_from_start(wiring.output.get());
    if (wiring.error_file_to_read >= 0) {
        outcome.standard_error = read_file_from_start(wiring.error_file_to_read);
    } else if (setup.standard_error == StandardError::packet_pipe) {
        outcome.messages = read_pieces(wiring.error_pipe.read_end.get());
        outcome.standard_error = joined(outcome.messages);
    } else if (wiring.error_pipe.read_end.get() >= 0) {
        outcome.standard_error = read_all(wiring.error_pipe.read_end.get());
        // Drops the filler bytes written before the fork; std::min keeps the erase in range when
        // fewer bytes arrived.
        outcome.standard_error.erase(0, std::min(outcome.standard_error.size(), wiring.pipe_filled));
    }
    return outcome;
}

} // namespace launcher::testing_support
