// POSIX: standard error is file descriptor 2, written with write(2).
#include "platform.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace launcher::platform {

namespace {

WriteAttempt write_to_descriptor_2(void * /*context*/, std::span<const char> bytes) {
    const ssize_t taken = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (taken >= 0) {
        return {.kind = WriteAttempt::Kind::took_bytes, .bytes_taken = static_cast<std::size_t>(taken)};
    }
    const int error = errno;
    switch (error) {
    case EINTR:
        return {.kind = WriteAttempt::Kind::interrupted};
    case EBADF: // descriptor 2 closed, or not open for writing
        return {.kind = WriteAttempt::Kind::stream_absent};
    default:
        return {.kind = WriteAttempt::Kind::failed, .error_code = static_cast<OsErrorCode>(error)};
    }
}

} // namespace

void prepare_standard_error() {
    // Signals that the state of standard error alone can raise on a write, and whose default
    // action ends the process. Ignored, each failure shows up as write's error, which is
    // reported with status 101, and a signal meant for the caller's I/O never ends the program.
    // Signals someone sends on purpose (SIGINT, SIGTERM, SIGHUP) and job control keep their
    // defaults.
    static constexpr std::array raised_by_the_stream{
        SIGPIPE, // the pipe's reader has gone: write fails with EPIPE instead
        SIGXFSZ, // the file reached the size limit: write fails with EFBIG instead
        SIGIO,   // the caller set the stream up for signal-driven I/O (O_ASYNC); also named SIGPOLL
    };
    for (const int signal_number : raised_by_the_stream) {
        // signal can only fail for an invalid signal number.
        static_cast<void>(std::signal(signal_number, SIG_IGN));
    }
}

ByteStream standard_error() { return {.context = nullptr, .write_some = write_to_descriptor_2}; }

const char *system_error_text(OsErrorCode code, SystemErrorScratch /*scratch*/) {
    // No locale is ever set, so this is the C locale's text whatever the environment says. The
    // program has one thread, so strerror's shared buffer is safe here.
    return std::strerror(static_cast<int>(code)); // NOLINT(concurrency-mt-unsafe)
}

} // namespace launcher::platform
