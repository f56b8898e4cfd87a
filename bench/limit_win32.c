/* The Windows limit: an exe whose entry point only calls ExitProcess(0), linked as the program is
   (no C runtime, KERNEL32 alone). No program that starts and ends costs less; what the program
   costs beyond it is its own work. */
#include <windows.h>

__attribute__((noreturn)) void limit_entry(void) { ExitProcess(0); }
