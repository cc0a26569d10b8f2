#pragma once
// The settings of S3-held payloads, kept in app_settings under five keys: whether payloads are
// retrieved automatically while messages are received, up to which size, and the property names of
// the user's own message formats that name a bucket, a key or a whole S3 location.
#include "database/database.hpp"
#include "records/app_error.hpp"
#include "records/messages.hpp"
#include "support/async.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::external_payload_retrieval {

using records::AppError;
using records::PayloadRetrievalSettings;
using records::SetPayloadRetrievalSettingsRequest;

inline constexpr std::string_view kLogTarget = "ombrel_lib::external_payload_retrieval";

// No payload larger than this is read from S3, by hand or automatically.
inline constexpr std::int64_t kManualRetrievalCap = 10'485'760;
inline constexpr std::int64_t kDefaultAutoRetrieveMaxBytes = 262'144;

namespace setting_key {
inline const std::string kAutoRetrieveEnabled = "s3_auto_retrieve_enabled";
inline const std::string kAutoRetrieveMaxBytes = "s3_auto_retrieve_max_bytes";
inline const std::string kBucketPropertyNames = "s3_bucket_property_names";
inline const std::string kKeyPropertyNames = "s3_key_property_names";
inline const std::string kPathPropertyNames = "s3_path_property_names";
}  // namespace setting_key

// Auto-retrieve off, 262144 bytes, no configured names.
PayloadRetrievalSettings default_payload_settings();

// The refusal of an auto-retrieve threshold outside 1 to kManualRetrievalCap, or none.
std::optional<AppError> threshold_error(std::int64_t max_bytes);

// The names trimmed (Unicode white space), in their order; a blank or repeated name is refused.
std::expected<std::vector<std::string>, AppError> validate_property_names(const std::vector<std::string>& names);

// The record unchanged when its threshold is in range; otherwise a warning and the defaults.
PayloadRetrievalSettings validate_payload_settings(PayloadRetrievalSettings settings);

// The five settings as stored (absent keys and unreadable values as their defaults), unchecked.
support::awaitable<std::expected<PayloadRetrievalSettings, AppError>> read_payload_settings(
    database::Database& database);

// Checks the request (threshold, then the three lists) and writes the five keys one by one; keys
// written before a failed write stay written. Nothing is written when a check fails.
support::awaitable<std::expected<void, AppError>> store_payload_settings(
    database::Database& database, const SetPayloadRetrievalSettingsRequest& request);

// The settings a fetch or a live-tail cycle runs with: as stored and checked, or the defaults (with a
// warning) when they cannot be read or the threshold is out of range. Never fails.
support::awaitable<PayloadRetrievalSettings> load_payload_settings(database::Database& database);

}  // namespace ombrel::external_payload_retrieval
