#include "lib/logging.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>

#include "support/log.hpp"

namespace ombrel::lib {
namespace {

constexpr std::size_t kQueueLines = 128'000;
constexpr std::string_view kTarget = "ombrel_lib";

// The installed file sink, kept so that shutdown can flush it synchronously.
std::shared_ptr<spdlog::sinks::sink> installed_sink;

bool colours_wanted() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

// The level as five right-aligned characters (" WARN", "ERROR"), coloured when colours are on.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colours) : colours_(colours) {}

  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    std::string_view colour;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; colour = "\x1b[35m"; break;
      case spdlog::level::debug: text = "DEBUG"; colour = "\x1b[34m"; break;
      case spdlog::level::info: text = " INFO"; colour = "\x1b[32m"; break;
      case spdlog::level::warn: text = " WARN"; colour = "\x1b[33m"; break;
      default: text = "ERROR"; colour = "\x1b[31m"; break;
    }
    if (colours_) dest.append(colour.data(), colour.data() + colour.size());
    dest.append(text.data(), text.data() + text.size());
    if (colours_) dest.append(std::string_view("\x1b[0m"));
  }

  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(colours_); }

 private:
  bool colours_;
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  const bool colours = colours_wanted();
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*', colours);
  // RFC 3339 UTC time with microseconds, the level, then the message (which carries its target).
  formatter->set_pattern(colours ? "\x1b[2m%Y-%m-%dT%H:%M:%S.%fZ\x1b[0m %* %v" : "%Y-%m-%dT%H:%M:%S.%fZ %* %v");
  return formatter;
}

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  return std::string("ombrel.log.") + date;
}

DailyUtcFileSink::DailyUtcFileSink(std::filesystem::path folder) : folder_(std::move(folder)) {}

void DailyUtcFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string name = log_file_name(msg.time);
  if (name != current_name_) {
    current_name_ = std::move(name);
    open_ = false;
    file_.close();
    try {
      file_.open((folder_ / current_name_).string(), false);
      open_ = true;
    } catch (const spdlog::spdlog_ex&) {
      // The day's file cannot be opened: its lines are dropped.
    }
  }
  if (!open_) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  try {
    file_.write(formatted);
    // Only warnings and errors arrive here, so writing each through costs little and keeps the
    // file complete even when the process is replaced by a restart.
    file_.flush();
  } catch (const spdlog::spdlog_ex&) {
    // A full disk or a removed file must not stop the program.
  }
}

void DailyUtcFileSink::flush_() {
  if (!open_) return;
  try {
    file_.flush();
  } catch (const spdlog::spdlog_ex&) {
  }
}

void install_logging(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (!ec && !std::filesystem::is_directory(logs_dir)) ec = std::make_error_code(std::errc::not_a_directory);

  spdlog::sink_ptr sink;
  if (ec) {
    sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  } else {
    sink = std::make_shared<DailyUtcFileSink>(logs_dir);
  }
  sink->set_formatter(make_formatter());

  spdlog::init_thread_pool(kQueueLines, 1);
  auto logger = std::make_shared<spdlog::async_logger>("ombrel", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::err);
  spdlog::set_default_logger(logger);
  installed_sink = sink;

  if (ec) {
    support::log::warn(kTarget, "Failed to create log directory {}: {}; file logging is disabled for this run",
                       logs_dir.string(), ec.message());
  }
}

void shutdown_logging() {
  // The logger stays installed (other threads may still log while the process ends); this only
  // waits, for a bounded time, until the writer thread has taken every queued line, then flushes
  // the file under the sink's own lock, so a line being written is finished first.
  if (!installed_sink) return;
  if (auto pool = spdlog::thread_pool()) {
    for (int i = 0; i < 200 && pool->queue_size() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  installed_sink->flush();
}

void fatal_startup_error(std::string_view message, int exit_code) {
  support::log::error(kTarget, "{}", message);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  shutdown_logging();
  std::exit(exit_code);
}

}  // namespace ombrel::lib
