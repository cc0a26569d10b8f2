#pragma once
// Runs ombrel-cmd as a child process and talks to it in JSON lines: requests in, answers and events
// out. The child ends when its stdin closes.
//
// The child's standard output is a packet socket, so every write of the child arrives as one
// packet: a packet that is not exactly one whole line (a line split over writes, or two lines in one
// write) fails the read with an exception.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::testing {

// How the child runs, beyond its data folder.
struct RunnerOptions {
  // Receives the child's standard error (else it shares the test's).
  std::optional<std::filesystem::path> stderr_file;
  // Variables set in the child's environment only (an LD_PRELOAD library, for one).
  std::vector<std::pair<std::string, std::string>> environment;
};

// Options that load `library` into the child (LD_PRELOAD). The library comes ahead of the
// sanitizer's runtime, which would refuse to start otherwise, so the child is told not to check.
RunnerOptions preloading(const std::filesystem::path& library, std::optional<std::filesystem::path> stderr_file = {});

class CommandRunner {
 public:
  // `stderr_file`, when given, receives the child's standard error (else it shares the test's).
  explicit CommandRunner(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> stderr_file = {});
  CommandRunner(const std::filesystem::path& data_dir, RunnerOptions options);
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Sends one command and returns its answer line ({"ok": ...} or {"err": ...}); the event lines
  // read on the way are kept in `events`.
  nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object());
  // Sends a raw line (no answer awaited).
  void send_line(const std::string& line);
  // The next line of output, or none when the child closed its output or the time passed.
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The same, as the text the child wrote (without its newline).
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads output until an event of that name arrives (kept in `events` with the others read on the
  // way) and gives its payload; none when `limit` passed first. Answers read on the way are dropped.
  std::optional<nlohmann::json> wait_for_event(const std::string& name, std::chrono::milliseconds limit);
  // Reads output for `duration`, keeping the events.
  void read_events_for(std::chrono::milliseconds duration);
  // Closes stdin and waits for the child's exit code.
  int finish();
  // Ends the child at once with SIGKILL, as a crash would (nothing of its own shutdown runs), and
  // reaps it; the output read so far stays in `events`.
  void kill_now();

  std::vector<nlohmann::json> events;
  // The payloads of the events of one name, in the order they came.
  std::vector<nlohmann::json> events_named(const std::string& name) const;

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  // Room for one output line: the packet socket hands over a line whole.
  std::unique_ptr<char[]> packet_;
  int next_id_ = 1;
};

// Commands sent without waiting, and their answers matched by id in the order they came (the
// events read on the way are kept in the runner's `events`).
class SentCommands {
 public:
  explicit SentCommands(CommandRunner& runner) : runner_(runner) {}

  void send(int id, const std::string& command, nlohmann::json args = nlohmann::json::object());
  // The answer to the command sent with `id` ({"missing": id} when the output ended first).
  nlohmann::json answer_to(int id);
  // The ids in the order their answers came.
  const std::vector<int>& order() const { return order_; }

 private:
  CommandRunner& runner_;
  std::map<int, nlohmann::json> answers_;
  std::vector<int> order_;
};

// Keeps the machine out of a test's AWS calls: no credential variables, a throw-away home under
// `dir` with no shared config or credentials files, no instance metadata, no display (unless
// `keep_display`, for tests that open windows), and (unless `keep_session_bus`, for tests that run
// in a private keyring) no session bus. Children started afterwards inherit it.
void isolate_from_the_machine(const std::filesystem::path& dir, bool keep_session_bus = false,
                              bool keep_display = false);

// Writes the preferences.json of `data_dir` that ombrel-cmd starts with: an SQS-compatible endpoint
// saved whole in us-east-1 with the key pair "test"/"test" (its preset keeps the key pair in the
// file, so no keyring is used).
void save_compatible_connection(const std::filesystem::path& data_dir, const std::string& endpoint);
// That same choice as "set_aws_credentials" takes it ({"awsConfig": …}).
nlohmann::json compatible_connection_request(const std::string& endpoint);

// The id "list_queues" gives the queue of that name in us-east-1 (a test failure when none).
std::string listed_queue_id(CommandRunner& runner, const std::string& name);

// The ombrel-cmd executable of this build.
std::filesystem::path command_runner_path();

}  // namespace ombrel::testing
