/* A control for the locale test: a program that takes its locale from the environment and
   prints strerror(ENOSPC), to show that the test's locale really changes the system's text. */
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    setlocale(LC_ALL, "");
    return fputs(strerror(ENOSPC), stderr) < 0;
}
