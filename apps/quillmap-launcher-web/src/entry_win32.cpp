// The Windows program's entry point. The exe links no C runtime: the process starts here, with
// no start-up code, TLS callback or static constructor run before it, and nothing parses the
// command line, which the program never looks at.
#include "run.hpp"

#include <windows.h>

// The linker names this as the entry point. Returning from it would end only this thread, and
// the loader's worker threads could keep the process alive, so it ends the process itself.
extern "C" [[noreturn]] void launcher_entry() { ExitProcess(static_cast<UINT>(launcher::run())); }
