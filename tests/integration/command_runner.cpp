/*
 * Starts the ombrel-cmd program as a child process for integration tests and talks to it in lines
 * of JSON, one object per line. Commands go down a pipe to its stdin, and its stdout comes back
 * over a packet socket. Answers carry the id of their command, while events carry an "event" key
 * and can arrive between answers, so the reading methods sort the two apart and keep events in one
 * shared list. The free functions prepare what a runner starts from: process environment, saved
 * connection and preload options. Environment changes must come before the runner is constructed,
 * because the constructor copies the environment.
 */
#include "command_runner.hpp"

#include "support/atomic_file.hpp"
#include "testing/paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ombrel::testing {

namespace {

// The longest output line the runner takes.
constexpr int kMaxLine = 16 << 20;

}  // namespace

namespace {

// The same object goes into the preferences file and into requests, so both describe one
// connection.
nlohmann::json compatible_connection(const std::string& endpoint) {
  return {{"target", "aws_compatible"}, {"endpoint_url", endpoint}, {"region", "us-east-1"},
          {"access_key_id", "test"},     {"secret_access_key", "test"}, {"preset", "localstack"}};
}

}  // namespace

// The temporary stream closes at the end of the statement, so the file is written out by the time
// this returns.
void save_compatible_connection(const std::filesystem::path& data_dir, const std::string& endpoint) {
  std::ofstream(data_dir / "preferences.json")
      << nlohmann::json{{"saved_config", compatible_connection(endpoint)}, {"last_used_profile", nullptr}}.dump();
}

nlohmann::json compatible_connection_request(const std::string& endpoint) {
  return {{"awsConfig", compatible_connection(endpoint)}};
}

// The option is appended to what ASAN_OPTIONS already holds, separated by a colon:
// "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0". AddressSanitizer otherwise
// refuses to start when a preloaded library comes before its runtime.
RunnerOptions preloading(const std::filesystem::path& library, std::optional<std::filesystem::path> stderr_file) {
  std::string sanitizer_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  sanitizer_options += (sanitizer_options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  return RunnerOptions{std::move(stderr_file), {{"LD_PRELOAD", library.string()}, {"ASAN_OPTIONS", sanitizer_options}}};
}

// Changes this process's own environment, for the rest of its life; runners constructed afterwards
// inherit it. The config, credentials and bus paths name files that are not created here, so the
// user's real ones are not picked up through these variables.
void isolate_from_the_machine(const std::filesystem::path& dir, bool keep_session_bus, bool keep_display) {
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                           "AWS_DEFAULT_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL",
                           "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                           "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
    ::unsetenv(name);
  }
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("AWS_CONFIG_FILE", (home / "no-config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (home / "no-credentials").c_str(), 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  if (!keep_display) ::setenv("DISPLAY", "", 1);
  if (!keep_session_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
}

// Looks only at events already read, in order of arrival, and returns their payloads; it reads
// nothing from the child.
std::vector<nlohmann::json> CommandRunner::events_named(const std::string& name) const {
  std::vector<nlohmann::json> found;
  for (const auto& event : events) {
    if (event.value("event", "") == name) found.push_back(event["payload"]);
  }
  return found;
}

// A failed listing or an unknown name is recorded as a non-fatal test failure and gives an empty
// id, so the calling test runs on. With duplicate names the first one listed wins.
std::string listed_queue_id(CommandRunner& runner, const std::string& name) {
  auto listed = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
  EXPECT_TRUE(listed.contains("ok")) << listed;
  for (const auto& queue : listed.value("ok", nlohmann::json::array())) {
    if (queue["name"] == name) return queue["id"];
  }
  ADD_FAILURE() << "no queue " << name << " in " << listed;
  return {};
}

std::filesystem::path command_runner_path() { return binary_dir() / "tools" / "ombrel-cmd" / "ombrel-cmd"; }

CommandRunner::CommandRunner(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> stderr_file)
    : CommandRunner(data_dir, RunnerOptions{std::move(stderr_file), {}}) {}

CommandRunner::CommandRunner(const std::filesystem::path& data_dir, RunnerOptions options)
    : packet_(std::make_unique_for_overwrite<char[]>(kMaxLine)) {
  const auto& stderr_file = options.stderr_file;
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec like the output socket: a runner started later must not inherit this one's stdin
  // (its end would keep this child from ever seeing the end of its input).
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Unlike a pipe, a SOCK_SEQPACKET socket keeps message boundaries: one write by the child is one
  // recv here, which lets next_text check that each line was written whole.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out_pipe) != 0)
    throw std::runtime_error("socketpair failed");
  // A packet must fit the sending socket's buffer whole: make room for long answers (a listing of
  // a thousand queues is about half a megabyte). The forced size needs privilege; the plain one is
  // capped by the system's limit.
  const int buffer = kMaxLine;
  if (::setsockopt(out_pipe[1], SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(out_pipe[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  int err_fd = -1;
  // Opened before the fork so that a failure is thrown to the test instead of being lost in the
  // child.
  if (stderr_file) {
    err_fd = ::open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) throw std::runtime_error("cannot open " + stderr_file->string());
  }
  // The child's environment is made before the fork (the child only calls exec): this process's
  // own, with the given variables set over it.
  std::vector<std::string> variables;
  // An inherited entry is dropped when its name is also given in the options, so that the child
  // sees one value per name. With LD_PRELOAD given, an inherited "LD_PRELOAD=/a.so" is left out
  // and the given one is added below.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& given : options.environment) replaced = replaced || given.first == name;
    if (!replaced) variables.emplace_back(text);
  }
  for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
  std::vector<char*> environment;
  // These pointers reach into the strings of `variables`, so that vector must not change from here
  // until the exec.
  for (auto& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::string program = command_runner_path().string();
  std::string dir = data_dir.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // dup2 leaves close-on-exec off on descriptors 0, 1 and 2, so these survive the exec while the
  // originals close. Without a stderr file the child shares this process's stderr.
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    char* argv[] = {program.data(), const_cast<char*>("--data-dir"), dir.data(), nullptr};
    ::execve(program.c_str(), argv, environment.data());
    ::_exit(127);
  }
  // The parent must let go of the child's ends; with its own copy of out_pipe[1] open, it would
  // never see the end of the output.
  if (err_fd >= 0) ::close(err_fd);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  ::signal(SIGPIPE, SIG_IGN);
}

// Kills a child that neither finish nor kill_now has reaped; both set the pid to -1, so a reused
// process id is never signalled.
CommandRunner::~CommandRunner() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

// The constructor ignores SIGPIPE, so writing to a child that has gone fails and throws here
// rather than ending the test process.
void CommandRunner::send_line(const std::string& line) {
  if (!support::write_all(in_fd_, line + "\n")) throw std::runtime_error("ombrel-cmd closed its input");
}

// Gives one line without its newline. Nothing is returned both when the time runs out and when the
// child has closed its output, so callers cannot tell these apart. A limit of zero returns at
// once, even if a packet is waiting.
std::optional<std::string> CommandRunner::next_text(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to stop.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    // MSG_TRUNC makes recv return the packet's real length even when it exceeds the buffer, which
    // is how an overlong line is noticed instead of being silently cut.
    ssize_t got = ::recv(out_fd_, packet_.get(), kMaxLine, MSG_TRUNC);
    if (got <= 0) return std::nullopt;
    if (got > kMaxLine) throw std::runtime_error("an output line longer than 16 MiB");
    std::string text(packet_.get(), static_cast<std::size_t>(got));
    if (text.back() != '\n' || text.find('\n') != text.size() - 1) {
      throw std::runtime_error("ombrel-cmd wrote something other than one whole line in one write: " + text);
    }
    text.pop_back();
    return text;
  }
}

std::optional<nlohmann::json> CommandRunner::next_line(std::chrono::milliseconds limit) {
  auto text = next_text(limit);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text);
}

// Events met on the way are kept, but answers with another id are dropped, so this must not run
// while a SentCommands answer is still awaited. The time limit starts afresh with each line read.
nlohmann::json CommandRunner::call(const std::string& command, nlohmann::json args) {
  int id = next_id_++;
  send_line(nlohmann::json{{"cmd", command}, {"args", std::move(args)}, {"id", id}}.dump());
  for (;;) {
    auto line = next_line();
    if (!line) throw std::runtime_error("no answer to " + command);
    if (line->contains("event")) {
      events.push_back(*line);
      continue;
    }
    if (line->value("id", 0) == id) {
      line->erase("id");
      return *line;
    }
  }
}

// Only newly read lines count: an event already in the list does not satisfy the wait. The event
// found is stored as well as returned, and answers read meanwhile are dropped.
std::optional<nlohmann::json> CommandRunner::wait_for_event(const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto line = next_line(left);
    if (!line) return std::nullopt;
    if (!line->contains("event")) continue;
    events.push_back(*line);
    if (line->value("event", "") == name) return (*line)["payload"];
  }
}

// Returns early if the child closes its output; answers read in this time are dropped.
void CommandRunner::read_events_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return;
    auto line = next_line(left);
    if (!line) return;
    if (line->contains("event")) events.push_back(*line);
  }
}

// Closing stdin tells the child that no more commands follow. Its output is read before waiting,
// since a child blocked on a full socket could not exit. Returns the exit code, 127 if the exec
// failed, or -1 if a signal ended it.
int CommandRunner::finish() {
  ::close(in_fd_);
  in_fd_ = -1;
  while (auto line = next_line()) {
    if (line->contains("event")) events.push_back(*line);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the child without reading what it still had to say; events stored earlier remain. Resetting
// the fields to -1 makes a second call, or the destructor, do nothing.
void CommandRunner::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

// Does not wait, so several commands can be under way at once; the caller picks ids that differ.
void SentCommands::send(int id, const std::string& command, nlohmann::json args) {
  runner_.send_line(nlohmann::json{{"cmd", command}, {"args", std::move(args)}, {"id", id}}.dump());
}

// Answers may come in any order. If 2 arrives while 1 is asked for, it is stored, order_ becomes
// 2, 1, and a later answer_to(2) returns without reading. When no line comes, the result is an
// object with the key "missing" instead of an exception.
nlohmann::json SentCommands::answer_to(int id) {
  while (!answers_.contains(id)) {
    auto line = runner_.next_line();
    if (!line) return nlohmann::json{{"missing", id}};
    if (line->contains("event")) {
      runner_.events.push_back(*line);
      continue;
    }
    const int answered = line->value("id", 0);
    line->erase("id");
    answers_[answered] = *line;
    order_.push_back(answered);
  }
  return answers_[id];
}

}  // namespace ombrel::testing
