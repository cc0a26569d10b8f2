#pragma once
// Structured logging: every line carries a level and the emitting module as its target
// ("ombrel_lib::database"). Start-up installs the process-wide logger (an asynchronous daily file
// writer, warnings and errors only); before that, and in tests, spdlog's default logger is used.
// Never pass a secret (secret key, session token, Authorization header) to these functions.
//
// Every message is written through `support::shown_text` (at most kLogMessageBytes): whatever a
// caller logs, outside text in it cannot start a line of its own, reach a terminal as an escape
// sequence or show a URL's password.
#include "support/text.hpp"

#include <spdlog/spdlog.h>

#include <string_view>
#include <utility>

namespace ombrel::support::log {

namespace detail {
inline void write(spdlog::level::level_enum level, std::string_view target, const std::string& message) {
  spdlog::logger* logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  logger->log(level, "{}: {}", target, shown_text(message, kLogMessageBytes));
}
}  // namespace detail

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::write(spdlog::level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::write(spdlog::level::err, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::write(spdlog::level::info, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::write(spdlog::level::debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ombrel::support::log
