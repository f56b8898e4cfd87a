// Windows: standard error is the STD_ERROR_HANDLE, written with WriteFile and no C runtime
// stream in between, so no text mode ever turns the line feed into CR LF.
#include "platform.hpp"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>

namespace launcher::platform {

namespace {

WriteAttempt write_to_handle(HANDLE handle, std::span<const char> bytes) {
    // No handle at all: the process was started without a standard error.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return {.kind = WriteAttempt::Kind::stream_absent};
    }
    const auto request = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD taken = 0;
    if (WriteFile(handle, bytes.data(), request, &taken, nullptr) != FALSE) {
        return {.kind = WriteAttempt::Kind::took_bytes, .bytes_taken = taken};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_HANDLE) { // a handle value that names nothing
        return {.kind = WriteAttempt::Kind::stream_absent};
    }
    return {.kind = WriteAttempt::Kind::failed, .error_code = error};
}

} // namespace

void prepare_standard_error() {
    // Nothing to do: Windows has no signal for a closed pipe; WriteFile reports it as an error.
}

ByteStream standard_error() { return {.context = GetStdHandle(STD_ERROR_HANDLE), .write_some = write_to_handle}; }

const char *system_error_text(OsErrorCode code, std::span<char, system_error_text_capacity> scratch) {
    std::array<wchar_t, system_error_text_capacity> wide{};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        wide.data(), static_cast<DWORD>(wide.size()), nullptr);
    if (length == 0) {
        return nullptr;
    }
    // The report is UTF-8 like the rest of what the program writes, whatever the code page. One
    // byte is kept back for the terminating NUL.
    const int converted = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length), scratch.data(),
                                              static_cast<int>(scratch.size() - 1), nullptr, nullptr);
    if (converted <= 0) {
        return nullptr;
    }
    scratch[static_cast<std::size_t>(converted)] = '\0';
    return scratch.data();
}

} // namespace launcher::platform
