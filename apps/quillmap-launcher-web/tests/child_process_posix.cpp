// POSIX side of run_child: fork, wire the descriptors, exec, wait, collect.
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace launcher::testing_support {

namespace {

// Owns a descriptor. Every descriptor the test opens is close-on-exec, so the child keeps only
// what it is given as 0, 1 and 2.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(Descriptor &&other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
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

int checked(int result, const char *what) {
    if (result < 0) {
        ADD_FAILURE() << what << " failed: errno " << errno;
        std::abort();
    }
    return result;
}

Descriptor memory_file() { return Descriptor{checked(::memfd_create("captured", MFD_CLOEXEC), "memfd_create")}; }

Descriptor open_path(const char *path, int flags) {
    return Descriptor{checked(::open(path, flags | O_CLOEXEC | O_NOCTTY), path)};
}

std::string read_all(int descriptor) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        checked(static_cast<int>(count), "read");
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::string read_file_from_start(int descriptor) {
    checked(static_cast<int>(::lseek(descriptor, 0, SEEK_SET)), "lseek");
    return read_all(descriptor);
}

struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
    Pipe() {
        int ends[2];
        checked(::pipe2(ends, O_CLOEXEC), "pipe2");
        read_end = Descriptor{ends[0]};
        write_end = Descriptor{ends[1]};
    }
};

Descriptor terminal_follower(Descriptor &leader) {
    leader = Descriptor{checked(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt")};
    checked(::grantpt(leader.get()), "grantpt");
    checked(::unlockpt(leader.get()), "unlockpt");
    return open_path(::ptsname(leader.get()), O_RDWR);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const ChildSetup &setup, char *const *arguments, char *const *environment, int input,
                         int output, int error) {
    if ((input >= 0 ? ::dup2(input, 0) : ::close(0)) < 0 || ::dup2(output, 1) < 0 ||
        (error >= 0 ? ::dup2(error, 2) : ::close(2)) < 0) {
        ::_exit(126);
    }
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    ::sigprocmask(setup.sigpipe == Sigpipe::blocked ? SIG_BLOCK : SIG_UNBLOCK, &sigpipe_only, nullptr);
    ::signal(SIGPIPE, setup.sigpipe == Sigpipe::ignored ? SIG_IGN : SIG_DFL);
    ::execve(arguments[0], arguments, environment);
    ::_exit(127);
}

} // namespace

ChildOutcome run_child(const ChildSetup &setup) {
    Descriptor output = memory_file();

    Descriptor error_file;
    Pipe error_pipe;
    int error = -1;
    switch (setup.standard_error) {
    case StandardError::file:
        error_file = memory_file();
        error = error_file.get();
        break;
    case StandardError::pipe:
        error = error_pipe.write_end.get();
        break;
    case StandardError::pipe_reader_gone:
        error_pipe.read_end.reset();
        error = error_pipe.write_end.get();
        break;
    case StandardError::closed:
        break;
    case StandardError::read_only:
        error_file = open_path("/dev/null", O_RDONLY);
        error = error_file.get();
        break;
    case StandardError::full_device:
        error_file = open_path("/dev/full", O_WRONLY);
        error = error_file.get();
        break;
    }

    Descriptor input_holder;
    Descriptor terminal_leader;
    Pipe input_pipe; // its write end stays open here, so a read would wait forever
    int input = -1;
    switch (setup.standard_input) {
    case StandardInput::null_device:
        input_holder = open_path("/dev/null", O_RDONLY);
        input = input_holder.get();
        break;
    case StandardInput::closed:
        break;
    case StandardInput::silent_pipe:
        input = input_pipe.read_end.get();
        break;
    case StandardInput::terminal:
        input_holder = terminal_follower(terminal_leader);
        input = input_holder.get();
        break;
    }

    std::vector<char *> arguments;
    for (const std::string &argument : setup.command) {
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
        become(setup, arguments.data(), environment.data(), input, output.get(), error);
    }
    error_pipe.write_end.reset(); // so reading the pipe ends when the child does

    ChildOutcome outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (checked(::waitpid(child, &status, WNOHANG), "waitpid") == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timed_out = true;
            ::kill(child, SIGKILL);
            checked(::waitpid(child, &status, 0), "waitpid");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.terminating_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.standard_output = read_file_from_start(output.get());
    if (setup.standard_error == StandardError::file) {
        outcome.standard_error = read_file_from_start(error_file.get());
    } else if (setup.standard_error == StandardError::pipe) {
        outcome.standard_error = read_all(error_pipe.read_end.get());
    }
    return outcome;
}

} // namespace launcher::testing_support
