/*
 * Reads, checks and stores the settings that govern how S3-held payloads are retrieved. On the way
 * in, a request passes the threshold check and three list checks before its first write, so a
 * refused request leaves the stored values alone. On the way out, the stored values are read one
 * after another and the threshold is checked again; a failed read or a bad threshold ends in a
 * warning and the defaults, so the loading caller gets no error to handle. Property names are
 * checked only when stored, not when loaded.
 */
#include "external_payload_retrieval/settings.hpp"

#include "support/log.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ombrel::external_payload_retrieval {

PayloadRetrievalSettings default_payload_settings() {
  PayloadRetrievalSettings settings;
  settings.s3_auto_retrieve_enabled = false;
  settings.s3_auto_retrieve_max_bytes = kDefaultAutoRetrieveMaxBytes;
  return settings;
}

// Both bounds are inclusive: 1 and 10485760 pass, while 0 and 10485761 are refused.
std::optional<AppError> threshold_error(std::int64_t max_bytes) {
  if (max_bytes < 1) return AppError::configuration("Auto-retrieve threshold must be greater than zero bytes");
  if (max_bytes > kManualRetrievalCap) {
    return AppError::configuration(
        fmt::format("Auto-retrieve threshold cannot exceed manual retrieval cap of {} bytes", kManualRetrievalCap));
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, AppError> validate_property_names(const std::vector<std::string>& names) {
  std::vector<std::string> cleaned;
  cleaned.reserve(names.size());
  for (const auto& name : names) {
    std::string trimmed(support::trim_white_space(name));
    if (trimmed.empty()) return std::unexpected(AppError::configuration("S3 payload property names cannot be empty"));
    // Compared after trimming and by exact bytes: "bucket" and " bucket " count as a repeat, while
    // "Bucket" and "bucket" may stand together.
    if (std::find(cleaned.begin(), cleaned.end(), trimmed) != cleaned.end()) {
      return std::unexpected(AppError::configuration("Duplicate S3 payload property name: " + trimmed));
    }
    cleaned.push_back(std::move(trimmed));
  }
  return cleaned;
}

// A bad threshold discards the whole record, not just the number: the configured property names go
// too, and automatic retrieval is off for that caller.
PayloadRetrievalSettings validate_payload_settings(PayloadRetrievalSettings settings) {
  auto error = threshold_error(settings.s3_auto_retrieve_max_bytes);
  if (!error) return settings;
  support::log::warn(kLogTarget, "Invalid payload retrieval settings {}; using safe defaults", error->display_text());
  return default_payload_settings();
}

support::awaitable<std::expected<PayloadRetrievalSettings, AppError>> read_payload_settings(
    database::Database& database) {
  PayloadRetrievalSettings settings;
  OMBREL_CO_TRY(const std::int64_t enabled,
                co_await database.get_integer_setting(setting_key::kAutoRetrieveEnabled, 0));
  // Any non-zero integer counts as on, though storing writes only 1 or 0.
  settings.s3_auto_retrieve_enabled = enabled != 0;
  OMBREL_CO_TRY(
      settings.s3_auto_retrieve_max_bytes,
      co_await database.get_integer_setting(setting_key::kAutoRetrieveMaxBytes, kDefaultAutoRetrieveMaxBytes));
  const std::vector<std::string> none;
  OMBREL_CO_TRY(settings.s3_bucket_property_names,
                co_await database.get_string_list_setting(setting_key::kBucketPropertyNames, none));
  OMBREL_CO_TRY(settings.s3_key_property_names,
                co_await database.get_string_list_setting(setting_key::kKeyPropertyNames, none));
  OMBREL_CO_TRY(settings.s3_path_property_names,
                co_await database.get_string_list_setting(setting_key::kPathPropertyNames, none));
  co_return settings;
}

// Both parameters are references held across suspensions, so the caller must keep the database and
// the request alive until the awaited call ends.
support::awaitable<std::expected<void, AppError>> store_payload_settings(
    database::Database& database, const SetPayloadRetrievalSettingsRequest& request) {
  if (auto error = threshold_error(request.s3_auto_retrieve_max_bytes)) co_return std::unexpected(std::move(*error));
  OMBREL_CO_TRY(const auto bucket_names, validate_property_names(request.s3_bucket_property_names));
  OMBREL_CO_TRY(const auto key_names, validate_property_names(request.s3_key_property_names));
  OMBREL_CO_TRY(const auto path_names, validate_property_names(request.s3_path_property_names));

  // Writing starts only after all checks have passed, and the lists written below are the trimmed
  // copies, not the request's own.
  OMBREL_CO_TRY_VOID(co_await database.set_setting(setting_key::kAutoRetrieveEnabled,
                                                   request.s3_auto_retrieve_enabled ? 1 : 0));
  OMBREL_CO_TRY_VOID(
      co_await database.set_setting(setting_key::kAutoRetrieveMaxBytes, request.s3_auto_retrieve_max_bytes));
  OMBREL_CO_TRY_VOID(co_await database.set_string_list_setting(setting_key::kBucketPropertyNames, bucket_names));
  OMBREL_CO_TRY_VOID(co_await database.set_string_list_setting(setting_key::kKeyPropertyNames, key_names));
  OMBREL_CO_TRY_VOID(co_await database.set_string_list_setting(setting_key::kPathPropertyNames, path_names));
  co_return std::expected<void, AppError>();
}

support::awaitable<PayloadRetrievalSettings> load_payload_settings(database::Database& database) {
  auto read = co_await read_payload_settings(database);
  if (!read) {
    // The read fails in the store: the line carries the store's own text, not the command error's
    // display form around it.
    const auto* store_error = read.error().get_if<AppError::Database>();
    support::log::warn(kLogTarget, "Failed to load payload retrieval settings; using defaults: {}",
                       store_error ? store_error->message : read.error().display_text());
    // The default of 262144 bytes lies within the accepted range, so this check passes and adds no
    // second warning.
    co_return validate_payload_settings(default_payload_settings());
  }
  co_return validate_payload_settings(std::move(*read));
}

}  // namespace ombrel::external_payload_retrieval
