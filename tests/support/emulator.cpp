/*
 * Spawns the emulator as a child process joined by two pipes, and learns its address from the
 * first line it prints. The constructor checks that the Node binary can be executed, spawns it,
 * closes the child's pipe ends and reads until a newline, giving `url_` and `port_`. The write end
 * of the child's standard input stays open in `stdin_fd_` for as long as the child should run.
 * `stop()` serves both the destructor and a constructor that fails after the spawn.
 */
#include "support/emulator.hpp"

#include "support/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrel::testing {
namespace {

// Resets the descriptor to -1, so a second call does nothing and cannot close a number since
// reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Polls every 10 ms and reaps the child when it has ended; ECHILD also counts as ended, since no
// such child is left to wait for.
bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

Emulator::Emulator() {
  auto peers = source_dir() / "tests" / "peers";
  auto node = peers / "node_modules" / ".bin" / "node";
  auto script = peers / "emulator.mjs";
  if (::access(node.c_str(), X_OK) != 0)
    throw std::runtime_error("the emulator's Node runtime is missing at " + node.string() + " (run scripts/setup)");

  int in_pipe[2];
  int out_pipe[2];
  // With O_CLOEXEC the child keeps only the dup2 copies. Were it to inherit the write end of its
  // own standard input, it would never see that input close.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot create pipes for the emulator");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, peers.c_str());
  std::string node_path = node.string();
  std::string script_path = script.string();
  std::vector<char*> argv = {node_path.data(), const_cast<char*>("--no-warnings"), script_path.data(), nullptr};
  int spawned = ::posix_spawn(&pid_, node_path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  int out_fd = out_pipe[0];
  // posix_spawn returns the error number itself, so `spawned` is reported and not errno.
  if (spawned != 0) {
    close_fd(stdin_fd_);
    close_fd(out_fd);
    throw std::runtime_error(std::string("cannot start the emulator: ") + std::strerror(spawned));
  }

  // Read the first line: "listening http://127.0.0.1:<port>".
  std::string line;
  // One deadline bounds the whole wait: each poll gets only the time left, however many pieces the
  // line arrives in.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out_fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    ssize_t n = ::read(out_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close_fd(out_fd);
  const std::string prefix = "listening ";
  auto start = line.find(prefix);
  auto end = line.find('\n');
  if (start == std::string::npos || end == std::string::npos) {
    // The destructor does not run for a constructor that throws, so the child must be ended here.
    stop();
    throw std::runtime_error("the emulator did not report its address (got: " + line + ")");
  }
  url_ = line.substr(start + prefix.size(), end - start - prefix.size());
  port_ = static_cast<unsigned short>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

Emulator::~Emulator() { stop(); }

void Emulator::stop() {
  close_fd(stdin_fd_);
  // The check matters: kill with a pid of -1 would signal every process this one may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
  }
}

}  // namespace ombrel::testing
