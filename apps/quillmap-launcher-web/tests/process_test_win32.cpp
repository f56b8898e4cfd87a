// The real Windows program as a process, started with CreateProcess and a chosen standard error
// handle: what reaches that handle and how the program ends.
#include "notice.hpp"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <ostream>
#include <string>
#include <utility>

namespace launcher {
namespace {

// Chooses what run_program hands the child as its standard error; only file and pipe are read back
// afterwards, so every other kind leaves the outcome's standard_error empty.
enum class StandardError {
    null_handle,          // no handle at all
    invalid_handle_value, // INVALID_HANDLE_VALUE
    stale_handle,         // a value that names no open handle (Wine hands the child none at all)
    file,                 // a fresh file, read back afterwards
    read_only_file,       // a file handle without write access
    pipe,                 // an anonymous pipe read afterwards
    pipe_reader_closed,   // an anonymous pipe whose read end is already closed
    null_device,          // NUL
};

// Closes on scope exit.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    // Moving takes the handle and leaves the source null, so exactly one object closes it.
    Handle(Handle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle &operator=(Handle &&other) noexcept {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
        return *this;
    }
    ~Handle() { reset(); }
    [[nodiscard]] HANDLE get() const { return handle_; }
    void reset() {
        // Null and INVALID_HANDLE_VALUE both mean no handle here; the latter is what a failed
        // CreateFileW returns, and neither is passed to CloseHandle.
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }
    // Out-parameter for calls such as CreatePipe; whatever it held is overwritten without being
    // closed, so use it only on an empty Handle.
    HANDLE *receive() { return &handle_; }

private:
    HANDLE handle_ = nullptr;
};

// Handles created with these attributes are inheritable, which together with the TRUE inherit flag
// given to CreateProcessW lets the child receive them as its standard handles.
SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

std::wstring this_folder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // GetModuleFileNameW returns the characters written, so the buffer shrinks to the path;
    // keeping everything up to and including the last separator yields the folder, or an empty
    // string if there is none, since npos plus one is zero.
    path.resize(length);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// The program is built into the same folder as this test.
const std::wstring program = this_folder() + L"quillmap-launcher-web.exe";

Handle temporary_file(DWORD access) {
    std::wstring folder(MAX_PATH, L'\0');
    folder.resize(GetTempPathW(static_cast<DWORD>(folder.size()), folder.data()));
    std::wstring name(MAX_PATH, L'\0');
    // With 0 as the unique number, GetTempFileNameW picks a fresh name and creates the file;
    // CREATE_ALWAYS then reopens it, and FILE_FLAG_DELETE_ON_CLOSE removes it once the last
    // handle, the child's inherited one included, is closed.
    EXPECT_NE(GetTempFileNameW(folder.c_str(), L"qlw", 0, name.data()), 0U);
    SECURITY_ATTRIBUTES attributes = inheritable();
    Handle file{CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)};
    EXPECT_NE(file.get(), INVALID_HANDLE_VALUE);
    return file;
}

std::string read_all(HANDLE handle) {
    std::string bytes;
    char buffer[4096];
    DWORD count = 0;
    // Stops at the first failed or empty read: end of file for a file, and for a pipe the failure
    // that follows once every write end is closed.
    while (ReadFile(handle, buffer, sizeof buffer, &count, nullptr) != FALSE && count > 0) {
        bytes.append(buffer, count);
    }
    return bytes;
}

std::string read_file_from_start(HANDLE file) {
    // The child's writes through the inherited handle move the file pointer this handle shares, so
    // the file is read back only after rewinding to the start.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    return read_all(file);
}

struct Outcome {
    DWORD exit_code = 0;
    std::string standard_error;
    std::string standard_output;
};

Outcome run_program(StandardError kind, const std::wstring &arguments) {
    SECURITY_ATTRIBUTES attributes = inheritable();
    // Standard output goes to a file of its own so the test can check that nothing is written
    // there.
    Handle output = temporary_file(GENERIC_READ | GENERIC_WRITE);
    Handle input{
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0, nullptr)};
    Handle error_file;
    Handle pipe_read;
    Handle pipe_write;
    // Raw value placed in the startup info; the Handle objects above own whatever it names, so it
    // stays valid until run_program returns.
    HANDLE error = nullptr;
    switch (kind) {
    case StandardError::null_handle:
        break;
    case StandardError::invalid_handle_value:
        error = INVALID_HANDLE_VALUE;
        break;
    case StandardError::stale_handle:
        error = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0));
        break;
    case StandardError::file:
        error_file = temporary_file(GENERIC_READ | GENERIC_WRITE);
        error = error_file.get();
        break;
    case StandardError::read_only_file:
        error_file = temporary_file(GENERIC_READ);
        error = error_file.get();
        break;
    case StandardError::pipe:
    case StandardError::pipe_reader_closed:
        EXPECT_NE(CreatePipe(pipe_read.receive(), pipe_write.receive(), &attributes, 0), FALSE);
        // The read end stays with this process only: an inherited copy would give the pipe a
        // reader in the child, and pipe_reader_closed would then never meet a missing reader.
        SetHandleInformation(pipe_read.get(), HANDLE_FLAG_INHERIT, 0);
        if (kind == StandardError::pipe_reader_closed) {
            pipe_read.reset();
        }
        error = pipe_write.get();
        break;
    case StandardError::null_device:
        error_file = Handle{CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                        OPEN_EXISTING, 0, nullptr)};
        error = error_file.get();
        break;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = error;
    // The arguments are appended verbatim, so each case's argument string begins with its own
    // separating space.
    std::wstring command_line = L"\"" + program + L"\"" + arguments;
    PROCESS_INFORMATION process{};
    Outcome outcome;
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) == FALSE) {
        ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
        return outcome;
    }
    Handle process_handle{process.hProcess};
    Handle thread_handle{process.hThread};
    pipe_write.reset(); // so reading the pipe ends when the child does
    // Waits up to 30 seconds; a program still running is ended with exit code 1 and waited for, so
    // the exit code and the reads below come from a finished process.
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the program did not end";
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &outcome.exit_code);
    outcome.standard_output = read_file_from_start(output.get());
    if (kind == StandardError::file) {
        outcome.standard_error = read_file_from_start(error_file.get());
    } else if (kind == StandardError::pipe) {
        outcome.standard_error = read_all(pipe_read.get());
    }
    return outcome;
}

struct ProcessCase {
    const char *name;
    StandardError standard_error;
    std::wstring arguments; // appended to the quoted program path
    std::string_view expected_standard_error;
    DWORD expected_exit_code;
};

std::string case_name(const testing::TestParamInfo<ProcessCase> &case_info) { return case_info.param.name; }

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ProcessCase &test_case, std::ostream *out) { *out << test_case.name; }

class Process : public testing::TestWithParam<ProcessCase> {};

TEST_P(Process, WritesExactlyTheExpectedBytesAndStatus) {
    const ProcessCase &test_case = GetParam();
    const Outcome outcome = run_program(test_case.standard_error, test_case.arguments);
    EXPECT_EQ(outcome.exit_code, test_case.expected_exit_code);
    EXPECT_EQ(outcome.standard_error, test_case.expected_standard_error);
    EXPECT_EQ(outcome.standard_output, "");
}

// The absent-stream kinds and the null device end with 0 and no bytes to check, while the
// non-ASCII case shows that quoted empty arguments and characters beyond one UTF-16 unit leave the
// notice and status unchanged.
INSTANTIATE_TEST_SUITE_P(
    Handles, Process,
    testing::Values(ProcessCase{"null_handle", StandardError::null_handle, L"", "", 0},
                    ProcessCase{"invalid_handle_value", StandardError::invalid_handle_value, L"", "", 0},
                    ProcessCase{"stale_handle", StandardError::stale_handle, L"", "", 0},
                    ProcessCase{"file", StandardError::file, L"", browser_build_notice, 0},
                    ProcessCase{"pipe", StandardError::pipe, L"", browser_build_notice, 0},
                    ProcessCase{"null_device", StandardError::null_device, L"", "", 0},
                    // A write refused for want of access is a real failure, not a missing stream.
                    ProcessCase{"read_only_file", StandardError::read_only_file, L"", "", 101},
                    ProcessCase{"pipe_reader_closed", StandardError::pipe_reader_closed, L"", "", 101},
                    ProcessCase{"non_ascii_and_empty_arguments", StandardError::file,
                                L" \"\" \u00e9t\u00e9 \u5730\u56fe \"\" \U0001F5FA --help", browser_build_notice, 0}),
    case_name);

} // namespace
} // namespace launcher
