// What the tests expect of the failure report, stated here on its own rather than taken from the
// program's headers, so that a change to the program's wording or limits fails a test.
#pragma once

#include <cstddef>
#include <string_view>

namespace launcher::testing_support {

inline constexpr std::string_view expected_report_prefix = "failed printing to stderr: ";

// The most bytes of a system's message that a report keeps.
inline constexpr std::size_t expected_kept_message_bytes = 512;

} // namespace launcher::testing_support
