// Win32 side of run_child: CreateProcessW with chosen standard handles, wait, collect.
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace launcher::testing_support {

namespace {

// Closes on scope exit.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle &operator=(Handle &&other) noexcept {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
        return *this;
    }
    ~Handle() { reset(); }
    [[nodiscard]] HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }
    HANDLE *receive() { return &handle_; }

private:
    HANDLE handle_ = nullptr;
};

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

std::wstring wide(std::string_view utf8) {
    std::wstring text(utf8.size(), L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                                           static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string narrow(std::wstring_view text) {
    std::string utf8(text.size() * 3, '\0');
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(length));
    return utf8;
}

// Quoted so that the C runtime's rules (CommandLineToArgvW's too) give the argument back as it
// was: backslashes count only before a quote.
std::wstring quoted(const std::wstring &argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result += character;
    }
    result.append(2 * backslashes, L'\\');
    return result + L"\"";
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A fresh file that goes when its last handle closes: one handle the test keeps to read it back
// and, when asked for, a second inheritable one for the child, with its own access and flags.
struct TemporaryFile {
    std::array<wchar_t, MAX_PATH + 1> path{};
    Handle kept;
    Handle for_child;

    explicit TemporaryFile(DWORD child_access = 0, DWORD child_flags = 0) {
        std::array<wchar_t, MAX_PATH + 1> folder{};
        GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
        EXPECT_NE(GetTempFileNameW(folder.data(), L"qlw", 0, path.data()), 0U);
        SECURITY_ATTRIBUTES attributes = inheritable();
        kept = Handle{CreateFileW(path.data(), GENERIC_READ | GENERIC_WRITE, share_all, &attributes, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)};
        EXPECT_NE(kept.get(), INVALID_HANDLE_VALUE);
        if (child_access != 0) {
            for_child = Handle{
                CreateFileW(path.data(), child_access, share_all, &attributes, OPEN_EXISTING, child_flags, nullptr)};
            EXPECT_NE(for_child.get(), INVALID_HANDLE_VALUE);
        }
    }
};

// An inheritable handle on path for writing, opened for synchronous alertable I/O, which
// CreateFileW never asks for (it asks for the non-alertable kind): only NtCreateFile can.
Handle open_for_synchronous_alertable_io(const wchar_t *path) {
    std::wstring nt_path = std::wstring{L"\\??\\"} + path;
    const auto bytes = static_cast<USHORT>(nt_path.size() * sizeof(wchar_t));
    UNICODE_STRING name{.Length = bytes, .MaximumLength = bytes, .Buffer = nt_path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_INHERIT, nullptr, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    const NTSTATUS result =
        NtCreateFile(&handle, FILE_GENERIC_WRITE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share_all,
                     FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT, nullptr, 0);
    EXPECT_TRUE(NT_SUCCESS(result)) << "NtCreateFile: " << std::hex << result;
    return Handle{handle};
}

// What each ReadFile returned, until the end or the writers are gone: for a message-mode pipe,
// one message each.
std::vector<std::string> read_pieces(HANDLE handle) {
    std::vector<std::string> pieces;
    std::array<char, 4096> buffer{};
    DWORD count = 0;
    while (ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) != FALSE && count > 0) {
        pieces.emplace_back(buffer.data(), count);
    }
    return pieces;
}

std::string read_all(HANDLE handle) { return joined(read_pieces(handle)); }

std::string read_file_from_start(HANDLE file) {
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    return read_all(file);
}

void write_or_fail(HANDLE handle, std::string_view bytes) {
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE &&
                written == bytes.size());
}

struct Pipe {
    Handle read_end;
    Handle write_end;
    // The child inherits one end; the test keeps the other to itself.
    explicit Pipe(bool child_reads = false) {
        SECURITY_ATTRIBUTES attributes = inheritable();
        EXPECT_NE(CreatePipe(read_end.receive(), write_end.receive(), &attributes, 0), FALSE);
        SetHandleInformation(child_reads ? write_end.get() : read_end.get(), HANDLE_FLAG_INHERIT, 0);
    }
};

// A named pipe: the test reads its server end, the child inherits the client end.
struct NamedPipe {
    Handle server;
    Handle client;

    NamedPipe(DWORD pipe_type, DWORD buffer_size, DWORD client_flags) {
        static unsigned made = 0;
        const std::wstring name = L"\\\\.\\pipe\\quillmap-launcher-test-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(++made);
        server = Handle{CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, pipe_type | PIPE_WAIT, 1, buffer_size,
                                         buffer_size, 0, nullptr)};
        EXPECT_NE(server.get(), INVALID_HANDLE_VALUE);
        SECURITY_ATTRIBUTES attributes = inheritable();
        client = Handle{CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, client_flags, nullptr)};
        EXPECT_NE(client.get(), INVALID_HANDLE_VALUE);
    }
};

// A slow reader: it starts late and takes a few bytes at a time, so that each write waits for it
// and the writes on the pipe complete one after another, not all at once.
std::string read_slowly(HANDLE handle) {
    Sleep(200);
    std::string bytes;
    std::array<char, 7> buffer{};
    DWORD count = 0;
    while (ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) != FALSE && count > 0) {
        bytes.append(buffer.data(), count);
        Sleep(1);
    }
    return bytes;
}

// One write that returns as soon as it is done, through an OVERLAPPED and event of its own when
// the handle was opened for overlapped I/O. How many bytes it took, or nothing if it failed.
std::optional<DWORD> write_once(HANDLE handle, std::string_view bytes, bool overlapped_io) {
    DWORD taken = 0;
    if (!overlapped_io) {
        if (WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &taken, nullptr) == FALSE) {
            return std::nullopt;
        }
        return taken;
    }
    const Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped) == FALSE &&
        GetLastError() != ERROR_IO_PENDING) {
        return std::nullopt;
    }
    if (GetOverlappedResult(handle, &overlapped, &taken, TRUE) == FALSE) {
        return std::nullopt;
    }
    return taken;
}

// Puts a pipe's write end in PIPE_NOWAIT mode and writes to it until it takes nothing more;
// returns how many bytes that took.
std::size_t fill_without_waiting(HANDLE write_end, bool overlapped_io = false) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    EXPECT_NE(SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr), FALSE);
    const std::string filler(4096, 'f');
    std::size_t filled = 0;
    for (DWORD taken = 1; taken > 0 && filled < (64U << 20U);) {
        const std::optional<DWORD> took = write_once(write_end, filler, overlapped_io);
        if (!took) {
            ADD_FAILURE() << "filling the pipe failed: " << GetLastError();
            break;
        }
        taken = *took;
        filled += taken;
    }
    return filled;
}

// What the child's handles are, and what the test reads back afterwards.
struct Wiring {
    TemporaryFile output;
    std::optional<TemporaryFile> error_file;
    std::optional<Pipe> error_pipe;
    std::size_t pipe_filled = 0; // bytes the test wrote into the error pipe, or named pipe, before the child ran
    std::optional<NamedPipe> error_named_pipe;
    bool read_late = false; // the named pipe's reader starts only a while after the children
    Handle completion_port;
    Handle error_device;
    HANDLE error = nullptr;
    Handle input_device;
    std::optional<Pipe> input_pipe; // its write end stays open here, so a read would wait forever
    HANDLE input = nullptr;
};

Handle null_device(DWORD access) {
    SECURITY_ATTRIBUTES attributes = inheritable();
    return Handle{
        CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0, nullptr)};
}

void wire_standard_input(StandardInput kind, Wiring &wiring) {
    switch (kind) {
    case StandardInput::null_device:
        wiring.input_device = null_device(GENERIC_READ);
        wiring.input = wiring.input_device.get();
        break;
    case StandardInput::none:
        break;
    case StandardInput::silent_pipe:
        wiring.input = wiring.input_pipe.emplace(true).read_end.get();
        break;
    case StandardInput::terminal:
        ADD_FAILURE() << "a POSIX-only setup";
        break;
    }
}

void wire_standard_error(StandardError kind, Wiring &wiring) {
    switch (kind) {
    case StandardError::file:
        wiring.error = wiring.error_file.emplace().kept.get();
        break;
    case StandardError::not_open_for_writing:
        wiring.error = wiring.error_file.emplace(GENERIC_READ).for_child.get();
        break;
    case StandardError::append_only_file:
        wiring.error_file.emplace(FILE_APPEND_DATA | SYNCHRONIZE);
        write_or_fail(wiring.error_file->kept.get(), earlier_content);
        wiring.error = wiring.error_file->for_child.get();
        break;
    case StandardError::overlapped_file:
        wiring.error_file.emplace(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        write_or_fail(wiring.error_file->kept.get(), earlier_content);
        wiring.error = wiring.error_file->for_child.get();
        break;
    case StandardError::file_left_partway:
    case StandardError::alertable_file_left_partway: {
        TemporaryFile &file = wiring.error_file.emplace();
        write_or_fail(file.kept.get(), partway_content);
        wiring.error = file.kept.get();
        if (kind == StandardError::alertable_file_left_partway) {
            file.for_child = open_for_synchronous_alertable_io(file.path.data());
            wiring.error = file.for_child.get();
        }
        SetFilePointer(wiring.error, static_cast<LONG>(partway_offset), nullptr, FILE_BEGIN);
        break;
    }
    case StandardError::pipe:
    case StandardError::shared_with_output:
        wiring.error = wiring.error_pipe.emplace().write_end.get();
        break;
    case StandardError::pipe_reader_gone:
        wiring.error = wiring.error_pipe.emplace().write_end.get();
        wiring.error_pipe->read_end.reset();
        break;
    case StandardError::full_nonblocking_pipe:
        wiring.error = wiring.error_pipe.emplace().write_end.get();
        wiring.pipe_filled = fill_without_waiting(wiring.error);
        break;
    case StandardError::full_overlapped_nonblocking_pipe:
        wiring.error = wiring.error_named_pipe.emplace(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 4096, FILE_FLAG_OVERLAPPED)
                           .client.get();
        wiring.pipe_filled = fill_without_waiting(wiring.error, true);
        break;
    case StandardError::packet_pipe:
        wiring.error = wiring.error_named_pipe.emplace(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 4096, 0).client.get();
        break;
    case StandardError::overlapped_pipe_read_late:
    case StandardError::synchronous_pipe_read_late: {
        const DWORD flags = kind == StandardError::overlapped_pipe_read_late ? FILE_FLAG_OVERLAPPED : 0;
        wiring.error = wiring.error_named_pipe.emplace(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 1, flags).client.get();
        wiring.read_late = true;
        break;
    }
    case StandardError::overlapped_pipe_on_a_completion_port:
        wiring.error = wiring.error_named_pipe.emplace(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 4096, FILE_FLAG_OVERLAPPED)
                           .client.get();
        wiring.completion_port = Handle{CreateIoCompletionPort(wiring.error, nullptr, 0, 0)};
        EXPECT_NE(wiring.completion_port.get(), nullptr);
        break;
    case StandardError::console_form_value_over_a_file:
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): a handle's value
        wiring.error =
            reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(wiring.error_file.emplace().kept.get()) | 3U);
        break;
    case StandardError::none:
        break;
    case StandardError::null_device:
        wiring.error_device = null_device(GENERIC_WRITE);
        wiring.error = wiring.error_device.get();
        break;
    case StandardError::invalid_handle_value:
        wiring.error = INVALID_HANDLE_VALUE;
        break;
    case StandardError::stale_handle:
        wiring.error = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0));
        break;
    case StandardError::full_device:
    case StandardError::async_pipe:
        ADD_FAILURE() << "a POSIX-only setup";
        break;
    }
}

// Wine fails a CreateProcess now and then with ERROR_INTERNAL_ERROR, a fault of its own; the
// spawn is tried again, never the test's assertions.
bool start(std::wstring &command_line, STARTUPINFOW &startup, PROCESS_INFORMATION &process) {
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process) != FALSE) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == attempts) {
            ADD_FAILURE() << "CreateProcess failed: " << error;
            return false;
        }
    }
}

// Starts count instances on the same handles; if one cannot start, ends those that did.
std::vector<Handle> start_instances(std::wstring &command_line, STARTUPINFOW &startup, std::size_t count) {
    std::vector<Handle> processes;
    for (std::size_t instance = 0; instance < count; ++instance) {
        PROCESS_INFORMATION process{};
        if (!start(command_line, startup, process)) {
            for (const Handle &started : processes) {
                TerminateProcess(started.get(), 1);
            }
            break;
        }
        processes.emplace_back(process.hProcess);
        CloseHandle(process.hThread);
    }
    return processes;
}

// Waits for every process, ending them all if they outlast a generous bound, and records how
// they ended: the first status that is not 0, so that one failing instance shows.
void wait_for_all(const std::vector<Handle> &processes, ChildOutcome &outcome) {
    std::vector<HANDLE> waited;
    for (const Handle &process : processes) {
        waited.push_back(process.get());
    }
    const auto count = static_cast<DWORD>(waited.size());
    if (count > 0 && WaitForMultipleObjects(count, waited.data(), TRUE, 20000) != WAIT_OBJECT_0) {
        outcome.timed_out = true;
        for (const HANDLE process : waited) {
            TerminateProcess(process, 1);
        }
        WaitForMultipleObjects(count, waited.data(), TRUE, INFINITE);
    }
    outcome.exited = !outcome.timed_out;
    for (const HANDLE process : waited) {
        DWORD exit_code = 0;
        GetExitCodeProcess(process, &exit_code);
        if (outcome.exit_status <= 0) {
            outcome.exit_status = static_cast<int>(exit_code);
        }
    }
}

// How many completions are queued on port, taking each off.
std::size_t queued_completions(HANDLE port) {
    std::size_t count = 0;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED *overlapped = nullptr;
    while (GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 0) != FALSE) {
        ++count;
    }
    return count;
}

} // namespace

std::string program_under_test() {
    // The program is built into the same folder as this test.
    std::array<wchar_t, 32768> path{};
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring folder{path.data(), length};
    folder.resize(folder.find_last_of(L"\\/") + 1);
    return narrow(folder + L"quillmap-launcher-web.exe");
}

ChildOutcome run_child(const ChildSetup &setup) {
    if (setup.inherited_signals != InheritedSignals::default_action || setup.file_size_limit ||
        !setup.extra_environment.empty()) {
        ADD_FAILURE() << "a POSIX-only setup";
    }
    if (setup.instances < 1 || setup.instances > MAXIMUM_WAIT_OBJECTS) {
        ADD_FAILURE() << setup.instances << " instances: from 1 to " << MAXIMUM_WAIT_OBJECTS;
        return {};
    }
    Wiring wiring;
    wire_standard_input(setup.standard_input, wiring);
    wire_standard_error(setup.standard_error, wiring);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = wiring.input;
    startup.hStdOutput =
        setup.standard_error == StandardError::shared_with_output ? wiring.error : wiring.output.kept.get();
    startup.hStdError = wiring.error;
    std::wstring command_line = quoted(wide(setup.program));
    for (const std::string &argument : setup.arguments) {
        command_line += L" " + quoted(wide(argument));
    }

    ChildOutcome outcome;
    const std::vector<Handle> processes = start_instances(command_line, startup, setup.instances);
    // The test's own copies of the writing ends go, so that reading ends when the children do.
    if (wiring.error_pipe) {
        wiring.error_pipe->write_end.reset();
    }
    std::thread late_reader;
    if (wiring.error_named_pipe) {
        wiring.error_named_pipe->client.reset();
        if (wiring.read_late) {
            late_reader = std::thread([&outcome, server = wiring.error_named_pipe->server.get()] {
                outcome.standard_error = read_slowly(server);
            });
        }
    }
    wait_for_all(processes, outcome);
    outcome.exited = outcome.exited && processes.size() == setup.instances;
    if (late_reader.joinable()) {
        late_reader.join();
    }

    outcome.standard_output = read_file_from_start(wiring.output.kept.get());
    if (wiring.error_file) {
        outcome.standard_error = read_file_from_start(wiring.error_file->kept.get());
    } else if (wiring.error_pipe && wiring.error_pipe->read_end.get() != nullptr) {
        outcome.standard_error = read_all(wiring.error_pipe->read_end.get());
    } else if (setup.standard_error == StandardError::packet_pipe) {
        outcome.messages = read_pieces(wiring.error_named_pipe->server.get());
        outcome.standard_error = joined(outcome.messages);
    } else if (wiring.error_named_pipe && !wiring.read_late) {
        outcome.standard_error = read_all(wiring.error_named_pipe->server.get());
    }
    outcome.standard_error.erase(0, std::min(outcome.standard_error.size(), wiring.pipe_filled));
    if (wiring.completion_port.get() != nullptr) {
        outcome.completion_packets = queued_completions(wiring.completion_port.get());
    }
    return outcome;
}

} // namespace launcher::testing_support
