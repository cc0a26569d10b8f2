#pragma once
// Process-wide logging: warnings and errors only, written by one background thread to a daily file
// in the logs folder named "ombrel.log.YYYY-MM-DD" (UTC date). Installed once at start-up as spdlog's
// default logger, so every module's support::log call lands there.
//
// A line reads "2026-01-31T23:59:59.123456Z  WARN ombrel_lib::database: message": the UTC time with
// microseconds, the level in five characters, the target with a colon, and the message. With colours
// on, the time and the target are dimmed and the level is coloured.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/held_folder.hpp"

namespace ombrel::application {

// The most lines the log queue holds; past it the oldest queued line is dropped.
inline constexpr std::size_t kLogQueueLines = 128'000;

// The file name of the log written on the given UTC day: "ombrel.log.2026-01-31".
std::string log_file_name(std::chrono::system_clock::time_point when);

// Appends to "ombrel.log.<UTC date>" in one folder and moves to the next day's file at the first
// line written after midnight UTC. Old files are kept. If a day's file cannot be opened, lines of
// that day are dropped (the program goes on without file logging). Used by one thread at a time.
// Each day's file is opened in the folder as it was when given (which must exist then), by its
// descriptor: the data folder moved away under the running program keeps its logs, and whatever
// stands at the folder's old path (another Ombrel's data folder) is never written.
class DailyUtcFile {
 public:
  explicit DailyUtcFile(std::filesystem::path folder);
  ~DailyUtcFile();
  DailyUtcFile(const DailyUtcFile&) = delete;
  DailyUtcFile& operator=(const DailyUtcFile&) = delete;

  // Writes one formatted line (with its line break) to the file of `when`'s UTC day.
  void write(std::chrono::system_clock::time_point when, std::string_view line);

 private:
  std::shared_ptr<const support::HeldFolder> folder_;
  std::string current_name_;
  int fd_ = -1;
};

// The queue between the threads that log and the one writer thread. A push never waits for the
// writer: the line is queued (memory is taken as lines arrive, not up front), and when the queue
// already holds `capacity` lines the oldest of them is dropped. The writer takes lines in the order
// they were pushed.
class LogQueue {
 public:
  using Writer = std::function<void(std::chrono::system_clock::time_point, std::string_view)>;

  LogQueue(std::size_t capacity, Writer writer);
  // Writes what is still queued, then ends the writer thread.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  void push(std::chrono::system_clock::time_point when, std::string line);
  // Waits, at most `limit`, until every line pushed before the call has been written. True when so.
  bool drain(std::chrono::milliseconds limit);
  // Lines dropped so far because the queue was full.
  std::size_t dropped() const;

 private:
  struct Line {
    std::chrono::system_clock::time_point when;
    std::string text;
  };
  void run();

  const std::size_t capacity_;
  Writer writer_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  std::deque<Line> lines_;
  std::uint64_t pushed_ = 0;   // lines taken in (dropped ones included)
  std::uint64_t done_ = 0;     // lines written or dropped
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Creates the logs folder (with its parents) and installs the asynchronous logger over it. When the
// folder cannot be created the logger is installed without a file, and the warning "Failed to create
// log directory {}: {}; file logging is disabled for this run" is logged through it.
void install_logging(const std::filesystem::path& logs_dir);

// Waits (briefly) until the writer thread has written every queued line. Safe to call more than once;
// logging keeps working afterwards.
void shutdown_logging();

// A failure that stops start-up: logged as an error (target ombrel_lib), printed on standard error,
// the log written out, and the process ended with `exit_code`.
[[noreturn]] void fatal_startup_error(std::string_view message, int exit_code = 1);

}  // namespace ombrel::application
