// Writing a whole buffer to a stream that may take it in pieces, with every outcome as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace launcher {

// An operating system error number: errno on POSIX, GetLastError() on Windows.
using OsErrorCode = std::uint32_t;

// What one write request did, as the platform part classifies it.
struct WriteAttempt {
    enum class Kind : std::uint8_t {
        took_bytes,    // bytes_taken bytes were accepted (possibly zero)
        interrupted,   // nothing was taken; the request may simply be made again
        stream_absent, // there is no stream to write to
        failed,        // error_code says why
    };
    // In this order the struct is 16 bytes, which the x86-64 System V ABI (Linux) returns in two
    // registers rather than through memory on the caller's stack; Windows x64 returns only up to
    // 8 bytes in a register, so there it goes through memory in any order.
    Kind kind{};
    OsErrorCode error_code = 0;
    std::size_t bytes_taken = 0;
};
static_assert(sizeof(WriteAttempt) <= 2 * sizeof(std::size_t), "returned in two registers on x86-64 Linux");

// A stream that takes bytes one request at a time: the process's standard error, or a test's
// fake. A plain function pointer and context keep it free of any run-time library support.
struct ByteStream {
    void *context;
    WriteAttempt (*write_some)(void *context, std::span<const char> bytes);
};

enum class WriteStatus : std::uint8_t {
    written,           // every byte was taken, once each, in order
    stream_absent,     // nothing to write to; by design this is not a failure
    failed_os_error,   // the operating system refused; os_error says why
    failed_zero_bytes, // the stream took nothing from a non-empty request
};

struct WriteResult {
    WriteStatus status{};
    OsErrorCode os_error = 0;
};

// Writes all of bytes to stream, continuing a short write from where it stopped and retrying an
// interrupted one, until everything is taken or the stream fails.
WriteResult write_all(ByteStream stream, std::span<const char> bytes);

} // namespace launcher
