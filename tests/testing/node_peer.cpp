/*
 * Runs a Node script as a child process and learns where it listens from the first line it prints.
 * The constructor makes the pipes, spawns the child and parses that line, throwing if any of these
 * steps fails. The child's stdin stays open for as long as it should run. Both a failed start-up
 * handshake and the destructor end in `stop()`, which closes that pipe and then signals and reaps
 * the child.
 */
#include "testing/node_peer.hpp"

#include "testing/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ombrel::testing {
namespace {

// Leaves -1 behind, so closing twice is harmless and cannot hit a descriptor number reused since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Polls every 10 ms; ECHILD counts as exited, since there is no child left to reap.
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

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args, const std::string& description) {
  auto peers = source_dir() / "tests" / "peers";
  auto node = peers / "node_modules" / ".bin" / "node";
  if (::access(node.c_str(), X_OK) != 0)
    throw std::runtime_error("the Node runtime for " + description + " is missing at " + node.string() +
                             " (run scripts/setup)");

  // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of its
  // own stdin, it would never see end of file. The dup2 copies do not carry the flag.
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot create pipes for " + description);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("cannot create pipes for " + description);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, peers.c_str());
  std::vector<std::string> words = {node.string(), "--no-warnings", (peers / script).string()};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into `words`, which must not change until the spawn returns.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  int out_fd = out_pipe[0];
  if (spawned != 0) {
    pid_ = -1;
    close_fd(stdin_fd_);
    close_fd(out_fd);
    throw std::runtime_error("cannot start " + description + ": " + std::strerror(spawned));
  }

  // Read the first line: "listening <url>".
  std::string line;
  // One deadline covers all the reads: each poll gets only the time left.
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
  if (start != std::string::npos && end != std::string::npos && start < end) {
    // For "listening a:8123" and a newline, start is 0 and end 16, so the URL is the 6 characters
    // "a:8123" and the port 8123.
    url_ = line.substr(start + prefix.size(), end - start - prefix.size());
    auto colon = url_.rfind(':');
    if (colon != std::string::npos) {
      const char* first = url_.data() + colon + 1;
      const char* last = url_.data() + url_.size();
      unsigned short port = 0;
      auto [end_of_port, error] = std::from_chars(first, last, port);
      // Trailing text or a number above 65535 sets no port.
      if (error == std::errc() && end_of_port == last) port_ = port;
    }
  }
  if (port_ == 0) {
    // A constructor that throws gets no destructor call, so the child is ended here.
    stop();
    throw std::runtime_error(description + " did not report its address (got: " + line + ")");
  }
}

NodePeer::~NodePeer() { stop(); }

void NodePeer::stop() {
  close_fd(stdin_fd_);
  // The guard matters: kill with -1 would signal every process the user may signal.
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
