/* Times start-to-exit of programs on POSIX: each run is spawned with all three standard streams
   on /dev/null and timed from spawn to reaped exit, in the rounds of spawn_rounds.h.
   Usage: spawn_timer ROUNDS PROGRAM... */
#include "spawn_rounds.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct spawn_context {
    char **programs;
    posix_spawn_file_actions_t actions;
};

static double now_microseconds(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec * 1e6 + (double)time.tv_nsec / 1e3;
}

static double time_one_run(size_t index, void *context) {
    struct spawn_context *spawn = context;
    char *program = spawn->programs[index];
    char *const arguments[] = {program, NULL};
    pid_t child;
    int status;
    const double start = now_microseconds();
    if (posix_spawn(&child, program, &spawn->actions, NULL, arguments, environ) != 0 ||
        waitpid(child, &status, 0) != child) {
        perror(program);
        exit(1);
    }
    const double end = now_microseconds();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s did not exit with status 0\n", program);
        exit(1);
    }
    return end - start;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s ROUNDS PROGRAM...\n", argv[0]);
        return 2;
    }
    struct spawn_context spawn = {.programs = argv + 2};
    posix_spawn_file_actions_init(&spawn.actions);
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        posix_spawn_file_actions_addopen(&spawn.actions, descriptor, "/dev/null", descriptor ? O_WRONLY : O_RDONLY, 0);
    }
    return run_spawn_rounds((size_t)strtoul(argv[1], NULL, 10), (size_t)argc - 2, spawn.programs, time_one_run, &spawn);
}
