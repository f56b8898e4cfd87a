/* The Windows floor: a C program behind the default mingw-w64 C runtime whose main writes the
   notice with one WriteFile. What the C runtime's start-up costs shows against it. */
#include "notice.h"

#include <windows.h>

int main(void) {
    static const char notice[] = LAUNCHER_BROWSER_BUILD_NOTICE;
    DWORD written = 0;
    return !WriteFile(GetStdHandle(STD_ERROR_HANDLE), notice, sizeof notice - 1, &written, NULL);
}
