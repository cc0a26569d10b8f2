// Building the shared state on a data folder: cache.db created (never truncated), the database
// initialised, preferences read after the database, and the failures that stop start-up.
#include "app_state/app_state.hpp"
#include "app_state/started_state.hpp"

#include "testing/store_fixture.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"
#include "support/result.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <vector>

using ombrel::testing::read_file;

namespace fs = std::filesystem;
namespace app_state = ombrel::app_state;
namespace records = ombrel::records;
using ombrel::testing::TempDir;
using ombrel::testing::run_to_end;

namespace {

std::expected<app_state::AppStatePtr, records::AppError> create(ombrel::support::Runtime& runtime,
                                                                const fs::path& dir) {
  return ombrel::testing::start_state(runtime, dir);
}

}  // namespace

TEST(AppStateCreate, FirstStartCreatesTheDatabaseButNoPreferences) {
  ombrel::support::Runtime runtime(2);
  TempDir root;
  auto dir = root / "nested" / "ombrel";
  auto state = create(runtime, dir);
  ASSERT_TRUE(state.has_value()) << state.error().display_text();
  EXPECT_TRUE(fs::exists(dir / "cache.db"));
  EXPECT_GT(fs::file_size(dir / "cache.db"), 0u) << "initialised";
  EXPECT_FALSE(fs::exists(dir / "preferences.json"));
  auto& s = **state;
  EXPECT_EQ(s.connection->preferences_path(), dir / "preferences.json");
  EXPECT_FALSE(s.connection->current_aws_config().has_value());
  EXPECT_EQ(s.connection->credential_preferences(), records::CredentialPreferences{});
  EXPECT_EQ(s.held->status(), (records::HeldMessageStatus{0, 0}));
  EXPECT_FALSE(s.held->release_progress().has_value());
  EXPECT_TRUE(s.work->begin_shutdown()) << "not begun before";
  EXPECT_FALSE(s.work->hydration_token().is_cancelled());
}

TEST(AppStateCreate, TheDatabaseAndItsJournalAreTheUsersAlone) {
  // The usual umask, which leaves files readable by everyone unless they are created otherwise.
  const mode_t saved = ::umask(022);
  ombrel::support::Runtime runtime(2);
  TempDir dir;
  auto state = create(runtime, dir.path());
  ASSERT_TRUE(state.has_value()) << state.error().display_text();
  EXPECT_EQ(fs::status(dir / "cache.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The write-ahead log and its index exist while the store is open.
  auto job = [dir = dir.path()](ombrel::database::Connection& c) -> ombrel::database::DbResult<std::vector<int>> {
    OMBREL_TRY(c.execute("INSERT INTO app_settings (key, value) VALUES ('marker', 'x')"));
    std::vector<int> modes;
    for (const char* name : {"cache.db-wal", "cache.db-shm"}) {
      struct stat info {};
      modes.push_back(::stat((dir / name).c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1);
    }
    return modes;
  };
  auto op = (*state)->database->run_in_transaction(std::move(job));
  auto mode = run_to_end(runtime, std::move(op));
  ::umask(saved);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, (std::vector<int>{0600, 0600}));
}

TEST(AppStateCreate, AnExistingDatabaseIsOpenedNotReplaced) {
  ombrel::support::Runtime runtime(2);
  TempDir dir;
  {
    auto first = create(runtime, dir.path());
    ASSERT_TRUE(first.has_value());
    auto job = [](ombrel::database::Connection& c) {
      return c.execute("INSERT INTO app_settings (key, value) VALUES ('marker', 'kept')");
    };
    auto op = (*first)->database->run_in_transaction(std::move(job));
    ASSERT_TRUE(run_to_end(runtime, std::move(op)).has_value());
  }
  auto second = create(runtime, dir.path());
  ASSERT_TRUE(second.has_value());
  auto job = [](ombrel::database::Connection& c) {
    return c.fetch_optional("SELECT value FROM app_settings WHERE key = 'marker'");
  };
  auto op = (*second)->database->run_on_connection(std::move(job));
  auto row = run_to_end(runtime, std::move(op));
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->text("value").value(), "kept");
}

TEST(AppStateCreate, AnEmptyExistingFileIsInitialisedLikeANewOne) {
  ombrel::support::Runtime runtime(2);
  TempDir dir;
  std::ofstream(dir / "cache.db").close();
  ASSERT_TRUE(create(runtime, dir.path()).has_value());
  EXPECT_GT(fs::file_size(dir / "cache.db"), 0u);
}

TEST(AppStateCreate, ASavedAwsChoiceBecomesTheCurrentOne) {
  ombrel::support::Runtime runtime(2);
  TempDir dir;
  std::ofstream(dir / "preferences.json")
      << R"({"saved_config":{"target":"aws","credential_type":"Environment","region":"eu-central-1"},"last_used_profile":null})";
  auto state = create(runtime, dir.path());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->connection->current_aws_config(), std::optional(records::AwsConfig::environment("eu-central-1")));
}

TEST(AppStateCreate, FailuresStopBeforeThePreferencesAreRead) {
  ombrel::support::Runtime runtime(2);
  {
    TempDir root;
    std::ofstream(root / "taken").close();  // a file where the folder should be
    auto state = create(runtime, root / "taken");
    ASSERT_FALSE(state.has_value());
    const auto* internal = state.error().get_if<records::AppError::Internal>();
    ASSERT_NE(internal, nullptr) << state.error().display_text();
    EXPECT_TRUE(internal->message.starts_with("Failed to create database directory: ")) << internal->message;
  }
  {
    TempDir dir;
    std::ofstream(dir / "cache.db") << "this is not an SQLite database, just some text that is long enough";
    const std::string compact = R"({"saved_config":null,"last_used_profile":"dev"})";
    std::ofstream(dir / "preferences.json") << compact;
    auto state = create(runtime, dir.path());
    ASSERT_FALSE(state.has_value());
    EXPECT_TRUE(state.error().is<records::AppError::Database>()) << state.error().display_text();
    EXPECT_EQ(read_file(dir / "preferences.json"), compact) << "neither read nor rewritten";
  }
}

// A cache.db that is not Ombrel's own regular file stops start-up the way an unreadable one does
// (AppError::Database, preferences unread), and the file it is or names keeps every row: a link is
// never followed, and another program's database is never reset.
TEST(AppStateCreate, ACacheThatIsALinkOrAnotherProgramsDatabaseIsRefusedAndKept) {
  struct Case {
    const char* name;
    bool link;             // cache.db is a symbolic link to the database, else the database itself
    bool ombrel_database;  // the database is an Ombrel cache, else another program's
    const char* refusal;   // a part of the error's message
  };
  const Case cases[] = {
      {"a link to another program's database", true, false, "is not a regular file"},
      {"a link to an Ombrel cache elsewhere", true, true, "is not a regular file"},
      {"another program's database in place", false, false, "belongs to another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrel::support::Runtime runtime(2);
    TempDir root;
    const auto dir = root / "ombrel";
    const auto database = c.link ? root / "elsewhere" / "other.db" : dir / "cache.db";
    if (c.ombrel_database) {
      ASSERT_TRUE(create(runtime, database.parent_path()).has_value());
      fs::rename(database.parent_path() / "cache.db", database);
    }
    fs::create_directories(database.parent_path());
    fs::create_directories(dir);
    if (!c.ombrel_database) {
      ombrel::database::testing::exec_sql(database,
                                          "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT);"
                                          "INSERT INTO messages (body) VALUES ('hello'), ('world');");
    } else {
      ombrel::database::testing::exec_sql(database, "INSERT INTO app_settings (key, value) VALUES ('marker', 'kept');");
    }
    if (c.link) fs::create_symlink(database, dir / "cache.db");
    const auto schema = "SELECT type, name, sql FROM sqlite_master ORDER BY type, name";
    const auto schema_before = ombrel::database::testing::query_sql(database, schema);
    const std::string compact = R"({"saved_config":null,"last_used_profile":"dev"})";
    std::ofstream(dir / "preferences.json") << compact;

    auto state = create(runtime, dir);
    ASSERT_FALSE(state.has_value());
    const auto* refused = state.error().get_if<records::AppError::Database>();
    ASSERT_NE(refused, nullptr) << state.error().display_text();
    EXPECT_NE(refused->message.find(c.refusal), std::string::npos) << refused->message;
    EXPECT_EQ(read_file(dir / "preferences.json"), compact) << "neither read nor rewritten";
    EXPECT_EQ(fs::is_symlink(dir / "cache.db"), c.link);
    EXPECT_EQ(ombrel::database::testing::query_sql(database, schema), schema_before);
    if (!c.ombrel_database) {
      EXPECT_EQ(ombrel::database::testing::query_sql(database, "SELECT body FROM messages ORDER BY id"),
                (std::vector<std::vector<std::string>>{{"hello"}, {"world"}}));
    } else {
      EXPECT_EQ(ombrel::database::testing::scalar_sql(database, "SELECT value FROM app_settings WHERE key = 'marker'"),
                "kept");
    }
  }
}

// Making a choice current: the file gets what the saving rule allows, the state the whole choice,
// and both caches are emptied; a write that fails changes nothing.
TEST(ApplyAwsConfig, SavingRuleCachesAndAFailedWrite) {
  ombrel::support::Runtime runtime(2);
  TempDir dir;
  auto state = std::make_shared<app_state::AppState>(dir.path(), nullptr, runtime.executor());
  auto fill_caches = [](app_state::AppState& target, const records::AwsConfig& config) {
    auto generation = target.connection->generation();
    target.connection->sdk_config(config, generation);
    EXPECT_NE(target.connection->loaded_sdk_configs(), 0u);
    return generation;
  };

  const auto profile = records::AwsConfig::profile("dev", "eu-west-1");
  auto before = fill_caches(*state, profile);
  ASSERT_TRUE(state->connection->apply_aws_config(profile).has_value());
  EXPECT_EQ(state->connection->current_aws_config(), profile);
  EXPECT_EQ(state->connection->credential_preferences(), (records::CredentialPreferences{profile, "dev"}));
  EXPECT_EQ(
      read_file(state->connection->preferences_path()),
      "{\n  \"saved_config\": {\n    \"target\": \"aws\",\n    \"credential_type\": {\n      \"Profile\": \"dev\"\n"
      "    },\n    \"region\": \"eu-west-1\"\n  },\n  \"last_used_profile\": \"dev\"\n}");
  EXPECT_TRUE(state->connection->loaded_sdk_configs() == 0);
  EXPECT_NE(state->connection->generation(), before);

  // An SDK configuration loaded under the generation before the save is not kept.
  state->connection->sdk_config(profile, before);
  EXPECT_TRUE(state->connection->loaded_sdk_configs() == 0);

  const auto environment = records::AwsConfig::environment("us-east-2");
  ASSERT_TRUE(state->connection->apply_aws_config(environment).has_value());
  EXPECT_EQ(state->connection->credential_preferences(), (records::CredentialPreferences{environment, "dev"}));

  const records::AwsConfig compatible{
      records::AwsConfig::AwsCompatible{"http://127.0.0.1:4566", "us-east-1", "AKID", "secret", std::nullopt}};
  ASSERT_TRUE(state->connection->apply_aws_config(compatible).has_value());
  EXPECT_EQ(state->connection->current_aws_config(), compatible) << "the whole choice, key pair included";
  EXPECT_EQ(state->connection->credential_preferences(), (records::CredentialPreferences{std::nullopt, "dev"}));
  EXPECT_EQ(read_file(state->connection->preferences_path()),
            "{\n  \"saved_config\": null,\n  \"last_used_profile\": \"dev\"\n}");

  // A file where the folder should be: nothing written, nothing in the state changed.
  auto blocked = std::make_shared<app_state::AppState>(dir.path() / "blocker" / "data", nullptr, runtime.executor());
  { std::ofstream(dir.path() / "blocker") << "x"; }
  blocked->connection->restore(environment, records::CredentialPreferences{});
  fill_caches(*blocked, environment);
  auto generation = blocked->connection->generation();
  auto failed = blocked->connection->apply_aws_config(profile);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display_text().starts_with("Internal error: Failed to create preferences directory: "))
      << failed.error().display_text();
  EXPECT_EQ(blocked->connection->current_aws_config(), environment);
  EXPECT_EQ(blocked->connection->credential_preferences(), records::CredentialPreferences{});
  EXPECT_EQ(blocked->connection->generation(), generation);
  EXPECT_EQ(blocked->connection->loaded_sdk_configs(), 1u) << "the loaded configurations are kept";
}

// One state per data folder: a second one is refused while the first holds the folder, before
// the store is opened, and is built once the first has gone.
TEST(AppStateCreate, ASecondStateOnAFolderInUseIsRefusedUntilTheFirstHasGone) {
  ombrel::support::Runtime runtime(2);
  TempDir dir;
  auto first = create(runtime, dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  const auto database = read_file(dir / "cache.db");
  auto second = create(runtime, dir.path());
  ASSERT_FALSE(second.has_value());
  const auto* refused = second.error().get_if<records::AppError::Internal>();
  ASSERT_NE(refused, nullptr) << second.error().display_text();
  EXPECT_EQ(refused->message,
            "Ombrel is already running: another Ombrel process uses the data folder " + dir.path().string());
  EXPECT_TRUE(read_file(dir / "cache.db") == database) << "cache.db byte for byte";
  first = std::unexpected(records::AppError::internal("gone"));
  auto third = create(runtime, dir.path());
  EXPECT_TRUE(third.has_value()) << third.error().display_text();
}

// A data folder moved away under a running state: the preferences are written in the folder itself
// where it is now, never at its path (nor in a folder made there); a folder deleted outright takes
// no write, and the refusal says why.
TEST(AppStateCreate, OnceTheDataFolderHasMovedThePreferencesAreWrittenInItWhereverItIs) {
  constexpr const char* kDeleted = "the data folder was deleted while Ombrel was running; restart Ombrel";
  enum class Then { Moved, MovedAnEmptyFolderAtThePath, Deleted };
  struct Case {
    const char* name;
    Then then;
  };
  for (const Case c : {Case{"moved, nothing at the path", Then::Moved},
                       Case{"moved, an empty folder at the path", Then::MovedAnEmptyFolderAtThePath},
                       Case{"deleted", Then::Deleted}}) {
    SCOPED_TRACE(c.name);
    ombrel::support::Runtime runtime(2);
    TempDir root;
    const auto dir = root / "data";
    const auto moved = root / "data.old";
    auto state = create(runtime, dir);
    ASSERT_TRUE(state.has_value()) << state.error().display_text();
    if (c.then == Then::Deleted) {
      fs::remove_all(dir);
    } else {
      fs::rename(dir, moved);
    }
    if (c.then == Then::MovedAnEmptyFolderAtThePath) fs::create_directory(dir);

    auto saved = (*state)->connection->apply_aws_config(records::AwsConfig::profile("dev", "eu-west-1"));
    if (c.then == Then::Deleted) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), records::AppError::internal(kDeleted));
      EXPECT_FALSE(fs::exists(dir)) << "no folder made at the path";
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << saved.error().display_text();
    EXPECT_NE(read_file(moved / "preferences.json").find("\"dev\""), std::string::npos) << "written where it is";
    auto forgotten = (*state)->connection->forget_connection();
    ASSERT_TRUE(forgotten.has_value()) << forgotten.error().display_text();
    EXPECT_EQ(read_file(moved / "preferences.json").find("\"dev\""), std::string::npos) << "forgotten where it is";
    if (c.then == Then::MovedAnEmptyFolderAtThePath) {
      EXPECT_TRUE(fs::is_empty(dir)) << "nothing in the folder at the path";
    } else {
      EXPECT_FALSE(fs::exists(dir)) << "no folder made at the path";
    }
  }
}

// A new store is brought up to date step by step, each step told to the start-up screen; once the
// update is over, the screen is told so before the start goes on (reading preferences.json, and
// the keyring's lookup of the saved connection's secret, which may wait its whole limit): nothing
// that follows is shown as a step of the cache's update.
TEST(AppStateCreate, OnceTheCacheIsUpToDateTheStartClaimsNoStepOfItsUpdate) {
  ombrel::support::Runtime runtime(2);
  TempDir root;
  std::mutex mutex;
  std::vector<records::StartupProgress> reports;
  auto lock = app_state::DataDirLock::acquire(root.path());
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  auto state = run_to_end(runtime, app_state::AppState::create(
                                       runtime.executor(), std::move(*lock), [&](const records::StartupProgress& progress) {
                                         std::lock_guard guard(mutex);
                                         reports.push_back(progress);
                                       }));
  ASSERT_TRUE(state.has_value()) << state.error().display_text();
  run_to_end(runtime, (*state)->connection_change.lock()).unlock();
  std::lock_guard guard(mutex);
  ASSERT_GT(reports.size(), 1u) << "the new store's migrations are steps";
  EXPECT_GT(reports.front().steps, 0u);
  EXPECT_EQ(reports.back(), records::StartupProgress{}) << reports.back().label;
}
