// The write loop shared by every platform: only a single write request differs between them.
#include "write_all.hpp"

#include <algorithm>

namespace launcher {

WriteResult write_all(ByteStream stream, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const WriteAttempt attempt = stream.write_some(stream.context, bytes);
        switch (attempt.kind) {
        case WriteAttempt::Kind::took_bytes:
            // A stream that takes nothing would make this loop spin forever.
            if (attempt.bytes_taken == 0) {
                return {.status = WriteStatus::failed_zero_bytes};
            }
            bytes = bytes.subspan(std::min(attempt.bytes_taken, bytes.size()));
            break;
        case WriteAttempt::Kind::interrupted:
            break;
        case WriteAttempt::Kind::stream_absent:
            return {.status = WriteStatus::stream_absent};
        case WriteAttempt::Kind::failed:
            return {.status = WriteStatus::failed_os_error, .os_error = attempt.error_code};
        }
    }
    return {.status = WriteStatus::written};
}

} // namespace launcher
