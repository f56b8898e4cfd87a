// What a typical C++ stub pays: the same line through std::cerr, which loads the C++ run-time
// and initialises its streams and locale before main.
#include <iostream>

int main() {
    std::cerr << "quillmap-launcher-web is the browser build: run `trunk serve` in apps/quillmap-launcher-web.\n";
    return 0;
}
