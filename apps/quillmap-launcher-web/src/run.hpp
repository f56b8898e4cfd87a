// The whole run, shared by every platform's entry point.
#pragma once

namespace launcher {

// Writes the notice to standard error and returns the process's exit status: 0 once the notice
// is written or there is no stream to write it to, 101 after a failed write and its report.
// The one place that turns the write's outcome into a status and a report.
int run();

} // namespace launcher
