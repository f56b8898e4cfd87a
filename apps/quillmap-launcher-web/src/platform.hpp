// What each operating system supplies: one write request on standard error and its error texts.
// platform_posix.cpp and platform_win32.cpp each define these; everything else is shared.
#pragma once

#include "failure_report.hpp"
#include "write_all.hpp"

namespace launcher::platform {

// Readies the process for writing to standard error; called once, first thing.
void prepare_standard_error();

// The process's standard error; absent when the process has none.
ByteStream standard_error();

// The system's message for an error number; see SystemErrorText.
const char *system_error_text(OsErrorCode code, SystemErrorScratch scratch);

} // namespace launcher::platform
