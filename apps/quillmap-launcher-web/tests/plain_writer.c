/* A control for the process tests: a program that writes to standard error and does nothing
   about SIGPIPE, so a test can show that its setup really raises the signal. */
#include <unistd.h>

int main(void) {
    static const char line[] = "plain writer\n";
    return write(STDERR_FILENO, line, sizeof line - 1) < 0 ? 1 : 0;
}
