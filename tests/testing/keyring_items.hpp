#pragma once
// Keyring items as Ombrel's earlier versions stored them, for tests of the takeover: an older
// version's item carries the connection's attributes alone; an earlier one's names its data folder's
// path and a save too.
#include "app_state/secret_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ombrel::testing {

inline void store_earlier_item(const app_state::StoredSecretKey& key, const std::string& secret,
                               const std::optional<std::string>& data_folder = std::nullopt,
                               const std::optional<std::string>& save = std::nullopt) {
  static const SecretSchema earlier = {"com.droviksoftware.ombrel.Connection",
                                       SECRET_SCHEMA_NONE,
                                       {{"endpoint_url", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"region", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"access_key_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"data_folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"save", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("endpoint_url"), const_cast<char*>(key.endpoint_url.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("region"), const_cast<char*>(key.region.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("access_key_id"), const_cast<char*>(key.access_key_id.c_str()));
  if (data_folder) g_hash_table_insert(attributes, const_cast<char*>("data_folder"), const_cast<char*>(data_folder->c_str()));
  if (save) g_hash_table_insert(attributes, const_cast<char*>("save"), const_cast<char*>(save->c_str()));
  GError* error = nullptr;
  SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
  const gboolean stored = secret_service_store_sync(nullptr, &earlier, attributes, SECRET_COLLECTION_DEFAULT,
                                                    "Ombrel connection secret", value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  const std::string failure = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  ASSERT_TRUE(stored) << failure;
}

// How many of Ombrel's items hold the connection's secret.
inline std::size_t items_of(const app_state::StoredSecretKey& key) {
  auto items = app_state::find_connection_items(key);
  EXPECT_TRUE(items) << (items ? "" : items.error().reason);
  return items ? items->size() : 0;
}

// The login collection of the private keyring (with_keyring.sh) locked, as a desktop locks it: the
// keyring then fails the unlock prompt of a search at once, as when no one answers it (the bus runs
// without a display), which a program takes as a dismissed prompt. Unlocked again by starting its
// daemon anew with the password.
inline void lock_keyring() {
  ASSERT_EQ(
      std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                  "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                  ">/dev/null"),
      0);
}
inline void unlock_keyring() {
  ASSERT_EQ(std::system("printf %s test-password | gnome-keyring-daemon --replace --unlock --components=secrets "
                        ">/dev/null 2>&1"),
            0);
  // This process's own calls reach the daemon started anew, not the one it replaced.
  secret_service_disconnect();
}

}  // namespace ombrel::testing
