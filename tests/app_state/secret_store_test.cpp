// Runs inside a private D-Bus session with its own gnome-keyring (see with_keyring.sh); it never
// reaches the user's keyring. The cases named *SilentSecretService* run on a private bus without a
// keyring (with_keyring.sh --no-keyring), where they put a Secret Service that never answers.
#include "app_state/secret_store.hpp"

#include "testing/silent_secret_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace app_state = ombrel::app_state;

TEST(SecretStore, RunsInAPrivateKeyring) {
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_KEYRING"), nullptr) << "run through with_keyring.sh";
}

TEST(SecretStore, EachSaveStoresAnItemOfItsOwnAndLooksUpTheRecordedOne) {
  app_state::StoredSecretKey a{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey b{"http://127.0.0.1:4566", "eu-west-1", "AKIAEXAMPLE1"};
  const std::string folder = "/data/one";
  ASSERT_TRUE(app_state::clear_connection_secrets());
  auto none = app_state::lookup_connection_secret(a, folder, std::nullopt);
  ASSERT_TRUE(none) << none.error().reason;
  EXPECT_FALSE(*none);

  auto stored = app_state::store_connection_secret(a, "first-secret", {folder, "save-1"});
  ASSERT_TRUE(stored) << stored.error().reason;
  ASSERT_TRUE(app_state::store_connection_secret(a, "second-secret", {folder, "save-2"}));
  ASSERT_TRUE(app_state::store_connection_secret(b, "other-region", {folder, "save-3"}));
  // The second store of one connection replaced nothing: the recorded item is the one taken.
  for (const auto& [recorded, secret] : {std::pair{"save-1", "first-secret"}, std::pair{"save-2", "second-secret"}}) {
    auto found = app_state::lookup_connection_secret(a, folder, std::string(recorded)).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->secret, secret);
    EXPECT_EQ(found->save, recorded);
    EXPECT_TRUE(found->certain);
  }
  auto unrecorded = app_state::lookup_connection_secret(a, folder, std::nullopt).value();
  ASSERT_TRUE(unrecorded);
  EXPECT_FALSE(unrecorded->certain) << "two items of one connection, none recorded";
  EXPECT_EQ(app_state::lookup_connection_secret(b, folder, std::nullopt).value()->secret, "other-region");
  EXPECT_EQ(app_state::lookup_connection_secret(b, "/data/two", std::nullopt).value(), std::nullopt)
      << "another data folder's item is not its own";

  // The undoing of one save deletes its item alone.
  ASSERT_TRUE(app_state::delete_secret_item({folder, "save-2"}));
  EXPECT_EQ(app_state::lookup_connection_secret(a, folder, std::nullopt).value()->secret, "first-secret");

  ASSERT_TRUE(app_state::clear_connection_secrets());
  EXPECT_FALSE(app_state::lookup_connection_secret(a).value());
  EXPECT_FALSE(app_state::lookup_connection_secret(b).value());
}

TEST(SecretStore, ADeletionTakesItsOwnFoldersItemsButTheKeptOne) {
  app_state::StoredSecretKey kept{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey other{"http://127.0.0.1:4566", "eu-west-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey elsewhere{"http://127.0.0.1:4566", "eu-west-2", "AKIAEXAMPLE1"};
  ASSERT_TRUE(app_state::store_connection_secret(kept, "kept-secret", {"/data/one", "kept"}));
  ASSERT_TRUE(app_state::store_connection_secret(other, "other-secret", {"/data/one", "other"}));
  ASSERT_TRUE(app_state::store_connection_secret(elsewhere, "elsewhere-secret", {"/data/two", "elsewhere"}));
  auto cleared = app_state::clear_connection_secrets({"/data/one", "kept", std::nullopt, std::nullopt});
  ASSERT_TRUE(cleared) << cleared.error().reason;
  EXPECT_EQ(app_state::lookup_connection_secret(kept).value(), std::optional<std::string>("kept-secret"));
  EXPECT_FALSE(app_state::lookup_connection_secret(other).value());
  EXPECT_EQ(app_state::lookup_connection_secret(elsewhere).value(), std::optional<std::string>("elsewhere-secret"))
      << "another data folder's item stays";
  ASSERT_TRUE(app_state::clear_connection_secrets({"/data/one", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(app_state::lookup_connection_secret(kept).value());
  EXPECT_EQ(app_state::lookup_connection_secret(elsewhere).value(), std::optional<std::string>("elsewhere-secret"));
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
      {"store", [&] { return app_state::store_connection_secret(key, "secret", {"/data", "save"}).has_value(); }},
      {"clear", [] { return app_state::clear_connection_secrets().has_value(); }},
      {"clear but one",
       [&] { return app_state::clear_connection_secrets({"/data", "save", std::nullopt, std::nullopt}).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.succeeds());
  }
}
