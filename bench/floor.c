/* The libc floor: a C program that writes the notice with one write and exits. Nothing a program
   that prints this line can do costs less while still using the C library. */
#include "notice.h"

#include <unistd.h>

int main(void) {
    static const char notice[] = LAUNCHER_BROWSER_BUILD_NOTICE;
    return write(STDERR_FILENO, notice, sizeof notice - 1) < 0;
}
