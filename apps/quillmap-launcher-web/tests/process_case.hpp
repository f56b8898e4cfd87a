// A row of a process table: a child setup, and exactly what must reach standard error and the
// status the program must end with.
#pragma once

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace launcher::testing_support {

struct ProcessCase {
    const char *name;
    ChildSetup setup;
    std::string expected_standard_error; // where the setup lets the test read it back; empty elsewhere
    int expected_exit_status;
};

inline std::string case_name(const testing::TestParamInfo<ProcessCase> &case_info) { return case_info.param.name; }

// Failure messages name the case instead of dumping its bytes.
inline void PrintTo(const ProcessCase &test_case, std::ostream *out) { *out << test_case.name; }

inline void expect_outcome(const ProcessCase &test_case) {
    const ChildOutcome outcome = run_child(test_case.setup);
    ASSERT_FALSE(outcome.timed_out) << "the program waited instead of ending";
    ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.terminating_signal;
    EXPECT_EQ(outcome.exit_status, test_case.expected_exit_status);
    EXPECT_EQ(outcome.standard_error, test_case.expected_standard_error);
    EXPECT_EQ(outcome.standard_output, "");
}

} // namespace launcher::testing_support
