// The write loop against a scripted fake stream: every byte delivered once, in order, and every
// outcome reported as the right value.
#include "notice.h"
#include "write_all.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace launcher {
namespace {

// What the fake does on one request; the script's last step repeats for as long as it is asked.
struct Step {
    // take_at_most matters only for took_bytes steps; for any other kind write_some returns kind
    // and error_code as they are, and error_code stays 0 except in fail steps.
    WriteAttempt::Kind kind;
    std::size_t take_at_most = 0;
    OsErrorCode error_code = 0;
};

// The largest size_t, so take(everything) is cut by the min in write_some to all that remains of
// the buffer.
constexpr std::size_t everything = ~std::size_t{0};
constexpr std::size_t whole_notice = browser_build_notice.size();
constexpr Step take(std::size_t count) { return {.kind = WriteAttempt::Kind::took_bytes, .take_at_most = count}; }
constexpr Step interrupt{.kind = WriteAttempt::Kind::interrupted};
constexpr Step absent{.kind = WriteAttempt::Kind::stream_absent};
constexpr Step fail(OsErrorCode code) { return {.kind = WriteAttempt::Kind::failed, .error_code = code}; }

// A stream that does what its script says and keeps every byte it takes.
struct FakeStream {
    explicit FakeStream(std::vector<Step> steps) : script(std::move(steps)) {}

    std::vector<Step> script;
    std::string delivered;
    std::size_t requests = 0;

    static constexpr std::size_t request_limit = 1000; // a loop that never ends fails instead

    static WriteAttempt write_some(void *context, std::span<const char> bytes) {
        auto &self = *static_cast<FakeStream *>(context);
        // Past 1000 requests the fake records a failure and returns a hard error, so a writer that
        // retries forever ends with a failed status instead of hanging.
        if (self.requests == request_limit) {
            ADD_FAILURE() << "the writer kept asking after " << request_limit << " requests";
            return {.kind = WriteAttempt::Kind::failed, .error_code = 0xdead};
        }
        // The request count picks the step, clamped to the last: with {take(20), interrupt,
        // take(everything)}, requests 0, 1 and 2 use steps 0, 1 and 2, and any later request would
        // use step 2 again.
        const Step &step = self.script[std::min(self.requests, self.script.size() - 1)];
        ++self.requests;
        // Interrupted, absent and failed steps take no bytes and only report their kind and code.
        if (step.kind != WriteAttempt::Kind::took_bytes) {
            return {.kind = step.kind, .error_code = step.error_code};
        }
        // The fake takes what the step allows of what it is offered: take(10) on 40 remaining
        // bytes takes 10, take(everything) takes all 40.
        const std::size_t taken = std::min(step.take_at_most, bytes.size());
        self.delivered.append(bytes.data(), taken);
        return {.kind = WriteAttempt::Kind::took_bytes, .bytes_taken = taken};
    }

    // The stream carries this fake as its context, so the fake must outlive every call made
    // through it.
    ByteStream stream() { return {.context = this, .write_some = write_some}; }
};

struct WriteCase {
    const char *name;
    std::vector<Step> script;
    std::size_t expected_bytes_delivered; // a prefix of the notice
    WriteStatus expected_status;
    OsErrorCode expected_os_error = 0;
    std::size_t expected_requests;
};

std::string case_name(const testing::TestParamInfo<WriteCase> &case_info) { return case_info.param.name; }

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const WriteCase &test_case, std::ostream *out) { *out << test_case.name; }

class WriteAll : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteAll, DeliversEachByteOnceInOrderAndReportsTheOutcome) {
    const WriteCase &test_case = GetParam();
    FakeStream fake{test_case.script};

    const WriteResult result = write_all(fake.stream(), browser_build_notice);

    EXPECT_EQ(fake.delivered, browser_build_notice.substr(0, test_case.expected_bytes_delivered));
    EXPECT_EQ(result.status, test_case.expected_status);
    EXPECT_EQ(result.os_error, test_case.expected_os_error);
    // Request counts check that the writer neither retries after a final outcome nor asks again
    // once all bytes are taken: one_byte_at_a_time expects exactly one request per byte of the
    // notice.
    EXPECT_EQ(fake.requests, test_case.expected_requests);
}

// In hard_error_after_some, 30 and then 7 bytes arrive before ENOSPC, so 37 bytes, the code ENOSPC
// and three requests are expected.
INSTANTIATE_TEST_SUITE_P(
    Streams, WriteAll,
    testing::Values(
        WriteCase{"whole_at_once", {take(everything)}, whole_notice, WriteStatus::written, 0, 1},
        WriteCase{
            "uneven_pieces", {take(10), take(1), take(50), take(everything)}, whole_notice, WriteStatus::written, 0, 4},
        WriteCase{"one_byte_at_a_time", {take(1)}, whole_notice, WriteStatus::written, 0, whole_notice},
        WriteCase{"interrupted_then_whole",
                  {interrupt, interrupt, interrupt, take(everything)},
                  whole_notice,
                  WriteStatus::written,
                  0,
                  4},
        WriteCase{"interrupted_between_pieces",
                  {take(20), interrupt, take(everything)},
                  whole_notice,
                  WriteStatus::written,
                  0,
                  3},
        WriteCase{"zero_bytes_at_once", {take(0)}, 0, WriteStatus::failed_zero_bytes, 0, 1},
        WriteCase{"zero_bytes_after_some", {take(5), take(0)}, 5, WriteStatus::failed_zero_bytes, 0, 2},
        WriteCase{"absent", {absent}, 0, WriteStatus::stream_absent, 0, 1},
        WriteCase{"absent_after_some", {take(30), absent}, 30, WriteStatus::stream_absent, 0, 2},
        WriteCase{"hard_error_at_once", {fail(EPIPE)}, 0, WriteStatus::failed_os_error, EPIPE, 1},
        WriteCase{
            "hard_error_after_some", {take(30), take(7), fail(ENOSPC)}, 37, WriteStatus::failed_os_error, ENOSPC, 3}),
    case_name);

TEST(WriteAll, AnEmptyBufferIsWrittenWithoutAnyRequest) {
    // The fake would fail with EIO if asked at all, so a written status together with zero
    // requests shows the empty buffer never reached the stream.
    FakeStream fake{{fail(EIO)}};
    EXPECT_EQ(write_all(fake.stream(), {}).status, WriteStatus::written);
    EXPECT_EQ(fake.requests, 0U);
}

} // namespace
} // namespace launcher
