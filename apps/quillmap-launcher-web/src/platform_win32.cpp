// Windows: standard error is the STD_ERROR_HANDLE, written with WriteFile and no C runtime
// stream in between, so no text mode ever turns the line feed into CR LF.
#include "platform_win32.hpp"

#include "platform.hpp"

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

const char *utf8_system_message(std::span<const wchar_t> message, SystemErrorScratch scratch) {
    // Converting only what the report keeps means the UTF-8 always fits in scratch, which has
    // room for three bytes per unit; the report then cuts it as it cuts every system's text.
    std::size_t units = std::min(message.size(), system_error_text_capacity);
    if (units < message.size() && units > 0 && IS_HIGH_SURROGATE(message[units - 1])) {
        --units;
    }
    if (units == 0) {
        return nullptr;
    }
    // The report is UTF-8 like the rest of what the program writes, whatever the code page.
    const int converted = WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(units), scratch.data(),
                                              static_cast<int>(scratch.size() - 1), nullptr, nullptr);
    if (converted <= 0) {
        return nullptr;
    }
    scratch[static_cast<std::size_t>(converted)] = '\0';
    return scratch.data();
}

const char *system_error_text(OsErrorCode code, SystemErrorScratch scratch) {
    // FormatMessageW fails outright on a message that does not fit, so this holds the longest it
    // can return (64 KiB). Static, so that it takes no stack and no memory until a write fails.
    static std::array<wchar_t, std::size_t{32} * 1024> message;
    // Inserts such as %1 stay as they are: there are no arguments to put in them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        message.data(), static_cast<DWORD>(message.size()), nullptr);
    return utf8_system_message(std::span{message}.first(length), scratch);
}

} // namespace launcher::platform
