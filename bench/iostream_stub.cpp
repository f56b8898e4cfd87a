// What a typical C++ stub pays: the same line through std::cerr, which loads the C++ run-time
// and initialises its streams and locale before main.
#include "notice.h"

#include <iostream>

int main() {
    std::cerr << LAUNCHER_BROWSER_BUILD_NOTICE;
    return 0;
}
