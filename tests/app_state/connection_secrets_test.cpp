// Saves whose keyring refuses deletions while the message cache is on a full disk, run on the shared
// state under with_keyring.sh: the record of the folder's items is no part of the cache, so the
// next start runs the secret the last save stored. And the keyring's work waiting at an unlock
// prompt (*KeyringPrompt*, on a private bus with a locked keyring of the test's own).
#include "app_state/app_state.hpp"
#include "app_state/connection_secrets.hpp"
#include "app_state/secret_store.hpp"
#include "app_state/started_state.hpp"

#include "empty_keyring.hpp"
#include "testing/full_disk.hpp"
#include "testing/locked_secret_service.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#define SECRET_API_SUBJECT_TO_CHANGE
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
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

namespace {

// The work of one case, begun on the runtime.
using Begun = std::future<void>;

}  // namespace

// On a private bus whose Secret Service keeps its keyring locked behind an unlock prompt that the
// person answers seconds later (ctest: SecretStore.KeyringPrompt). The start's load, the start's
// settle, a save and a purge each wait at such a prompt in turn, on a runtime of one thread: what
// waits for the person holds no thread of the runtime, so another command (a read of the store, a
// timer) answers before the person does.
TEST(KeyringPrompt, AStartSaveOrPurgeAtAnUnlockPromptHoldsNoThreadOfTheRuntime) {
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_BUS"), nullptr) << "run through with_keyring.sh --no-keyring";
  using Locked = ombrel::testing::LockedSecretService;
  Locked keyring(Locked::Answer::unlock, std::chrono::milliseconds(0));
  ASSERT_EQ(keyring.failure(), "");
  constexpr auto kPersonAnswersAfter = std::chrono::seconds(10);
  // Whatever holds its one thread holds the whole runtime.
  ombrel::support::Runtime runtime(1);

  enum class Step { load, settle, save, purge };
  struct Case {
    const char* name;
    Step step;
  };
  const Case cases[] = {
      {"the start's load of the saved connection's secret", Step::load},
      {"the start's settle, taking over a folder an earlier version wrote", Step::settle},
      {"a save of another connection", Step::save},
      {"a purge", Step::purge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    app_state::AppStatePtr state = start(runtime, dir.path());
    ASSERT_TRUE(state);
    // A saved connection whose secret the keyring holds (an unlock the person answers at once).
    auto saved = run_to_end(runtime, app_state::save_connection(*state, connection("saved-key", "saved-secret")));
    ASSERT_TRUE(saved && !saved->secret_not_stored) << (saved ? saved->secret_not_stored->reason : "");
    if (c.step == Step::load || c.step == Step::settle) state.reset();
    if (c.step == Step::settle) {
      // A saved profile and no record: the settle searches every item of Ombrel's to take the
      // folder over, and the load asks the keyring nothing.
      fs::remove(dir / "keyring-items.json");
      std::ofstream(dir / "preferences.json")
          << records::preferences_file_text({records::AwsConfig::profile("dev", "eu-west-1"), "dev"});
    }

    const int prompts = keyring.prompts_shown();
    keyring.lock(std::chrono::duration_cast<std::chrono::milliseconds>(kPersonAnswersAfter));
    auto work = [&]() -> ombrel::support::awaitable<void> {
      switch (c.step) {
        case Step::load:
        case Step::settle: {
          auto created = co_await app_state::AppState::create(runtime.executor(), dir.path());
          EXPECT_TRUE(created);
          // The settle holds the connection change until it ends.
          if (created) {
            auto settled = co_await (*created)->connection_change.lock();
          }
          break;
        }
        case Step::save: {
          auto resaved = co_await app_state::save_connection(*state, connection("other-key", "other-secret"));
          EXPECT_TRUE(resaved && !resaved->secret_not_stored);
          break;
        }
        case Step::purge: {
          const auto one_at_a_time = co_await state->connection_change.lock();
          auto forgotten = co_await app_state::forget_connection_and_secrets(*state, one_at_a_time);
          EXPECT_TRUE(forgotten);
          break;
        }
      }
    };
    Begun under_way = boost::asio::co_spawn(runtime.executor(), work(), boost::asio::use_future);
    ASSERT_TRUE(keyring.wait_for_a_prompt(std::chrono::seconds(30), prompts + 1));

    auto another = [&]() -> ombrel::support::awaitable<void> {
      const bool slept = co_await ombrel::support::sleep_for(std::chrono::milliseconds(1), {});
      EXPECT_TRUE(slept);
      if (state) {
        auto stats = co_await state->database->get_cache_stats("no-such-queue");
        EXPECT_TRUE(stats);
      }
    };
    Begun answered = boost::asio::co_spawn(runtime.executor(), another(), boost::asio::use_future);
    EXPECT_EQ(answered.wait_for(kPersonAnswersAfter / 2), std::future_status::ready)
        << "another command waits for the person at the prompt";
    EXPECT_EQ(under_way.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the person has not answered yet";
    under_way.get();
    answered.get();
    EXPECT_EQ(keyring.prompts_withdrawn(), 0);
  }
}
