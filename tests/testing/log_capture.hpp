#pragma once
// Collects what is logged through spdlog's default logger while it lives, at every level: the
// default logger is replaced by its own and put back afterwards.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::testing {

class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far ("target: message"), without time or level.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->last_raw()) out.emplace_back(line.payload.data(), line.payload.size());
    return out;
  }

  // Everything logged so far, a message a line.
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line + '\n';
    return out;
  }

  // The level and text of each message that holds `part`.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_with(std::string_view part) const {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> found;
    for (const auto& line : sink_->last_raw()) {
      std::string text(line.payload.data(), line.payload.size());
      if (text.find(part) != std::string::npos) found.emplace_back(line.level, std::move(text));
    }
    return found;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace ombrel::testing
