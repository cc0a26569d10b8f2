#pragma once
// Process-wide logging: warnings and errors only, written by one background thread to a daily file
// in the logs folder named "ombrel.log.YYYY-MM-DD" (UTC date). Installed once at start-up as spdlog's
// default logger, so every module's support::log call lands there.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace ombrel::lib {

// The file name of the log written on the given UTC day: "ombrel.log.2026-01-31".
std::string log_file_name(std::chrono::system_clock::time_point when);

// Appends to "ombrel.log.<UTC date>" in one folder and moves to the next day's file at the first
// line written after midnight UTC. Old files are kept. If a day's file cannot be opened, lines of
// that day are dropped (the program goes on without file logging).
class DailyUtcFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DailyUtcFileSink(std::filesystem::path folder);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::filesystem::path folder_;
  std::string current_name_;
  bool open_ = false;
  spdlog::details::file_helper file_;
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

}  // namespace ombrel::lib
