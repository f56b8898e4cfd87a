/* Preloaded into the program by the process tests (LD_PRELOAD): write on descriptor 2 does, call
   by call, what LAUNCHER_WRITE_SCRIPT says, and after the script what the real write does. The
   script is steps separated by commas: "error=N" fails with errno N and writes nothing; "take=N"
   really writes at most the first N bytes. strace scripts one outcome for a run of calls; this
   scripts different outcomes for successive calls, such as a failed line and then a report that
   the stream takes in pieces. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static ssize_t real_write(int descriptor, const void *bytes, size_t count) {
    return syscall(SYS_write, descriptor, bytes, count);
}

/* The number after prefix at the start of step, and where the next step starts; a malformed
   script ends the program, so that a test cannot pass on a script it did not run. */
static unsigned long step_value(const char *step, const char *prefix, const char **next) {
    char *end = NULL;
    const unsigned long value = strtoul(step + strlen(prefix), &end, 10);
    if (end == step + strlen(prefix) || (*end != ',' && *end != '\0')) {
        abort();
    }
    *next = *end == ',' ? end + 1 : end;
    return value;
}

ssize_t write(int descriptor, const void *bytes, size_t count) {
    static const char *next_step;
    static int started;
    if (descriptor != STDERR_FILENO) {
        return real_write(descriptor, bytes, count);
    }
    if (!started) {
        started = 1;
        next_step = getenv("LAUNCHER_WRITE_SCRIPT");
    }
    if (next_step == NULL || *next_step == '\0') {
        return real_write(descriptor, bytes, count);
    }
    if (strncmp(next_step, "error=", strlen("error=")) == 0) {
        errno = (int)step_value(next_step, "error=", &next_step);
        return -1;
    }
    if (strncmp(next_step, "take=", strlen("take=")) == 0) {
        const unsigned long most = step_value(next_step, "take=", &next_step);
        return real_write(descriptor, bytes, count < most ? count : most);
    }
    abort();
}
