// What each operating system supplies: one write request on standard error and its error texts.
// platform_posix.cpp and platform_win32.cpp each define these; everything else is shared.
#pragma once

#include "write_all.hpp"

#include <span>
#include <string_view>

namespace launcher::platform {

// Readies the process for writing to standard error; called once, first thing.
void prepare_standard_error();

// The process's standard error; absent when the process has none.
ByteStream standard_error();

// The system's message for an error number, possibly empty; see SystemErrorText.
std::string_view system_error_text(OsErrorCode code, std::span<char> scratch);

} // namespace launcher::platform
