#include "aws/credentials/process_provider.hpp"

#include "aws/credentials/detail.hpp"
#include "support/blocking.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace ombrel::aws {

std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      auto close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected(std::string("unclosed single quote"));
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      ++i;
      for (;; ++i) {
        if (i >= command.size()) return std::unexpected(std::string("unclosed double quote"));
        char d = command[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < command.size() &&
            (command[i + 1] == '$' || command[i + 1] == '`' || command[i + 1] == '"' || command[i + 1] == '\\' ||
             command[i + 1] == '\n')) {
          ++i;
          if (command[i] != '\n') word.push_back(command[i]);
          continue;
        }
        word.push_back(d);
      }
    } else if (c == '\\') {
      if (i + 1 >= command.size()) return std::unexpected(std::string("trailing backslash"));
      ++i;
      if (command[i] != '\n') word.push_back(command[i]);
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::expected<Credentials, CredentialsError> parse_process_output(std::string_view output) {
  auto json = detail::parse_json(output);
  if (!json && json.error() == support::JsonFault::too_deep) {
    return std::unexpected(credentials_error("credential_process output {}", detail::json_fault_text(json.error())));
  }
  if (!json || !json->is_object())
    return std::unexpected(credentials_error("credential_process output is not a JSON object"));
  auto version = json->find("Version");
  if (version == json->end() || !version->is_number_integer() || version->get<long long>() != 1) {
    return std::unexpected(credentials_error("credential_process output must have \"Version\": 1"));
  }
  return detail::credentials_from_json(*json, "SessionToken", "credential_process output", "CredentialProcess");
}

namespace {

struct ProcessOutcome {
  std::string error;  // empty when the program ran and exited
  int exit_status = 0;
  bool signalled = false;
  std::string out;
};

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() { close_all(); }
  void close_all() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

// Caps what is kept of the program's output; a credentials document is a few kilobytes.
constexpr std::size_t kMaxOutput = 1 << 20;

// Reads what is waiting in a non-blocking pipe; false once it is at its end or broken.
bool drain(int fd, std::string* keep) {
  std::array<char, 4096> buffer{};
  for (;;) {
    auto n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      if (keep != nullptr && keep->size() < kMaxOutput) keep->append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Whether the program has exited, without reaping it: its process id, and with it the id of its
// process group, stays taken until waitpid, so the group can still be signalled safely.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

// The program runs in a process group of its own, and the whole group is ended when the program
// exits or the call is cancelled: a helper it left in the background (holding the output pipe
// open, or running on as a daemon) neither delays the answer nor outlives it.
ProcessOutcome run_program(const std::vector<std::string>& argv, const support::CancellationToken& cancel) {
  ProcessOutcome outcome;
  Pipe out, err;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  // Only our ends are non-blocking; the program's stay as programs expect them.
  for (int fd : {out.fds[0], err.fds[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // a new group, numbered after the program
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    outcome.error = std::strerror(spawned);
    return outcome;
  }
  ::close(out.fds[1]);
  out.fds[1] = -1;
  ::close(err.fds[1]);
  err.fds[1] = -1;

  std::array<pollfd, 2> polls{pollfd{out.fds[0], POLLIN, 0}, pollfd{err.fds[0], POLLIN, 0}};
  bool killed = false;
  for (;;) {
    if (!killed && cancel.is_cancelled()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (has_exited(pid)) break;
    int ready = ::poll(polls.data(), polls.size(), 100);
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      // Standard error is drained so the program never blocks on it, and dropped.
      if (!drain(polls[i].fd, i == 0 ? &outcome.out : nullptr)) polls[i].fd = -1;
    }
  }
  // What the program wrote before it exited is in the pipe already; a helper it left behind may
  // hold the pipe open for ever, so nothing more is waited for.
  if (!killed) drain(out.fds[0], &outcome.out);
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    outcome.error = "cancelled";
  } else if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else {
    outcome.signalled = true;
  }
  return outcome;
}

}  // namespace

support::awaitable<std::expected<Credentials, CredentialsError>> run_credential_process(
    std::string command, const support::CancellationToken& cancel) {
  auto argv = split_command_line(command);
  if (!argv)
    co_return std::unexpected(credentials_error("credential_process command line is invalid: {}", argv.error()));
  if (argv->empty()) co_return std::unexpected(credentials_error("credential_process command line is empty"));
  std::string program = argv->front();
  // Built before the co_await: g++ 12 mishandles lambda captures inside a co_await expression.
  auto work = [words = *argv, cancel] { return run_program(words, cancel); };
  // Uncounted: a credential process may never end, and the runtime's stop must not wait for it.
  auto outcome = co_await support::run_blocking_uncounted(std::move(work));
  if (!outcome.error.empty()) {
    co_return std::unexpected(credentials_error("credential_process {} could not run: {}", program, outcome.error));
  }
  if (outcome.signalled) {
    co_return std::unexpected(credentials_error("credential_process {} was ended by a signal", program));
  }
  if (outcome.exit_status != 0) {
    co_return std::unexpected(
        credentials_error("credential_process {} exited with status {}", program, outcome.exit_status));
  }
  co_return parse_process_output(outcome.out);
}

}  // namespace ombrel::aws
