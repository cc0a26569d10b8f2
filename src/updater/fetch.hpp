#pragma once
// Blocking HTTPS downloads for the updater, run on its own worker threads. Only https:// is spoken,
// redirects included; the server's certificate and host name are always verified. A transfer gives
// up when the connection cannot be made in time, when the server sends nothing for `stall_limit`,
// when the whole transfer outlasts `total_limit`, when the body grows past `max_bytes`, or when
// `stop` turns true.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ombrel::updater {

struct FetchOptions {
  std::size_t max_bytes = 0;
  std::chrono::seconds connect_limit{30};
  std::chrono::seconds stall_limit{30};
  std::chrono::seconds total_limit{0};  // 0: only the other limits
  // Certificate authorities to trust instead of the system's (test builds only); empty: the system's.
  std::filesystem::path ca_file;
  // Called once the response's body starts, with its length when the server tells it.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  // Called for each chunk of the body received.
  std::function<void(std::size_t)> on_chunk;
  const std::atomic<bool>* stop = nullptr;
};

// GETs `url` and gives its body. A status other than 200 is an error naming it.
std::expected<std::string, std::string> fetch(const std::string& url, const FetchOptions& options);

}  // namespace ombrel::updater
