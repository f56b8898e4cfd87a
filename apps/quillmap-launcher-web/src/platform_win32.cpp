// Windows: standard error is the STD_ERROR_HANDLE, written with WriteFile and no C runtime
// stream in between, so no text mode ever turns the line feed into CR LF. How the parent opened
// the handle, for synchronous or for overlapped I/O, decides how each write is made.
#include "platform_win32.hpp"

#include "platform.hpp"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <array>

namespace launcher::platform {

namespace {

// No handle at all: the process was started without a standard error.
bool is_no_handle(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

WriteAttempt took(DWORD taken) { return {.kind = WriteAttempt::Kind::took_bytes, .bytes_taken = taken}; }

// Read as soon as a write has failed, while the thread's last error is still the write's.
WriteAttempt failed_write() {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_HANDLE) { // a handle value that names nothing
        return {.kind = WriteAttempt::Kind::stream_absent};
    }
    return {.kind = WriteAttempt::Kind::failed, .error_code = error};
}

DWORD request_size(std::span<const char> bytes) {
    return static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
}

// A handle opened for synchronous I/O, or a console of Windows before 8, which kernel32 hands to
// the console: each WriteFile completes before it returns, at the handle's current position (or
// at the end, for a file opened to append).
WriteAttempt write_synchronously(void *handle, std::span<const char> bytes) {
    if (is_no_handle(handle)) {
        return {.kind = WriteAttempt::Kind::stream_absent};
    }
    DWORD taken = 0;
    if (WriteFile(handle, bytes.data(), request_size(bytes), &taken, nullptr) == FALSE) {
        return failed_write();
    }
    return took(taken);
}

// A handle opened for overlapped I/O (FILE_FLAG_OVERLAPPED), which the parent may share with
// other processes. WriteFile needs an OVERLAPPED of the writer's own there, with an event of its
// own: without one it waits on the handle, which every other write on it signals too. The write
// goes to the end of a file, since such a handle has no current position, and it is waited for
// here, so that its byte count is the real one and nothing is left in flight once this returns.
WriteAttempt write_overlapped(void *handle, std::span<const char> bytes) {
    // Manual-reset, as WriteFile expects; it resets the event itself when the write starts.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return {.kind = WriteAttempt::Kind::failed, .error_code = GetLastError()};
    }
    OVERLAPPED overlapped;
    overlapped.Internal = 0;
    overlapped.InternalHigh = 0;
    // Both halves of the offset all ones: at the end of the file. OVERLAPPED declares the offset
    // in a union with a pointer that is not used here.
    overlapped.Offset = MAXDWORD;     // NOLINT(cppcoreguidelines-pro-type-union-access)
    overlapped.OffsetHigh = MAXDWORD; // NOLINT(cppcoreguidelines-pro-type-union-access)
    // The low bit set keeps the completion off any I/O completion port the parent tied the handle
    // to: the parent would take this process's OVERLAPPED address for one of its own.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): a tag bit on a handle
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1U);
    DWORD taken = 0;
    BOOL written = WriteFile(handle, bytes.data(), request_size(bytes), nullptr, &overlapped);
    if (written != FALSE || GetLastError() == ERROR_IO_PENDING) {
        written = GetOverlappedResult(handle, &overlapped, &taken, TRUE);
    }
    const WriteAttempt attempt = written != FALSE ? took(taken) : failed_write();
    CloseHandle(event);
    return attempt;
}

// Before Windows 8 a console's standard handles are not kernel handles but values with both low
// bits set (3, 7, 11, ...), which kernel32 tells apart by those bits and hands to the console. The
// kernel ignores a handle's two low bits, so it must never be asked about such a value: it would
// answer for whatever real handle has the same other bits.
bool is_console_handle_value(HANDLE handle) {
    constexpr ULONG_PTR tag_bits = 3;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a handle's value, not a pointer
    return (reinterpret_cast<ULONG_PTR>(handle) & tag_bits) == tag_bits;
}

} // namespace

bool writes_overlapped(void *handle) {
    // No handle, and the consoles of Windows before 8, are written synchronously, as kernel32
    // writes consoles; so is a handle whose mode cannot be learned, one that names nothing, which
    // is right for every handle that is not overlapped.
    if (is_no_handle(handle) || is_console_handle_value(handle)) {
        return false;
    }
    IO_STATUS_BLOCK status;
    FILE_MODE_INFORMATION mode;
    if (!NT_SUCCESS(NtQueryInformationFile(handle, &status, &mode, sizeof mode, FileModeInformation))) {
        return false;
    }
    // Synchronous I/O comes in two kinds, alertable or not; a handle opened for neither is overlapped.
    return (mode.Mode & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) == 0;
}

void prepare_standard_error() {
    // Nothing to do: Windows has no signal for a closed pipe; WriteFile reports it as an error.
}

ByteStream standard_error() {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return {.context = handle, .write_some = writes_overlapped(handle) ? write_overlapped : write_synchronously};
}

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
