/* The physical limit on Linux x86-64: no C library, no dynamic loader, just the write and
   exit_group system calls from the entry point. */
#include "notice.h"

static const char notice[] = LAUNCHER_BROWSER_BUILD_NOTICE;

__attribute__((noreturn, used)) void _start(void) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(1L), "D"(2L), "S"(notice), "d"(sizeof notice - 1)
                     : "rcx", "r11", "memory");
    __asm__ volatile("syscall" : : "a"(231L), "D"(0L) : "rcx", "r11", "memory");
    __builtin_unreachable();
}
