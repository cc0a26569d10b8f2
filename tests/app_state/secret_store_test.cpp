// Runs inside a private D-Bus session with its own gnome-keyring (see with_keyring.sh); it never
// reaches the user's keyring. The cases named *SilentSecretService* run on a private bus without a
// keyring (with_keyring.sh --no-keyring), where they put a Secret Service that never answers.
#include "app_state/secret_store.hpp"

#include "testing/keyring_items.hpp"
#include "testing/silent_secret_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace app_state = ombrel::app_state;

TEST(SecretStore, RunsInAPrivateKeyring) {
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_KEYRING"), nullptr) << "run through with_keyring.sh";
}

TEST(SecretStore, EachSaveStoresAnItemOfItsOwnUnderItsName) {
  app_state::StoredSecretKey a{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey b{"http://127.0.0.1:4566", "eu-west-1", "AKIAEXAMPLE1"};
  ASSERT_TRUE(app_state::clear_connection_secrets());
  auto none = app_state::find_connection_items(a);
  ASSERT_TRUE(none) << none.error().reason;
  EXPECT_TRUE(none->empty());

  auto stored = app_state::store_connection_secret(a, "first-secret", "save-1");
  ASSERT_TRUE(stored) << stored.error().reason;
  ASSERT_TRUE(app_state::store_connection_secret(a, "second-secret", "save-2"));
  ASSERT_TRUE(app_state::store_connection_secret(b, "other-region", "save-3"));
  // The second store of one connection replaced nothing; no item names a path.
  auto found = app_state::find_connection_items(a).value();
  ASSERT_EQ(found.size(), 2u);
  for (const auto& item : found) {
    EXPECT_EQ(item.secret, item.save == "save-1" ? "first-secret" : "second-secret");
    EXPECT_EQ(item.data_folder, std::nullopt);
  }
  EXPECT_EQ(app_state::find_connection_items(std::nullopt).value().size(), 3u);
  ASSERT_TRUE(app_state::clear_connection_secrets());
  EXPECT_FALSE(app_state::lookup_connection_secret(a).value());
  EXPECT_FALSE(app_state::lookup_connection_secret(b).value());
}

TEST(SecretStore, ADeletionTakesTheNamedItemsAndTheOlderItemsOfItsConnectionsAlone) {
  app_state::StoredSecretKey kept{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey named{"http://127.0.0.1:4566", "eu-west-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey older{"http://127.0.0.1:4566", "eu-west-2", "AKIAEXAMPLE1"};
  ASSERT_TRUE(app_state::store_connection_secret(kept, "kept-secret", "kept"));
  ASSERT_TRUE(app_state::store_connection_secret(named, "named-secret", "named"));
  // First: a store replaces the items whose attributes include all of its own.
  ASSERT_NO_FATAL_FAILURE(ombrel::testing::store_earlier_item(older, "older-secret"));
  ASSERT_TRUE(app_state::store_connection_secret(older, "newer-secret", "newer"));
  auto cleared = app_state::clear_connection_secrets({{"named", "never-stored"}, {older}});
  ASSERT_TRUE(cleared) << cleared.error().reason;
  EXPECT_EQ(app_state::lookup_connection_secret(kept).value(), std::optional<std::string>("kept-secret"));
  EXPECT_FALSE(app_state::lookup_connection_secret(named).value());
  EXPECT_EQ(app_state::lookup_connection_secret(older).value(), std::optional<std::string>("newer-secret"))
      << "a named item of the older item's connection stays";
  ASSERT_TRUE(app_state::clear_connection_secrets({{}, {}})) << "nothing named, nothing asked";
  ASSERT_TRUE(app_state::clear_connection_secrets());
}

// Every call to a Secret Service that never answers gives up and fails, rather than waiting for it.
TEST(SecretStore, SilentSecretServiceCallsGiveUp) {
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_BUS"), nullptr) << "run through with_keyring.sh --no-keyring";
  ombrel::testing::SilentSecretService silent;
  ASSERT_EQ(silent.failure(), "");
  app_state::StoredSecretKey key{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  struct Case {
    std::string name;
    std::function<bool()> succeeds;
  };
  const Case cases[] = {
      {"lookup", [&] { return app_state::lookup_connection_secret(key).has_value(); }},
      {"store", [&] { return app_state::store_connection_secret(key, "secret", "save").has_value(); }},
      {"clear", [] { return app_state::clear_connection_secrets().has_value(); }},
      {"clear the named ones", [&] { return app_state::clear_connection_secrets({{"save"}, {key}}).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.succeeds());
  }
}
