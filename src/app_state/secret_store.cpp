#include "app_state/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace ombrel::app_state {
namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {
      "com.droviksoftware.ombrel.Connection",
      SECRET_SCHEMA_NONE,
      {
          {"endpoint_url", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"region", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"access_key_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown Secret Service failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::expected<void, std::string> store_connection_secret(const StoredSecretKey& key, const std::string& secret) {
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Ombrel connection secret",
                                               secret.c_str(), nullptr, &error, "endpoint_url",
                                               key.endpoint_url.c_str(), "region", key.region.c_str(),
                                               "access_key_id", key.access_key_id.c_str(), nullptr);
  if (!stored || error != nullptr) return std::unexpected(take_error(error));
  return {};
}

std::expected<std::optional<std::string>, std::string> lookup_connection_secret(const StoredSecretKey& key) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "endpoint_url", key.endpoint_url.c_str(),
                                             "region", key.region.c_str(), "access_key_id",
                                             key.access_key_id.c_str(), nullptr);
  if (error != nullptr) {
    if (found != nullptr) secret_password_free(found);
    return std::unexpected(take_error(error));
  }
  if (found == nullptr) return std::optional<std::string>();
  std::optional<std::string> value(found);
  secret_password_free(found);
  return value;
}

std::expected<void, std::string> clear_connection_secrets() {
  GError* error = nullptr;
  // Matches every item of the schema: no attribute given.
  secret_password_clear_sync(schema(), nullptr, &error, nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  return {};
}

}  // namespace ombrel::app_state
