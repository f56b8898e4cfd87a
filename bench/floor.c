/* The libc floor: a C program that writes the notice with one write and exits. Nothing a program
   that prints this line can do costs less while still using the C library. */
#include <unistd.h>

int main(void) {
    static const char notice[] =
        "quillmap-launcher-web is the browser build: run `trunk serve` in apps/quillmap-launcher-web.\n";
    return write(STDERR_FILENO, notice, sizeof notice - 1) < 0;
}
