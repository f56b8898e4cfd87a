// What the Windows platform part does beyond platform.hpp, declared for its tests.
#pragma once

#include "failure_report.hpp"

#include <span>

namespace launcher::platform {

// A system message, as FormatMessageW gives it, in UTF-8 in scratch: as much of it as the report
// keeps, never half of a surrogate pair, NUL-terminated. nullptr if it cannot be converted.
const char *utf8_system_message(std::span<const wchar_t> message, SystemErrorScratch scratch);

} // namespace launcher::platform
