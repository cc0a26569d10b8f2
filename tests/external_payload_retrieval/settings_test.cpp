// The payload retrieval settings against a real cache.db: the commands that read and save them, and
// the load that fetches and live tails run with (its fall-back to the defaults).
#include "testing/command_fixture.hpp"

#include "app_state/app_state.hpp"
#include "external_payload_retrieval/settings.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace app_state = ombrel::app_state;
namespace database = ombrel::database;
namespace epr = ombrel::external_payload_retrieval;
namespace records = ombrel::records;
using nlohmann::json;
using ombrel::testing::call;

namespace {

// Some tests compare this as dumped text and not as parsed JSON. nlohmann::json dumps its keys in
// alphabetical order without spaces, so the record's own writer has to produce the same order and
// spacing.
const json kDefaults = json::parse(
    R"({"s3_auto_retrieve_enabled":false,"s3_auto_retrieve_max_bytes":262144,"s3_bucket_property_names":[],"s3_key_property_names":[],"s3_path_property_names":[]})");

// Commands go through the dispatcher, while load() and the raw helpers go straight to the database
// of the same state, so a test can write by one route and read by the other. Each test gets a new
// fixture with its own directory, so no settings carry over.
class PayloadSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dispatcher is built from the state, so the state has to come first. A failed creation
    // throws from value() and fails the test here.
    state_ = run(app_state::AppState::create(runtime_.executor(), dir_.path())).value();
    dispatcher_ = std::make_unique<ombrel::application::Dispatcher>(runtime_, state_, sink_, exit_);
  }

  template <class T>
  T run(ombrel::support::awaitable<T> work) {
    return ombrel::testing::run_to_end(runtime_, std::move(work));
  }

  json get() {
    auto answer = call(*dispatcher_, "get_payload_retrieval_settings");
    // A fatal ASSERT needs a function returning void, so a failed command is only noted here and
    // its error value is returned to the caller.
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }

  // The settings are nested under "request", the argument name that also appears in the text of a
  // refused call.
  ombrel::testing::Answer set(json request) {
    return call(*dispatcher_, "set_payload_retrieval_settings", {{"request", request}});
  }

  // Writes a row without the command's checks, which is how a test plants values the command would
  // refuse. A failed ASSERT leaves only this helper; the test that called it goes on.
  void store_raw(const std::string& key, const std::string& value) {
    // The strings are captured by value so that the job owns what it uses wherever and whenever
    // the connection runs it.
    auto job = [key, value](database::Connection& c) {
      return c.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)", {key, value});
    };
    auto op = state_->database->run_on_connection(std::move(job));
    ASSERT_TRUE(run(std::move(op)).has_value());
  }

  void execute(const std::string& sql) {
    auto job = [sql](database::Connection& c) { return c.execute(sql); };
    auto op = state_->database->run_on_connection(std::move(job));
    ASSERT_TRUE(run(std::move(op)).has_value()) << sql;
  }

  // Gives the raw column text, or nullopt when the key has no row. A database error is kept apart
  // from a missing row and throws from value() at the end.
  std::optional<std::string> stored(const std::string& key) {
    auto job = [key](database::Connection& c) -> database::DbResult<std::optional<std::string>> {
      auto row = c.fetch_optional("SELECT value FROM app_settings WHERE key = ?", {key});
      if (!row) return std::unexpected(row.error());
      // Two checks on one result: the line before asks whether the query failed, this one whether
      // it found a row.
      if (!*row) return std::optional<std::string>();
      auto text = (*row)->text("value");
      if (!text) return std::unexpected(text.error());
      return std::optional<std::string>(*text);
    };
    auto op = state_->database->run_on_connection(std::move(job));
    return run(std::move(op)).value();
  }

  // The load returns plain settings with no error to inspect, so a failure can only show as the
  // defaults and a log line.
  records::PayloadRetrievalSettings load() { return run(epr::load_payload_settings(*state_->database)); }

  // Members are destroyed in reverse order: the dispatcher goes first, the state before the
  // directory that holds its database, and the runtime last. Keep that order when adding a member.
  ombrel::support::Runtime runtime_{2};
  ombrel::testing::TempDir dir_;
  app_state::AppStatePtr state_;
  std::shared_ptr<ombrel::testing::RecordingSink> sink_ = std::make_shared<ombrel::testing::RecordingSink>();
  std::shared_ptr<ombrel::testing::RecordingExit> exit_ = std::make_shared<ombrel::testing::RecordingExit>();
  std::unique_ptr<ombrel::application::Dispatcher> dispatcher_;
};

// A failed command answers with an object keyed by the kind of error, with the message inside it.
json configuration_error(const std::string& message) { return json{{"Configuration", {{"message", message}}}}; }

}  // namespace

TEST_F(PayloadSettings, DefaultsWhenNothingIsStored) {
  EXPECT_EQ(get(), kDefaults);
  EXPECT_EQ(load(), epr::default_payload_settings());
  EXPECT_EQ(records::to_json(load()), kDefaults.dump());
}

TEST_F(PayloadSettings, SavedSettingsReadBackTrimmed) {
  // 10485760 is the largest threshold accepted. The no-break space before "key" shows that
  // trimming covers more than ASCII blanks, and "key" may stand in two lists because duplicates
  // count only within one.
  auto saved = set({{"s3_auto_retrieve_enabled", true},
                    {"s3_auto_retrieve_max_bytes", 10485760},
                    {"s3_bucket_property_names", {"  s3Bucket  ", "bucketName"}},
                    {"s3_key_property_names", {"\u00A0key"}},
                    {"s3_path_property_names", {"location", "key"}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  // A successful save answers with null, so the stored result has to be read back separately.
  EXPECT_EQ(saved.value, nullptr);
  const json expected = json::parse(
      R"({"s3_auto_retrieve_enabled":true,"s3_auto_retrieve_max_bytes":10485760,"s3_bucket_property_names":["s3Bucket","bucketName"],"s3_key_property_names":["key"],"s3_path_property_names":["location","key"]})");
  EXPECT_EQ(get(), expected);
  // Every setting is stored as text under its own key: the flag as "1" or "0", a list of names as
  // a JSON array.
  EXPECT_EQ(stored("s3_auto_retrieve_enabled"), "1");
  EXPECT_EQ(stored("s3_bucket_property_names"), R"(["s3Bucket","bucketName"])");
  EXPECT_EQ(records::to_json(load()), expected.dump());

  // Only the threshold given: auto-retrieve off and no names.
  ASSERT_TRUE(set({{"s3_auto_retrieve_max_bytes", 1}}).ok);
  // A save replaces the whole record and does not merge into it: the flag and the names stored by
  // the first save are gone because this request left them out.
  EXPECT_EQ(
      get(),
      json::parse(
          R"({"s3_auto_retrieve_enabled":false,"s3_auto_retrieve_max_bytes":1,"s3_bucket_property_names":[],"s3_key_property_names":[],"s3_path_property_names":[]})"));
  EXPECT_EQ(stored("s3_auto_retrieve_enabled"), "0");
}

TEST_F(PayloadSettings, RefusedSettingsWriteNothing) {
  // The starting point differs from the defaults, so a refused request that wrote part of itself,
  // or reset the record, would be seen.
  ASSERT_TRUE(set({{"s3_auto_retrieve_max_bytes", 4096}, {"s3_key_property_names", {"ref"}}}).ok);
  const json before = get();
  const std::string cap_text = "Auto-retrieve threshold cannot exceed manual retrieval cap of 10485760 bytes";
  const std::string zero_text = "Auto-retrieve threshold must be greater than zero bytes";
  struct Case {
    json request;
    json error;
  };
  // Valid thresholds run from 1 to 10485760, and the cases sit just outside both ends. Names are
  // trimmed before they are compared, so "key" and " key" are duplicates, and a name made only of
  // blanks or a tab counts as empty.
  const std::vector<Case> cases{
      {{{"s3_auto_retrieve_max_bytes", 0}}, configuration_error(zero_text)},
      {{{"s3_auto_retrieve_max_bytes", -1}}, configuration_error(zero_text)},
      {{{"s3_auto_retrieve_max_bytes", 10485761}}, configuration_error(cap_text)},
      // The threshold is checked before the names.
      {{{"s3_auto_retrieve_max_bytes", 0}, {"s3_bucket_property_names", {""}}}, configuration_error(zero_text)},
      {{{"s3_auto_retrieve_max_bytes", 100}, {"s3_key_property_names", {"key", " key"}}},
       configuration_error("Duplicate S3 payload property name: key")},
      {{{"s3_auto_retrieve_max_bytes", 100}, {"s3_path_property_names", {"location", "  "}}},
       configuration_error("S3 payload property names cannot be empty")},
      // Bucket names are checked before key names.
      {{{"s3_auto_retrieve_max_bytes", 100},
        {"s3_bucket_property_names", {"\t"}},
        {"s3_key_property_names", {"a", "a"}}},
       configuration_error("S3 payload property names cannot be empty")},
      {{{"s3_auto_retrieve_enabled", true},
        {"s3_auto_retrieve_max_bytes", 100},
        {"s3_path_property_names", {"p", "p "}}},
       configuration_error("Duplicate S3 payload property name: p")},
  };
  for (const auto& c : cases) {
    auto answer = set(c.request);
    EXPECT_FALSE(answer.ok) << c.request;
    EXPECT_EQ(answer.value, c.error) << c.request;
    // Compared after every case and not once at the end, so a stray write is reported with the
    // request that caused it.
    EXPECT_EQ(get(), before) << c.request;
  }
  // The same name in two lists is fine.
  EXPECT_TRUE(
      set({{"s3_auto_retrieve_max_bytes", 100}, {"s3_bucket_property_names", {"x"}}, {"s3_key_property_names", {"x"}}})
          .ok);

  // A request the reader refuses.
  auto missing = set({{"s3_auto_retrieve_enabled", true}});
  ASSERT_FALSE(missing.ok);
  // The threshold is the one field this request lacks, and it has no default. The refusal comes
  // from reading the arguments, before the settings rules run, so it is a plain string and not a
  // Configuration object.
  ASSERT_TRUE(missing.value.is_string()) << missing.value;
  EXPECT_TRUE(missing.value.get<std::string>().starts_with(
      "invalid args `request` for command `set_payload_retrieval_settings`: "))
      << missing.value;
}

// The steps build on each other's rows: a value planted early stays in the store until a later
// store_raw replaces it, so their order matters.
TEST_F(PayloadSettings, LoadFallsBackToTheDefaultsOnBadStoredValues) {
  store_raw("s3_auto_retrieve_enabled", "7");
  // This list breaks the rules for saving, as it holds an empty name and one that trims to a
  // duplicate. The load does not apply those rules to names.
  store_raw("s3_bucket_property_names", R"(["b"," b",""])");
  store_raw("s3_auto_retrieve_max_bytes", "10485760");
  auto loaded = load();
  EXPECT_TRUE(loaded.s3_auto_retrieve_enabled) << "any integer but 0 is on";
  EXPECT_EQ(loaded.s3_auto_retrieve_max_bytes, 10485760);
  EXPECT_EQ(loaded.s3_bucket_property_names, (std::vector<std::string>{"b", " b", ""})) << "loaded as stored";

  // A threshold out of range drops the whole record, while the command shows what is stored.
  for (const std::string threshold : {"0", "-5", "10485761"}) {
    // The flag is still stored as "7" here, so the command reports it as on while the load, having
    // dropped the whole record, reports the default, off.
    store_raw("s3_auto_retrieve_max_bytes", threshold);
    EXPECT_EQ(load(), epr::default_payload_settings()) << threshold;
    EXPECT_EQ(get()["s3_auto_retrieve_max_bytes"], std::stoll(threshold));
    EXPECT_EQ(get()["s3_auto_retrieve_enabled"], true);
  }

  // Values that do not read as their type read as their defaults.
  store_raw("s3_auto_retrieve_max_bytes", "4096");
  // The flag is read as an integer, so the word "true" gives the default, off. Only the field that
  // fails to read falls back: the threshold of 4096 survives.
  store_raw("s3_auto_retrieve_enabled", "true");
  // Both this and the next value are valid JSON of the wrong shape, an object and a list of
  // numbers, and each gives an empty list.
  store_raw("s3_key_property_names", R"({"not":"a list"})");
  store_raw("s3_path_property_names", R"([1,2])");
  loaded = load();
  EXPECT_FALSE(loaded.s3_auto_retrieve_enabled);
  EXPECT_EQ(loaded.s3_auto_retrieve_max_bytes, 4096);
  EXPECT_TRUE(loaded.s3_key_property_names.empty());
  EXPECT_TRUE(loaded.s3_path_property_names.empty());

  // A store that cannot be read: the defaults with a warning carrying the store's own text, and the
  // command fails with that text.
  execute("DROP TABLE app_settings");
  // The capture has to exist before the load below, or the warning would be missed.
  ombrel::testing::LogCapture log;
  EXPECT_EQ(load(), epr::default_payload_settings());
  auto failed = call(*dispatcher_, "get_payload_retrieval_settings");
  EXPECT_FALSE(failed.ok);
  ASSERT_TRUE(failed.value.contains("Database")) << failed.value;
  // The message is taken from the failed command and reused to build the expected log line, which
  // proves that both carry the same text without spelling all of it out.
  const std::string store_text = failed.value["Database"]["message"];
  EXPECT_NE(store_text.find("no such table: app_settings"), std::string::npos) << store_text;
  const auto lines = log.lines();
  // std::find compares whole strings, so the module prefix, the wording and the store's message
  // must all match exactly.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ombrel_lib::external_payload_retrieval: Failed to load payload retrieval settings; using "
                      "defaults: " + store_text),
            lines.end())
      << ::testing::PrintToString(lines);
}
