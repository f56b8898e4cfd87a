/* Times start-to-exit of programs: each round spawns every program once, in a rotating order,
   with all three standard streams on /dev/null, and times it from spawn to reaped exit.
   Prints, for each program, the median time and the median over rounds of first / this,
   the first program's time divided by this one's in the same round.
   Usage: spawn_timer ROUNDS PROGRAM... */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_microseconds(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec * 1e6 + (double)time.tv_nsec / 1e3;
}

static int compare_doubles(const void *left, const void *right) {
    const double a = *(const double *)left;
    const double b = *(const double *)right;
    return (a > b) - (a < b);
}

static double median(double *values, size_t count) {
    qsort(values, count, sizeof *values, compare_doubles);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static double time_one_run(char *program, const posix_spawn_file_actions_t *actions) {
    char *const arguments[] = {program, NULL};
    pid_t child;
    int status;
    const double start = now_microseconds();
    if (posix_spawn(&child, program, actions, NULL, arguments, environ) != 0 || waitpid(child, &status, 0) != child) {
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
    const size_t rounds = (size_t)strtoul(argv[1], NULL, 10);
    const size_t count = (size_t)argc - 2;
    char **programs = argv + 2;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null", descriptor ? O_WRONLY : O_RDONLY, 0);
    }

    double *times = calloc(rounds * count, sizeof *times);
    double *ratios = calloc(rounds, sizeof *ratios);
    if (times == NULL || ratios == NULL) {
        return 1;
    }
    for (size_t warm_up = 0; warm_up < 50; ++warm_up) {
        for (size_t program = 0; program < count; ++program) {
            time_one_run(programs[program], &actions);
        }
    }
    for (size_t round = 0; round < rounds; ++round) {
        for (size_t step = 0; step < count; ++step) {
            const size_t program = (round + step) % count;
            times[program * rounds + round] = time_one_run(programs[program], &actions);
        }
    }
    for (size_t program = 0; program < count; ++program) {
        for (size_t round = 0; round < rounds; ++round) {
            ratios[round] = times[round] / times[program * rounds + round];
        }
        const double ratio = median(ratios, rounds);
        printf("%s %.1f %.3f\n", programs[program], median(times + program * rounds, rounds), ratio);
    }
    free(times);
    free(ratios);
    return 0;
}
