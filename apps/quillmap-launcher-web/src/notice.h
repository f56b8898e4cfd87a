/* The browser-build notice: the one line this program exists to print. C and C++ both include
   this header, so the program, its baselines in bench/ and its checks all print the same bytes. */
#ifndef QUILLMAP_LAUNCHER_NOTICE_H
#define QUILLMAP_LAUNCHER_NOTICE_H

/* Written as it stands, in one piece; a bare line feed ends it on every platform. A macro, so
   that C can use it too. */
/* NOLINTNEXTLINE(cppcoreguidelines-macro-usage) */
#define LAUNCHER_BROWSER_BUILD_NOTICE                                                                                  \
    "quillmap-launcher-web is the browser build: run `trunk serve` in apps/quillmap-launcher-web.\n"

#ifdef __cplusplus
#include <string_view>

namespace launcher {

inline constexpr std::string_view browser_build_notice = LAUNCHER_BROWSER_BUILD_NOTICE;
static_assert(browser_build_notice.back() == '\n', "the notice is one line");

} // namespace launcher
#endif

#endif
