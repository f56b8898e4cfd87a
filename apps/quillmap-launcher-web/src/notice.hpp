// The browser-build notice: the one line this program exists to print.
#pragma once

#include <string_view>

namespace launcher {

// Written as it stands, in one piece; a bare line feed ends it on every platform.
inline constexpr std::string_view browser_build_notice =
    "quillmap-launcher-web is the browser build: run `trunk serve` in apps/quillmap-launcher-web.\n";

static_assert(browser_build_notice.size() == 93, "the notice is 92 characters and a line feed");
static_assert(browser_build_notice.back() == '\n');

} // namespace launcher
