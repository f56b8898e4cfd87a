# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC, and runs the built programs
# under Wine. The posix thread model gives GoogleTest the std::mutex it needs; every program links
# its run-times statically, so none imports the winpthread DLL (the launcher uses no thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
# GCC ignores this; clang-tidy, which reads the sources with Clang, needs it.
set(CMAKE_CXX_COMPILER_TARGET ${triple})

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(LAUNCHER_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine, which runs the cross-built programs and tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${LAUNCHER_WINE})
