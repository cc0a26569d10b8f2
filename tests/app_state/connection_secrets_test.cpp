// Saves whose keyring refuses deletions while the message cache is on a full disk, run on the shared
// state under with_keyring.sh: the record of the folder's items is no part of the cache, so the
// next start runs the secret the last save stored.
#include "app_state/app_state.hpp"
#include "app_state/connection_secrets.hpp"
#include "app_state/secret_store.hpp"
#include "app_state/started_state.hpp"

#include "empty_keyring.hpp"
#include "testing/full_disk.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#define SECRET_API_SUBJECT_TO_CHANGE
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace app_state = ombrel::app_state;
namespace records = ombrel::records;
namespace fs = std::filesystem;
using ombrel::testing::run_to_end;
using ombrel::testing::TempDir;

namespace {

// While set, the keyring refuses every deletion of an item (one that asks the user to confirm it,
// and is told no).
std::atomic<bool> refuse_deletions{false};

}  // namespace

// This program's own deletion by path stands in for libsecret's, which Ombrel's deletions call.
extern "C" gboolean secret_service_delete_item_dbus_path_sync(SecretService* service, const gchar* item_path,
                                                              GCancellable* cancellable, GError** error) {
  using Deletion = gboolean (*)(SecretService*, const gchar*, GCancellable*, GError**);
  static const auto real = reinterpret_cast<Deletion>(dlsym(RTLD_NEXT, "secret_service_delete_item_dbus_path_sync"));
  if (refuse_deletions) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "The user declined the deletion");
    return FALSE;
  }
  return real(service, item_path, cancellable, error);
}

namespace {

// Each case leaves the keyring as it found it.
class ConnectionSecrets : public ombrel::testing::EmptyKeyring {};

records::AwsConfig connection(const std::string& key, const std::string& secret) {
  return records::AwsConfig{records::AwsConfig::AwsCompatible{"http://127.0.0.1:4566", "us-east-1", key, secret,
                                                              records::AwsCompatiblePreset::LocalStack}};
}

app_state::AppStatePtr start(ombrel::support::Runtime& runtime, const fs::path& dir) {
  auto state = ombrel::testing::start_state(runtime, dir);
  EXPECT_TRUE(state) << (state ? "" : state.error().display_text());
  return state ? *state : nullptr;
}

std::optional<std::string> secret_of(const app_state::AppState& state) {
  const auto current = state.connection->current_aws_config();
  if (!current || current->aws_compatible() == nullptr) return std::nullopt;
  return current->aws_compatible()->secret_access_key;
}

}  // namespace

// The saved connection saved again with a new secret, or another saved in its place, while the store
// is on a full disk and the keyring refuses to delete the former items: the next start runs with the
// last secret saved.
TEST_F(ConnectionSecrets, SavesOnAFullCacheDiskWhileTheFormerItemsStayLeaveTheLastSecretToTheNextStart) {
  struct Save {
    std::string key;
    std::string secret;
  };
  struct Case {
    std::string name;
    std::vector<Save> saves;
  };
  const Case cases[] = {
      {"the same connection", {{"saved-key", "second-secret"}}},
      {"another connection", {{"other-key", "second-secret"}}},
      {"the same connection after another", {{"other-key", "other-secret"}, {"saved-key", "second-secret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ombrel::support::Runtime runtime(2);
    {
      auto state = start(runtime, dir.path());
      ASSERT_TRUE(state);
      auto first = run_to_end(runtime, app_state::save_connection(*state, connection("saved-key", "first-secret")));
      ASSERT_TRUE(first && !first->secret_not_stored && !first->secrets_not_deleted);
      std::expected<app_state::SavedPreferences, records::AppError> last;
      {
        refuse_deletions = true;
        ombrel::testing::FullDisk full;
        for (const auto& save : c.saves) {
          last = run_to_end(runtime, app_state::save_connection(*state, connection(save.key, save.secret)));
        }
        refuse_deletions = false;
      }
      ASSERT_TRUE(last) << last.error().display_text();
      EXPECT_TRUE(last->secrets_not_deleted);
      EXPECT_EQ(secret_of(*state), c.saves.back().secret) << "the choice is in use";
    }
    auto next = start(runtime, dir.path());
    ASSERT_TRUE(next);
    EXPECT_EQ(secret_of(*next), c.saves.back().secret);
    next.reset();
    ASSERT_TRUE(app_state::clear_connection_secrets());
  }
}
