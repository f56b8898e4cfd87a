// Many instances at once on one shared stream: every line arrives whole, none interleaved, none
// lost. A write of at most PIPE_BUF bytes to a pipe is atomic, and so is each append to a file
// opened with O_APPEND; the program's single write request is what lets this hold.
#include "notice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace launcher {
namespace {

static_assert(browser_build_notice.size() <= PIPE_BUF, "one write of the line to a pipe is atomic");

// Starts count instances with standard error on descriptor, all before waiting for any.
std::vector<pid_t> start_instances(int descriptor, int count) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, descriptor, 2);
    std::string program = LAUNCHER_PROGRAM_PATH;
    char *const arguments[] = {program.data(), nullptr};
    std::vector<pid_t> children;
    for (int started = 0; started < count; ++started) {
        pid_t child = 0;
        const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ);
        if (error != 0) {
            ADD_FAILURE() << "posix_spawn failed after " << started << " instances: " << error;
            break;
        }
        children.push_back(child);
    }
    posix_spawn_file_actions_destroy(&actions);
    return children;
}

int count_exits_with_status_0(const std::vector<pid_t> &children) {
    int successes = 0;
    for (const pid_t child : children) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        successes += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    return successes;
}

std::string read_to_end(int descriptor) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t count = 0; (count = read(descriptor, buffer, sizeof buffer)) != 0;) {
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ADD_FAILURE() << "read failed: " << errno;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

// The stream must be exactly count notices back to back.
void expect_whole_lines(const std::string &stream, int count) {
    const std::size_t line = browser_build_notice.size();
    ASSERT_EQ(stream.size(), line * static_cast<std::size_t>(count)) << "lines lost or torn";
    for (std::size_t offset = 0; offset < stream.size(); offset += line) {
        ASSERT_EQ(std::string_view(stream).substr(offset, line), browser_build_notice)
            << "interleaved at byte " << offset;
    }
}

TEST(Load, FiveHundredInstancesOnOneSharedPipe) {
    constexpr int instances = 500;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::vector<pid_t> children = start_instances(ends[1], instances);
    close(ends[1]);
    const std::string stream = read_to_end(ends[0]); // ends when the last instance has exited
    close(ends[0]);
    EXPECT_EQ(count_exits_with_status_0(children), instances);
    expect_whole_lines(stream, instances);
}

TEST(Load, TwoHundredInstancesOnOneFileOpenedForAppending) {
    constexpr int instances = 200;
    std::string path = ::testing::TempDir() + "quillmap-load-XXXXXX";
    const int created = mkstemp(path.data());
    ASSERT_GE(created, 0);
    close(created);
    const int appending = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appending, 0);
    const std::vector<pid_t> children = start_instances(appending, instances);
    close(appending);
    EXPECT_EQ(count_exits_with_status_0(children), instances);
    const int reading = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(path.c_str());
    ASSERT_GE(reading, 0);
    const std::string stream = read_to_end(reading);
    close(reading);
    expect_whole_lines(stream, instances);
}

} // namespace
} // namespace launcher
