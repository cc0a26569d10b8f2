#pragma once
// Structured logging: every line carries a level and the emitting module as its target
// ("ombrel_lib::database"). Start-up installs the process-wide logger (an asynchronous daily file
// writer, warnings and errors only); before that, and in tests, spdlog's default logger is used.
// Never pass a secret (secret key, session token, Authorization header) to these functions.
#include <spdlog/spdlog.h>

#include <string_view>
#include <utility>

namespace ombrel::support::log {

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  spdlog::default_logger_raw()->warn("{}: {}", target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  spdlog::default_logger_raw()->error("{}: {}", target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  spdlog::default_logger_raw()->info("{}: {}", target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  spdlog::default_logger_raw()->debug("{}: {}", target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ombrel::support::log
