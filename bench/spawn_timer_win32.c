/* Times start-to-exit of Windows programs: each run is started with CreateProcessW, its three
   standard handles on NUL, and timed until its handle is signalled, in the rounds of
   spawn_rounds.h. Every program gets the same command line after its own name: ARGUMENTS
   one-letter arguments, to show what a program pays for a command line it does not read.
   Usage: spawn_timer_win32 ROUNDS ARGUMENTS PROGRAM... (file names in the timer's own folder) */
#include "spawn_rounds.h"

#include <windows.h>

#include <wchar.h>

struct spawn_context {
    char **names;
    wchar_t **command_lines;
    STARTUPINFOW startup;
    double ticks_per_microsecond;
};

static double now_microseconds(const struct spawn_context *spawn) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / spawn->ticks_per_microsecond;
}

static double time_one_run(size_t index, void *context) {
    struct spawn_context *spawn = context;
    PROCESS_INFORMATION process;
    DWORD status = 1;
    double start = now_microseconds(spawn);
    /* Wine fails a start now and then with ERROR_INTERNAL_ERROR, a fault of its own: start again,
       and the clock with it. */
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        start = now_microseconds(spawn);
        started = CreateProcessW(NULL, spawn->command_lines[index], NULL, NULL, TRUE, 0, NULL, NULL, &spawn->startup,
                                 &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) {
            break;
        }
    }
    if (!started || WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
        fprintf(stderr, "%s: could not run it: error %lu\n", spawn->names[index], GetLastError());
        exit(1);
    }
    const double end = now_microseconds(spawn);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (status != 0) {
        fprintf(stderr, "%s did not exit with status 0\n", spawn->names[index]);
        exit(1);
    }
    return end - start;
}

/* "FOLDER\NAME" x x x ..., with arguments one-letter arguments. */
static wchar_t *command_line(const wchar_t *folder, const char *name, size_t arguments) {
    const size_t length = wcslen(folder) + strlen(name) + 2 * arguments + 3;
    wchar_t *line = calloc(length + 1, sizeof *line);
    if (line == NULL) {
        exit(1);
    }
    size_t position = (size_t)swprintf(line, length + 1, L"\"%ls%hs\"", folder, name);
    for (size_t argument = 0; argument < arguments; ++argument) {
        line[position++] = L' ';
        line[position++] = L'x';
    }
    return line;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s ROUNDS ARGUMENTS PROGRAM...\n", argv[0]);
        return 2;
    }
    const size_t count = (size_t)argc - 3;
    const size_t arguments = (size_t)strtoul(argv[2], NULL, 10);

    static wchar_t folder[MAX_PATH + 1];
    GetModuleFileNameW(NULL, folder, MAX_PATH);
    wcsrchr(folder, L'\\')[1] = L'\0';

    SECURITY_ATTRIBUTES inheritable = {.nLength = sizeof inheritable, .bInheritHandle = TRUE};
    HANDLE input =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, NULL);
    HANDLE output =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    struct spawn_context spawn = {
        .names = argv + 3,
        .command_lines = calloc(count, sizeof(wchar_t *)),
        .startup = {.cb = sizeof(STARTUPINFOW),
                    .dwFlags = STARTF_USESTDHANDLES,
                    .hStdInput = input,
                    .hStdOutput = output,
                    .hStdError = output},
        .ticks_per_microsecond = (double)frequency.QuadPart / 1e6,
    };
    if (spawn.command_lines == NULL) {
        return 1;
    }
    for (size_t program = 0; program < count; ++program) {
        spawn.command_lines[program] = command_line(folder, spawn.names[program], arguments);
    }
    return run_spawn_rounds((size_t)strtoul(argv[1], NULL, 10), count, spawn.names, time_one_run, &spawn);
}
