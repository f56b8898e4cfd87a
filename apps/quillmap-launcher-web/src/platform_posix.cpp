// POSIX: standard error is file descriptor 2, written with write(2).
#include "platform.hpp"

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
    // A reader that has gone away must show up as EPIPE from write, which is reported, rather
    // than as a signal that ends the process whatever the parent left SIGPIPE set to.
    // It can only fail for an invalid signal number.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
}

ByteStream standard_error() { return {.context = nullptr, .write_some = write_to_descriptor_2}; }

const char *system_error_text(OsErrorCode code, std::span<char, system_error_text_capacity> /*scratch*/) {
    // No locale is ever set, so this is the C locale's text whatever the environment says. The
    // program has one thread, so strerror's shared buffer is safe here.
    return std::strerror(static_cast<int>(code)); // NOLINT(concurrency-mt-unsafe)
}

} // namespace launcher::platform
