#pragma once
// Runs ombrel-cmd as a child process and talks to it in JSON lines: requests in, answers and events
// out. The child ends when its stdin closes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::testing {

class CommandRunner {
 public:
  explicit CommandRunner(const std::filesystem::path& data_dir);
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
  // Closes stdin and waits for the child's exit code.
  int finish();

  std::vector<nlohmann::json> events;

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  int next_id_ = 1;
};

// The ombrel-cmd executable of this build.
std::filesystem::path command_runner_path();

}  // namespace ombrel::testing
