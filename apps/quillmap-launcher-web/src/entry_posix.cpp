// The POSIX program's entry point: the C library's start-up calls main, and exit takes its status.
#include "run.hpp"

int main() { return launcher::run(); }
