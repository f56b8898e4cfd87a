// What the Windows platform part does beyond platform.hpp, declared for its tests.
#pragma once

#include "failure_report.hpp"

#include <span>

namespace launcher::platform {

// Whether standard_error() writes handle through an OVERLAPPED of the program's own: only a handle
// opened for overlapped I/O is; no handle, and a console handle of Windows before 8 (a value with
// both low bits set), are written synchronously without asking the kernel about them.
bool writes_overlapped(void *handle);

// A system message, as FormatMessageW gives it, in UTF-8 in scratch: as much of it as the report
// keeps, never half of a surrogate pair, NUL-terminated. nullptr if it cannot be converted.
const char *utf8_system_message(std::span<const wchar_t> message, SystemErrorScratch scratch);

} // namespace launcher::platform
