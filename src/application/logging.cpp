#include "application/logging.hpp"

#include <spdlog/formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "support/atomic_file.hpp"
#include "support/log.hpp"

namespace ombrel::application {
namespace {

constexpr std::string_view kTarget = "ombrel_lib";

bool colours_wanted() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

// "2026-01-31T23:59:59.123456Z  WARN ombrel_lib: message\n". The message arrives as "target: text"
// (support::log writes it so); with colours on the time and the target with its colon are dimmed
// and the level is coloured.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colours) : colours_(colours) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    constexpr std::string_view dim = "\x1b[2m";
    constexpr std::string_view reset = "\x1b[0m";
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
    const long fraction = static_cast<long>(micros - static_cast<long long>(seconds) * 1'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char time[40];
    const int time_size = std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    if (colours_) append(dest, dim);
    append(dest, std::string_view(time, static_cast<std::size_t>(time_size)));
    if (colours_) append(dest, reset);
    append(dest, " ");

    std::string_view level;
    std::string_view colour;
    switch (msg.level) {
      case spdlog::level::trace: level = "TRACE"; colour = "\x1b[35m"; break;
      case spdlog::level::debug: level = "DEBUG"; colour = "\x1b[34m"; break;
      case spdlog::level::info: level = " INFO"; colour = "\x1b[32m"; break;
      case spdlog::level::warn: level = " WARN"; colour = "\x1b[33m"; break;
      default: level = "ERROR"; colour = "\x1b[31m"; break;
    }
    if (colours_) append(dest, colour);
    append(dest, level);
    if (colours_) append(dest, reset);
    append(dest, " ");

    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const std::size_t colon = payload.find(": ");
    if (colours_ && colon != std::string_view::npos) {
      append(dest, dim);
      append(dest, payload.substr(0, colon + 1));
      append(dest, reset);
      append(dest, payload.substr(colon + 1));
    } else {
      append(dest, payload);
    }
    append(dest, "\n");
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colours_); }

 private:
  bool colours_;
};

// Formats each line on the thread that logs it and hands it to the queue; the queue's writer
// thread writes it to the day's file.
class QueueSink final : public spdlog::sinks::sink {
 public:
  explicit QueueSink(std::filesystem::path folder)
      : queue_(kLogQueueLines, [file = std::make_shared<DailyUtcFile>(std::move(folder))](
                                   auto when, std::string_view line) { file->write(when, line); }) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    {
      std::lock_guard lock(formatter_mutex_);
      formatter_->format(msg, formatted);
    }
    queue_.push(msg.time, std::string(formatted.data(), formatted.size()));
  }
  // Each line is written through to the file, so flushing is waiting for the queue to empty.
  void flush() override { queue_.drain(std::chrono::seconds(2)); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(formatter_mutex_);
    formatter_ = std::move(formatter);
  }

 private:
  std::mutex formatter_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<LineFormatter>(false);
  LogQueue queue_;
};

// The installed sink, kept so that shutdown can wait for its queue.
std::shared_ptr<spdlog::sinks::sink> installed_sink;

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  return std::string("ombrel.log.") + date;
}

DailyUtcFile::DailyUtcFile(std::filesystem::path folder) : folder_(support::HeldFolder::open(folder)) {}

DailyUtcFile::~DailyUtcFile() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyUtcFile::write(std::chrono::system_clock::time_point when, std::string_view line) {
  std::string name = log_file_name(when);
  if (name != current_name_) {
    current_name_ = std::move(name);
    if (fd_ >= 0) ::close(fd_);
    // When the day's file cannot be opened, its lines are dropped.
    fd_ = folder_
              ? ::openat(folder_->descriptor(), current_name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)
              : -1;
  }
  if (fd_ < 0) return;
  // Written through at once (only warnings and errors arrive here), so the file is complete even
  // when the process is replaced by a restart. A full disk or a removed file must not stop the program.
  support::write_all(fd_, line);
}

LogQueue::LogQueue(std::size_t capacity, Writer writer)
    : capacity_(capacity), writer_(std::move(writer)), thread_([this] { run(); }) {}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  thread_.join();
}

void LogQueue::push(std::chrono::system_clock::time_point when, std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return;
    if (lines_.size() >= capacity_) {
      lines_.pop_front();
      ++dropped_;
      ++done_;
    }
    lines_.push_back(Line{when, std::move(line)});
    ++pushed_;
  }
  queued_.notify_one();
}

bool LogQueue::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

std::size_t LogQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LogQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping, with everything written
    Line line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    writer_(line.when, line.text);
    line = {};
    lock.lock();
    ++done_;
    written_.notify_all();
  }
}

void install_logging(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (!ec && !std::filesystem::is_directory(logs_dir)) ec = std::make_error_code(std::errc::not_a_directory);

  // Without a logs folder there is no file and no writer thread for this run.
  spdlog::sink_ptr sink;
  if (ec) {
    sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  } else {
    sink = std::make_shared<QueueSink>(logs_dir);
  }
  sink->set_formatter(std::make_unique<LineFormatter>(colours_wanted()));

  auto logger = std::make_shared<spdlog::logger>("ombrel", sink);
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);
  installed_sink = sink;

  if (ec) {
    support::log::warn(kTarget, "Failed to create log directory {}: {}; file logging is disabled for this run",
                       logs_dir.string(), ec.message());
  }
}

void shutdown_logging() {
  // The logger stays installed (other threads may still log while the process ends); this only
  // waits, for a bounded time, until the writer thread has written every queued line.
  if (installed_sink) installed_sink->flush();
}

void fatal_startup_error(std::string_view message, int exit_code) {
  support::log::error(kTarget, "{}", message);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  shutdown_logging();
  std::exit(exit_code);
}

}  // namespace ombrel::application
