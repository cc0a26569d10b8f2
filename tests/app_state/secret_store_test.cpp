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

TEST(SecretStore, StoresLooksUpReplacesAndClears) {
  app_state::StoredSecretKey a{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey b{"http://127.0.0.1:4566", "eu-west-1", "AKIAEXAMPLE1"};
  ASSERT_TRUE(app_state::clear_connection_secrets());
  auto none = app_state::lookup_connection_secret(a);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto stored = app_state::store_connection_secret(a, "first-secret");
  ASSERT_TRUE(stored) << stored.error().reason;
  ASSERT_TRUE(app_state::store_connection_secret(a, "second-secret"));
  ASSERT_TRUE(app_state::store_connection_secret(b, "other-region"));
  EXPECT_EQ(app_state::lookup_connection_secret(a).value(), std::optional<std::string>("second-secret"));
  EXPECT_EQ(app_state::lookup_connection_secret(b).value(), std::optional<std::string>("other-region"));

  ASSERT_TRUE(app_state::clear_connection_secrets());
  EXPECT_FALSE(app_state::lookup_connection_secret(a).value());
  EXPECT_FALSE(app_state::lookup_connection_secret(b).value());
}

TEST(SecretStore, KeepsTheNamedSecretWhenClearing) {
  app_state::StoredSecretKey kept{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey other{"http://127.0.0.1:4566", "eu-west-1", "AKIAEXAMPLE1"};
  ASSERT_TRUE(app_state::store_connection_secret(kept, "kept-secret"));
  ASSERT_TRUE(app_state::store_connection_secret(other, "other-secret"));
  auto cleared = app_state::clear_connection_secrets(kept);
  ASSERT_TRUE(cleared) << cleared.error().reason;
  EXPECT_EQ(app_state::lookup_connection_secret(kept).value(), std::optional<std::string>("kept-secret"));
  EXPECT_FALSE(app_state::lookup_connection_secret(other).value());
  ASSERT_TRUE(app_state::clear_connection_secrets());
  EXPECT_FALSE(app_state::lookup_connection_secret(kept).value());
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
      {"store", [&] { return app_state::store_connection_secret(key, "secret").has_value(); }},
      {"clear", [] { return app_state::clear_connection_secrets().has_value(); }},
      {"clear but one", [&] { return app_state::clear_connection_secrets(key).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.succeeds());
  }
}
