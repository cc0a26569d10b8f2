#pragma once
// Helpers shared by the credential providers (not part of the module's interface).
#include "aws/credentials/provider.hpp"
#include "support/json_depth.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::aws::detail {

// An ISO 8601 / RFC 3339 date-time ("2026-12-17T01:00:00Z", with an optional fraction and an
// optional numeric offset) as an instant.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

// "2026-12-17T01:00:00Z" (whole seconds, UTC).
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Lower-case hex SHA-1 of `bytes`.
std::string sha1_hex(std::string_view bytes);

// The whole file, or a short reason why it could not be read (the system's error text, or that it
// is not a regular file or is too large: a FIFO or a device is never read).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Writes `content` to a temporary file beside `path` with mode 0600 and renames it over `path`.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content);

// Parses JSON text from outside without throwing, refusing nesting deeper than the limit every
// JSON reader keeps (see support/json_depth.hpp).
std::expected<nlohmann::json, support::JsonFault> parse_json(std::string_view text);

// "nests deeper than 128 levels" or "is not JSON", to follow the name of what was read.
std::string json_fault_text(support::JsonFault fault);

// A string member of a JSON object; absent when missing, not a string or empty.
std::optional<std::string> json_string(const nlohmann::json& object, std::string_view key);

// The credentials of a metadata-style answer: AccessKeyId, SecretAccessKey, Token (or
// SessionToken) and Expiration. `source` names the answer in error texts.
std::expected<Credentials, CredentialsError> credentials_from_json(const nlohmann::json& object,
                                                                   std::string_view token_key,
                                                                   std::string_view source,
                                                                   std::string provider_name);

}  // namespace ombrel::aws::detail
