/*
 * Turns the raw material of the credential providers into checked values: timestamps, JSON
 * answers, small text files and SHA-1 digests. credentials_from_json() builds on json_string() and
 * parse_timestamp(), so that an answer yields both keys or an error. The functions share no state,
 * and the file and JSON parsing functions report failure through their return value.
 */
#include "aws/credentials/detail.hpp"

#include "support/small_file.hpp"
#include "support/time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace ombrel::aws::detail {

std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text) {
  // The clock counts nanoseconds in 64 bits and so ends in 2262. A later instant (a "never
  // expires" date far ahead) is checked with a year the clock can hold and taken as its last one.
  int year = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + std::min<std::size_t>(text.size(), 4), year);
  // Only a full four-digit year takes this path; a shorter number stops before the fourth
  // character and goes to the normal parser, which judges it.
  if (error == std::errc() && end == text.data() + 4 && year >= 2262) {
    std::string probe(text);
    // 2000 is a leap year, so 29 February still parses. "9999-12-31T23:59:59Z" is checked as
    // "2000-12-31T23:59:59Z" and becomes the last instant of the clock.
    probe.replace(0, 4, "2000");
    if (!support::parse_rfc3339(probe)) return std::nullopt;
    return std::chrono::system_clock::time_point::max();
  }
  auto parsed = support::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parsed);
}

// Fractions are cut, not rounded: 01:00:00.9 is written as 01:00:00.
std::string format_timestamp(std::chrono::system_clock::time_point time) {
  return support::format_rfc3339(std::chrono::floor<std::chrono::seconds>(time));
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto content = support::read_small_file(path);
  if (!content) return std::unexpected(std::move(content.error().text));
  return std::move(*content);
}

// The rename swaps the whole file in at once, so a reader sees the old content or the new, never
// part of it. The temporary file sits in the same directory because a rename cannot cross file
// systems. That directory must already exist.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content) {
  auto temporary = path;
  // Unique per process and call, so two writers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t written = 0;
  // A write may take only part of the data, so the loop goes on from where it stopped; one
  // interrupted by a signal is repeated.
  while (written < content.size()) {
    auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close and unlink, which may overwrite errno.
      std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(reason);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return std::unexpected(reason);
  }
  // Comes after the flush to disk, so that a crash does not leave `path` naming a file whose data
  // was not yet written.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return std::unexpected(reason);
  }
  return {};
}

std::expected<nlohmann::json, support::JsonFault> parse_json(std::string_view text) {
  return support::parse_json_within_depth(text);
}

std::string json_fault_text(support::JsonFault fault) {
  if (fault == support::JsonFault::too_deep)
    return fmt::format("nests deeper than {} levels", support::kJsonDepthLimit);
  return "is not JSON";
}

std::optional<std::string> json_string(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto value = found->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

std::expected<Credentials, CredentialsError> credentials_from_json(const nlohmann::json& object,
                                                                   std::string_view token_key,
                                                                   std::string_view source,
                                                                   std::string provider_name) {
  auto key_id = json_string(object, "AccessKeyId");
  auto secret = json_string(object, "SecretAccessKey");
  // Empty strings count as missing here, since json_string() drops them.
  if (!key_id || !secret) {
    return std::unexpected(credentials_error("{} did not include AccessKeyId and SecretAccessKey", source));
  }
  Credentials credentials;
  credentials.access_key_id = std::move(*key_id);
  credentials.secret_access_key = std::move(*secret);
  credentials.session_token = json_string(object, token_key);
  // When missing or empty, it leaves the credentials without an expiry, and the caching provider
  // then keeps them for good. An unreadable one is therefore an error and not taken as missing.
  if (auto expiration = json_string(object, "Expiration")) {
    auto parsed = parse_timestamp(*expiration);
    if (!parsed) return std::unexpected(credentials_error("{} gave an unreadable Expiration", source));
    credentials.expiration = *parsed;
  }
  credentials.provider_name = std::move(provider_name);
  return credentials;
}

}  // namespace ombrel::aws::detail
