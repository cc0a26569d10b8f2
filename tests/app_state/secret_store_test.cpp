// Runs inside a private D-Bus session with its own gnome-keyring (see with_keyring.sh); it never
// reaches the user's keyring. The cases named *SilentSecretService* run on a private bus without a
// keyring (with_keyring.sh --no-keyring), where they put a Secret Service that never answers.
#include "app_state/secret_store.hpp"

#include "empty_keyring.hpp"
#include "testing/keyring_daemon.hpp"
#include "testing/keyring_items.hpp"
#include "testing/silent_secret_service.hpp"

#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace app_state = ombrel::app_state;

// Each case leaves the keyring as it found it.
class SecretStore : public ombrel::testing::EmptyKeyring {};

TEST_F(SecretStore, RunsInAPrivateKeyring) {
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_KEYRING"), nullptr) << "run through with_keyring.sh";
}

TEST_F(SecretStore, EachSaveStoresAnItemOfItsOwnUnderItsName) {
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

TEST_F(SecretStore, ADeletionTakesTheNamedItemsAndTheOlderItemsOfItsConnectionsAlone) {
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

// The keyring daemon restarted while Ombrel runs: the session opened with the first daemon is gone
// with it, and the service's name has a new owner; stores, lookups and deletions go on all the same.
TEST_F(SecretStore, AKeyringRestartedWhileOmbrelRunsIsReachedAgain) {
  const app_state::StoredSecretKey key{"http://127.0.0.1:4566", "us-east-1", "AKIARESTART"};
  ASSERT_TRUE(app_state::store_connection_secret(key, "before-restart", "before"));
  ASSERT_EQ(ombrel::testing::restart_keyring_daemon(), "");
  auto stored = app_state::store_connection_secret(key, "after-restart", "after");
  EXPECT_TRUE(stored) << stored.error().reason;
  auto found = app_state::find_connection_items(key);
  ASSERT_TRUE(found) << found.error().reason;
  std::map<std::string, std::string> secrets;
  for (const auto& item : *found) secrets[item.save.value_or("")] = item.secret.value_or("");
  EXPECT_EQ(secrets, (std::map<std::string, std::string>{{"after", "after-restart"}, {"before", "before-restart"}}))
      << "the items stored before the restart are there still";

  ASSERT_EQ(ombrel::testing::restart_keyring_daemon(), "");
  auto cleared = app_state::clear_connection_secrets({{"before", "after"}, {}});
  EXPECT_TRUE(cleared) << cleared.error().reason;
  ASSERT_EQ(ombrel::testing::restart_keyring_daemon(), "");
  auto none = app_state::lookup_connection_secret(key);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
}

// The keyring daemon stopped (it holds its name and answers nothing), then killed and replaced by
// another: the store given up on and the silence it left end with the daemon that was asked, and the
// first store after the new daemon answers is made.
TEST_F(SecretStore, AStoppedKeyringReplacedByAnotherIsReachedAtOnce) {
  const app_state::StoredSecretKey key{"http://127.0.0.1:4566", "us-east-1", "AKIASTOPPED"};
  ASSERT_TRUE(app_state::store_connection_secret(key, "before-stop", "before"));
  ASSERT_EQ(ombrel::testing::restart_keyring_daemon("--stop"), "");
  auto given_up = app_state::store_connection_secret(key, "while-stopped", "stopped");
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().unanswered) << given_up.error().reason;
  auto at_once = app_state::store_connection_secret(key, "while-stopped", "stopped-again");
  ASSERT_FALSE(at_once);
  EXPECT_FALSE(at_once.error().unanswered) << at_once.error().reason;
  ASSERT_EQ(ombrel::testing::restart_keyring_daemon("--kill"), "");
  auto stored = app_state::store_connection_secret(key, "after-kill", "after");
  EXPECT_TRUE(stored) << stored.error().reason;
  auto cleared = app_state::clear_connection_secrets({{"before", "stopped", "after"}, {}});
  EXPECT_TRUE(cleared) << cleared.error().reason;
  ASSERT_TRUE(app_state::clear_connection_secrets());
}

// Every call to a Secret Service that never answers gives up and fails, rather than waiting for it,
// until the service is seen to answer.
TEST_F(SecretStore, SilentSecretServiceCallsGiveUp) {
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_BUS"), nullptr) << "run through with_keyring.sh --no-keyring";
  app_state::StoredSecretKey key{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  struct Case {
    std::string name;
    std::function<std::string()> failure;  // empty when the call succeeds
  };
  const Case cases[] = {
      {"clear the named ones",
       [&] {
         auto cleared = app_state::clear_connection_secrets({{"save"}, {key}});
         return cleared ? "" : cleared.error().reason;
       }},
      {"clear",
       [] {
         auto cleared = app_state::clear_connection_secrets();
         return cleared ? "" : cleared.error().reason;
       }},
      {"store",
       [&] {
         auto stored = app_state::store_connection_secret(key, "secret", "save");
         return stored ? "" : stored.error().reason;
       }},
      {"lookup",
       [&] {
         auto found = app_state::lookup_connection_secret(key);
         return found ? "" : found.error();
       }},
  };
  {
    ombrel::testing::SilentSecretService silent;
    ASSERT_EQ(silent.failure(), "");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_NE(c.failure(), "");
    }
  }
  // Another service takes the name, which answers (with a refusal): it is asked again once it has
  // been seen to answer.
  ombrel::testing::SilentSecretService refusing("refused by the test");
  ASSERT_EQ(refusing.failure(), "");
  bool asked = false;
  for (int i = 0; i < 200 && !asked; ++i) {
    asked = cases[0].failure().find("refused by the test") != std::string::npos;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(asked);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.failure().find("refused by the test"), std::string::npos);
  }
}
