// The program on a data folder that another Ombrel process holds (here ombrel-cmd): a message box
// says that Ombrel is already running, and once it is closed (xdotool) the program leaves with code
// 1, the text on standard error, the store untouched. Runs on a display of its own.
#include "../integration/command_runner.hpp"

#include "testing/paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using ombrel::testing::CommandRunner;
using ombrel::testing::read_file;
using ombrel::testing::TempDir;

// Starts the program with its standard error in `errors`.
pid_t start_program(const std::filesystem::path& errors) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::dup2(fd, 2);
    ::execl(OMBREL_PROGRAM, OMBREL_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The program's exit code, or none when it is still running after `limit` (it is then killed).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

TEST(SecondProgram, OnAFolderInUseSaysOmbrelIsAlreadyRunningAndLeaves) {
  TempDir dir;
  ombrel::testing::isolate_from_the_machine(dir.path(), false, true);
  ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  // GTK and WebKit keep caches for the life of the process, which the leak check would report.
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  const auto data = dir / "share" / "ombrel";

  CommandRunner first(data);
  ASSERT_TRUE(first.call("get_policy_acceptance").contains("ok"));
  const auto database = read_file(data / "cache.db");

  const auto errors = dir / "program.err";
  const pid_t program = start_program(errors);
  ASSERT_GT(program, 0);
  // The message box appears; closing it lets the program go.
  const int closed =
      std::system("timeout 60 xdotool search --sync --name '^Ombrel is already running$' windowclose >/dev/null 2>&1");
  EXPECT_EQ(closed, 0) << "the message box did not appear";
  const auto code = wait_for_exit(program, std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value()) << "still running: " << read_file(errors);
  EXPECT_EQ(*code, 1);
  const auto said = read_file(errors);
  EXPECT_NE(said.find("Ombrel is already running: another Ombrel process uses the data folder " + data.string()),
            std::string::npos)
      << said;
  EXPECT_TRUE(read_file(data / "cache.db") == database) << "cache.db byte for byte";
  EXPECT_TRUE(first.call("get_policy_acceptance").contains("ok")) << "the first goes on";
  EXPECT_EQ(first.finish(), 0);
}

}  // namespace
