/* The measuring loop shared by the spawn timers: warm-up runs, then rounds that start every
   program once in a rotating order, so that no program always follows the same one. Prints,
   for each program, its name, its median time in microseconds and the median over rounds of
   first / this: the first program's time divided by this one's in the same round. */
#ifndef QUILLMAP_BENCH_SPAWN_ROUNDS_H
#define QUILLMAP_BENCH_SPAWN_ROUNDS_H

#include <stdio.h>
#include <stdlib.h>

/* Starts program number index, waits for it and returns how long that took in microseconds;
   exits the timer if the program cannot be run or ends with a status other than 0. */
typedef double (*time_one_run_function)(size_t index, void *context);

static int compare_doubles(const void *left, const void *right) {
    const double a = *(const double *)left;
    const double b = *(const double *)right;
    return (a > b) - (a < b);
}

static double median(double *values, size_t count) {
    qsort(values, count, sizeof *values, compare_doubles);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static int run_spawn_rounds(size_t rounds, size_t count, char **names, time_one_run_function time_one_run,
                            void *context) {
    double *times = calloc(rounds * count, sizeof *times);
    double *ratios = calloc(rounds, sizeof *ratios);
    if (times == NULL || ratios == NULL) {
        return 1;
    }
    for (size_t warm_up = 0; warm_up < 50; ++warm_up) {
        for (size_t program = 0; program < count; ++program) {
            time_one_run(program, context);
        }
    }
    for (size_t round = 0; round < rounds; ++round) {
        for (size_t step = 0; step < count; ++step) {
            const size_t program = (round + step) % count;
            times[program * rounds + round] = time_one_run(program, context);
        }
    }
    for (size_t program = 0; program < count; ++program) {
        for (size_t round = 0; round < rounds; ++round) {
            ratios[round] = times[round] / times[program * rounds + round];
        }
        const double ratio = median(ratios, rounds);
        printf("%s %.1f %.3f\n", names[program], median(times + program * rounds, rounds), ratio);
    }
    free(times);
    free(ratios);
    return 0;
}

#endif
