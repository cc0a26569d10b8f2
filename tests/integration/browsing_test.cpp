// Browsing the cache through ombrel-cmd: paging with the cursor in both directions, search, date
// bounds and facet filters, the refusals of a request the plan cannot take, facet counts with each
// group's own filter lifted, message detail, cache figures, each queue's saved view, and stored text
// that is not UTF-8. The data folder's cache.db is seeded through the store before the runner starts.
#include "command_runner.hpp"

#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using ombrel::testing::CommandRunner;

namespace {

namespace db = ombrel::database;
namespace records = ombrel::records;
using db::testing::at_ms;
using db::testing::exec_sql;
using db::testing::query_sql;
using db::testing::scalar_sql;

// 2024-05-01T12:00:00Z
constexpr std::int64_t kBase = 1714564800000;

// The two offsets are milliseconds from kBase and independent of each other, so a test can tell
// the time a message was sent from the time it was cached.
records::CachedMessage message(const std::string& queue_id, const std::string& message_id, std::int64_t sent_offset_ms,
                               std::string body, const std::string& region_attribute, std::int64_t cached_offset_ms) {
  records::CachedMessage m;
  m.id = queue_id + "/" + message_id;
  m.queue_id = queue_id;
  // The queue row that SetUp inserts for q1 is named "q1"; "orders" is set only on the messages,
  // and the message detail is expected to return it.
  m.queue_name = queue_id == "q1" ? "orders" : queue_id;
  m.message_id = message_id;
  m.receipt_handle = "rh-" + message_id;
  m.body = std::move(body);
  // The capital letter matters: facets show the label "Region" but are grouped and filtered under
  // the key "region", which is also the key of a body field. The two are told apart by scope
  // alone.
  m.message_attributes["Region"] = records::SqsMessageAttribute{"String", region_attribute, std::nullopt};
  m.sent_timestamp = at_ms(kBase + sent_offset_ms);
  m.cached_at = at_ms(kBase + cached_offset_ms);
  m.approximate_receive_count = 1;
  return m;
}

// A data folder whose cache.db holds, in queue q1 ("orders"), five messages (b and c sent in the
// same millisecond):
//   id  sent   body kind / region   attribute Region   also
//   a   +1 s   order  / eu          us                 body text "first parcel"
//   b   +2 s   order  / us          us
//   c   +2 s   refund / eu          eu
//   d   +3 s   order  / eu          eu                 body note "urgent", SenderId AIDA
//   e   +4 s   refund / us          us
// in q2 one message z, and an empty queue q3.
class Browsing : public ::testing::Test {
 protected:
  // Seeds the folder in a fixed order: schema, queue rows, messages, then the store is let go. A
  // fatal assertion here makes GoogleTest skip the test body, so no test runs on a half-filled
  // cache.
  void SetUp() override {
    ASSERT_TRUE(store.open_and_initialize());
    auto queues = [](db::Connection& c) -> db::DbResult<void> {
      for (const char* id : {"q1", "q2", "q3"}) {
        OMBREL_TRY_VOID(
            c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES (?, ?, ?, 'us-east-1', "
                      "'Standard')",
                      {std::string(id), std::string(id), "https://sqs.local/" + std::string(id)}));
      }
      return {};
    };
    ASSERT_TRUE(store.await(store.db->run_on_connection(std::move(queues))));

    // Message d is cached 250 ms after the rest of q1, which makes it the newest of its queue and
    // gives the cache figures a fraction of a second to show.
    std::vector<records::CachedMessage> messages{
        message("q1", "a", 1000, R"({"kind":"order","region":"eu","text":"first parcel"})", "us", 60000),
        message("q1", "b", 2000, R"({"kind":"order","region":"us"})", "us", 60000),
        message("q1", "c", 2000, R"({"kind":"refund","region":"eu"})", "eu", 60000),
        message("q1", "d", 3000, R"({"kind":"order","region":"eu","note":"urgent"})", "eu", 60250),
        message("q1", "e", 4000, R"({"kind":"refund","region":"us"})", "us", 60000),
        message("q2", "z", 5000, R"({"kind":"order"})", "eu", 120000),
    };
    // Index 3 is d. Its system attributes must be set before the loop below, which derives the
    // combined attribute text from them; set later, SenderId would be missing from that text.
    messages[3].system_attributes["SenderId"] = "AIDA";
    messages[3].approximate_receive_count = 2;
    for (auto& m : messages)
      m.attributes = records::message_attribute_text_map(m.system_attributes, m.message_attributes);
    auto written = store.await(store.db->cache_messages(messages));
    ASSERT_TRUE(written);
    // Comparing the number written catches a message left out without an error, which would
    // otherwise show up only as puzzling totals in the tests.
    ASSERT_EQ(*written, messages.size());
    // The runner opens the same folder, so the store's database is released first. From here on
    // the tests use only the folder and file paths of the fixture.
    store.db.reset();
  }

  db::testing::StoreFixture store;
};

// Builds a request that is complete and valid by default. The update replaces whole top-level
// values, so a test names only what it changes, and a facet_filters given in extra takes the place
// of the empty array instead of adding to it.
json request(const std::string& queue_id, json extra = json::object()) {
  json r{{"queue_id", queue_id}, {"facet_filters", json::array()}, {"sort_direction", "desc"}, {"page_size", 50}};
  r.update(extra);
  return r;
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ids_of(const json& page) {
  std::vector<std::string> ids;
  for (const auto& item : page["items"]) ids.push_back(item["message_id"].get<std::string>());
  return ids;
}

// The shape of an error raised after the request was decoded: an object under "err" keyed by its
// kind. A request that does not decode gives a plain string there instead.
json configuration_error(const std::string& message) { return {{"err", {{"Configuration", {{"message", message}}}}}}; }

TEST_F(Browsing, PagesFollowTheCursorToTheEndInBothDirections) {
  CommandRunner runner(store.dir.path());
  // Messages b and c share a millisecond and come as b, c in both directions, so the tie is not
  // reversed with the sort. In ascending order the first page ends between them: a cursor that
  // held the time alone would either skip c or repeat b.
  const std::pair<const char*, std::vector<std::vector<std::string>>> cases[] = {
      {"desc", {{"e", "d"}, {"b", "c"}, {"a"}}},
      {"asc", {{"a", "b"}, {"c", "d"}, {"e"}}},
  };
  for (const auto& [direction, expected] : cases) {
    std::vector<std::vector<std::string>> pages;
    json r = request("q1", {{"sort_direction", direction}, {"page_size", 2}});
    // Five messages at two a page need three rounds. The limit of ten ends the loop if the cursor
    // never becomes null, and the comparison of pages then fails instead of the test hanging.
    for (int guard = 0; guard < 10; ++guard) {
      auto answer = runner.call("query_cached_messages", {{"request", r}});
      ASSERT_TRUE(answer.contains("ok")) << answer;
      const json& page = answer["ok"];
      EXPECT_EQ(page["total_count"], 5) << direction;  // every page counts the whole query
      EXPECT_EQ(page["warnings"], json::array());
      pages.push_back(ids_of(page));
      if (page["next_cursor"].is_null()) break;
      // Only the cursor changes from one page to the next; the direction and page size must stay
      // those it was issued for.
      r["cursor"] = page["next_cursor"];
    }
    EXPECT_EQ(pages, expected) << direction;
  }

  // One item in full: the stored texts as they are, the preview, the payload status.
  auto answer = runner.call("query_cached_messages", {{"request", request("q1", {{"page_size", 1}})}});
  // The time text and the preview are read from the database file, so the test requires them to
  // arrive unchanged without fixing how the store writes them. The numeric time is worked out from
  // kBase: e was sent 4000 ms after it.
  const json expected_item{
      {"message_id", "e"},
      {"receipt_handle", "rh-e"},
      {"sent_timestamp", scalar_sql(store.file, "SELECT sent_timestamp FROM messages WHERE id = 'q1/e'")},
      {"sent_timestamp_ms", kBase + 4000},
      {"approximate_receive_count", 1},
      {"preview_text", scalar_sql(store.file, "SELECT preview_text FROM messages WHERE id = 'q1/e'")},
      {"external_payload_status", "none"},
  };
  EXPECT_EQ(answer["ok"]["items"], json::array({expected_item}));
  // One item out of five was returned, so there must be a cursor to go on from.
  EXPECT_TRUE(answer["ok"]["next_cursor"].is_string());
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(Browsing, SearchDatesAndFacetFiltersNarrowThePageAndTheTotal) {
  CommandRunner runner(store.dir.path());
  struct Case {
    std::string queue_id;
    json extra;
    std::vector<std::string> ids;
  };
  // Both date bounds are inclusive: from second 2 to second 3 finds b, c and d. The bound
  // 14:00:02.001+02:00 is 12:00:02.001Z, one millisecond past b and c, so only d and e remain.
  // Values within one filter are alternatives, while separate filters must all match: kind=order
  // gives a, b, d and attribute region eu gives c, d, which leaves d. A filter with no values, or
  // a search made only of punctuation, restricts nothing.
  const std::vector<Case> cases{
      {"q1", {{"search_term", "urgent"}}, {"d"}},
      {"q1", {{"search_term", "  URG "}}, {"d"}},  // a prefix, in any case
      {"q1", {{"search_term", "firs parc"}}, {"a"}},
      {"q1", {{"search_term", "order urgent"}}, {"d"}},  // every term must match
      {"q1", {{"search_term", "!? -- ()"}}, {"e", "d", "b", "c", "a"}},
      {"q1", {{"search_term", "nothing-like-this"}}, {}},
      {"q1",
       {{"date_range_start", "2024-05-01T12:00:02Z"}, {"date_range_end", "2024-05-01T12:00:03Z"}},
       {"d", "b", "c"}},
      {"q1", {{"date_range_start", "2024-05-01T14:00:02.001+02:00"}}, {"e", "d"}},
      {"q1", {{"date_range_end", "2024-05-01T12:00:01Z"}}, {"a"}},
      {"q1", {{"facet_filters", {{{"key", "kind"}, {"values", {"order"}}}}}}, {"d", "b", "a"}},
      {"q1", {{"facet_filters", {{{"key", "kind"}, {"values", {"order", "refund"}}}}}}, {"e", "d", "b", "c", "a"}},
      {"q1",
       {{"facet_filters",
         {{{"key", "kind"}, {"values", {"order"}}}, {{"scope", "attribute"}, {"key", "region"}, {"values", {"eu"}}}}}},
       {"d"}},
      {"q1", {{"facet_filters", {{{"scope", "body"}, {"key", "region"}, {"values", {"eu"}}}}}}, {"d", "c", "a"}},
      {"q1", {{"facet_filters", {{{"key", "kind"}, {"values", json::array()}}}}}, {"e", "d", "b", "c", "a"}},
      {"q1", {{"search_term", "order"}, {"date_range_start", "2024-05-01T12:00:02Z"}}, {"d", "b"}},
      {"q3", json::object(), {}},
      {"no-such-queue", json::object(), {}},
  };
  for (const auto& c : cases) {
    // The page size of 50 from request() exceeds every result here, so each case fits on one page:
    // the total equals the number of ids and no cursor follows.
    auto answer = runner.call("query_cached_messages", {{"request", request(c.queue_id, c.extra)}});
    ASSERT_TRUE(answer.contains("ok")) << c.extra << answer;
    EXPECT_EQ(ids_of(answer["ok"]), c.ids) << c.extra;
    EXPECT_EQ(answer["ok"]["total_count"], c.ids.size()) << c.extra;
    EXPECT_TRUE(answer["ok"]["next_cursor"].is_null()) << c.extra;
  }
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(Browsing, RequestsThePlanCannotTakeAreRefused) {
  CommandRunner runner(store.dir.path());
  // The first date has no offset, which RFC 3339 requires, so the text ends too early; the second
  // is not a date at all. Each refusal quotes the value it was given.
  const std::pair<json, json> cases[] = {
      {{{"page_size", 0}}, configuration_error("page_size must be greater than zero")},
      {{{"page_size", -5}}, configuration_error("page_size must be greater than zero")},
      {{{"date_range_start", "2024-05-01T10:34:56"}},
       configuration_error("Invalid RFC3339 timestamp '2024-05-01T10:34:56': premature end of input")},
      {{{"date_range_end", "yesterday"}},
       configuration_error("Invalid RFC3339 timestamp 'yesterday': input contains invalid characters")},
  };
  // A search term is taken up to 1,000 characters, counted as characters, not bytes.
  const json too_long = configuration_error("The search term is too long: at most 1000 characters are searched");
  // Builds 1000 characters, of which 500 are two-byte letters in UTF-8, so 1500 bytes. A limit
  // counted in bytes would refuse this term, and one more character takes it over the real limit.
  std::string longest;
  for (int i = 0; i < 1000; ++i) longest += i % 2 == 0 ? "\u00e9" : " ";
  // Both commands share the checks: facet counts do not depend on page size or cursor, yet a bad
  // one is refused there too.
  for (const char* command : {"query_cached_messages", "get_message_facets"}) {
    for (const auto& [extra, refusal] : cases) {
      EXPECT_EQ(runner.call(command, {{"request", request("q1", extra)}}), refusal) << command << extra;
    }
    EXPECT_EQ(runner.call(command, {{"request", request("q1", {{"search_term", std::string(1001, 'a')}})}}), too_long)
        << command;
    EXPECT_EQ(runner.call(command, {{"request", request("q1", {{"search_term", longest + "x"}})}}), too_long)
        << command;
    EXPECT_TRUE(runner.call(command, {{"request", request("q1", {{"search_term", longest}})}}).contains("ok"))
        << command;
    // A cursor that is not one: not base64, and base64 of something that is not a cursor.
    for (const char* cursor : {"not a cursor!", "bm90IGpzb24"}) {
      auto answer = runner.call(command, {{"request", request("q1", {{"cursor", cursor}})}});
      // Only the prefix is compared, which leaves the wording of the underlying decoding error
      // free.
      const auto message = answer["err"]["Configuration"]["message"].get<std::string>();
      EXPECT_TRUE(message.starts_with("Invalid message query cursor: ")) << message;
    }
  }
  // A request that does not decode is refused with the reader's text.
  json no_page_size = request("q1");
  no_page_size.erase("page_size");
  EXPECT_EQ(runner.call("query_cached_messages", {{"request", no_page_size}}),
            (json{{"err", "invalid args `request` for command `query_cached_messages`: missing field `page_size`"}}));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(runner.call("get_message_facets", {{"request", request("q1", {{"sort_direction", "up"}})}})["err"]
                .get<std::string>()
                .rfind("invalid args `request` for command `get_message_facets`: ", 0),
            0u);
  EXPECT_EQ(runner.finish(), 0);
}

// The window asks the list and the facets again at each key typed: identical requests of each kind
// arriving at once, and a few milliseconds apart, each answer (in full, or as superseded by a
// newer one of its kind), the newest of each kind in full, and the program goes on.
TEST_F(Browsing, RequestsOfAKindSentTogetherEachAnswer) {
  CommandRunner runner(store.dir.path());
  const json r = request("q1", {{"search_term", "o"}, {"page_size", 100}});
  // The reference total, taken while nothing else is in flight. It must be above zero, or an empty
  // answer given under load could pass for a full one.
  const json alone = runner.call("query_cached_messages", {{"request", r}})["ok"]["total_count"];
  ASSERT_GT(alone, 0);
  // Without a gap the requests pile up; with 2 or 5 ms between pairs, some may finish before the
  // next arrives. Both timings must give an answer to each request.
  for (const int gap_ms : {0, 2, 5}) {
    constexpr int kEach = 24;
    int sent = 0;
    for (int i = 0; i < kEach; ++i) {
      for (const char* command : {"query_cached_messages", "get_message_facets"}) {
        // Sent without waiting for an answer, unlike call(). The shared counter gives list
        // requests even ids and facet requests odd ones, 48 in a round, so the newest of each kind
        // are 46 and 47.
        runner.send_line(json{{"cmd", command}, {"args", {{"request", r}}}, {"id", sent++}}.dump());
      }
      if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    // Answers are keyed by id because they may come in another order than the requests. The round
    // is drained completely before the next begins, since the ids start again at 0 and a late
    // answer would be taken for one of the new round.
    std::map<int, json> answers;
    while (static_cast<int>(answers.size()) < sent) {
      auto line = runner.next_line(std::chrono::seconds(60));
      ASSERT_TRUE(line) << "the program stopped answering after " << answers.size() << " of " << sent;
      // Lines without an id answer no request and are passed over.
      if (line->contains("id")) answers[(*line)["id"].get<int>()] = *line;
    }
    for (const auto& [id, answer] : answers) {
      const bool newest = id >= sent - 2;
      // A facet answer has no total_count, so for odd ids an "ok" is enough, while a list answer
      // must also show the reference total. Whatever falls through, a list answer with a wrong
      // total included, has to be an older request and carry the superseded text.
      if (answer.contains("ok") && (id % 2 == 1 || answer["ok"]["total_count"] == alone)) continue;
      EXPECT_FALSE(newest) << "the newest of its kind must answer in full: " << answer;
      EXPECT_NE(answer.dump().find("a newer request of the same kind superseded it"), std::string::npos) << answer;
    }
  }
  // A last request on its own shows that the bursts left nothing behind that would cancel or alter
  // later queries.
  EXPECT_EQ(runner.call("query_cached_messages", {{"request", r}})["ok"]["total_count"], alone);
  EXPECT_EQ(runner.finish(), 0);
}

// Each expected group states that it has no further options, so a list of values cut short would
// fail the comparison.
json group(const std::string& scope, const std::string& label, const std::string& key, json options) {
  return {
      {"key", key}, {"label", label}, {"scope", scope}, {"options", std::move(options)}, {"has_more_options", false}};
}

TEST_F(Browsing, FacetCountsLiftEachGroupsOwnFilter) {
  CommandRunner runner(store.dir.path());
  const json kind_order = {{"key", "kind"}, {"values", {"order"}}};
  const json attribute_region_eu = {{"scope", "attribute"}, {"key", "region"}, {"values", {"eu"}}};
  struct Case {
    json filters;
    json groups;
  };
  // Attribute groups come before body groups, each ordered by key; options go by falling count,
  // then by value. In the second case the kind group drops its own filter but keeps attribute
  // region eu, which leaves c and d: one refund and one order. The text group is missing there
  // because only a has that field, and a does not match.
  const std::vector<Case> cases{
      // kind=order finds a, b, d; the kind group counts all five messages.
      {json::array({kind_order}),
       json::array({
           group("attribute", "Region", "region", {{{"value", "us"}, {"count", 2}}, {{"value", "eu"}, {"count", 1}}}),
           group("attribute", "SenderId", "senderid", {{{"value", "AIDA"}, {"count", 1}}}),
           group("body", "kind", "kind", {{{"value", "order"}, {"count", 3}}, {{"value", "refund"}, {"count", 2}}}),
           group("body", "note", "note", {{{"value", "urgent"}, {"count", 1}}}),
           group("body", "region", "region", {{{"value", "eu"}, {"count", 2}}, {{"value", "us"}, {"count", 1}}}),
           group("body", "text", "text", {{{"value", "first parcel"}, {"count", 1}}}),
       })},
      // With the attribute-scoped region filter too (only d matches): the attribute region group
      // lifts it, the body region group keeps it; equal counts come by value.
      {json::array({kind_order, attribute_region_eu}),
       json::array({
           group("attribute", "Region", "region", {{{"value", "us"}, {"count", 2}}, {{"value", "eu"}, {"count", 1}}}),
           group("attribute", "SenderId", "senderid", {{{"value", "AIDA"}, {"count", 1}}}),
           group("body", "kind", "kind", {{{"value", "order"}, {"count", 1}}, {{"value", "refund"}, {"count", 1}}}),
           group("body", "note", "note", {{{"value", "urgent"}, {"count", 1}}}),
           group("body", "region", "region", {{{"value", "eu"}, {"count", 1}}}),
       })},
  };
  for (const auto& c : cases) {
    // The cursor, page size and direction of the page play no part.
    auto answer = runner.call("get_message_facets",
                              {{"request", request("q1", {{"facet_filters", c.filters}, {"page_size", 1}})}});
    EXPECT_EQ(answer, (json{{"ok", {{"groups", c.groups}, {"has_more_groups", false}}}})) << c.filters;
  }
  // A search narrows the groups and the counts alike; a queue without messages has no groups.
  auto searched = runner.call("get_message_facets", {{"request", request("q1", {{"search_term", "urgent"}})}});
  // The search leaves only d, whose groups are Region, SenderId, kind, note and region, so index 2
  // is kind. The refund option disappears instead of staying with a count of zero.
  EXPECT_EQ(searched["ok"]["groups"][2], group("body", "kind", "kind", {{{"value", "order"}, {"count", 1}}}));
  EXPECT_EQ(runner.call("get_message_facets", {{"request", request("q3")}}),
            (json{{"ok", {{"groups", json::array()}, {"has_more_groups", false}}}}));
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(Browsing, MessageDetailAndCacheStats) {
  // Stored times in other forms: microseconds at another offset, and a text that is no time.
  exec_sql(store.file,
           "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q4', 'q4', 'https://sqs.local/q4', "
           "'us-east-1', 'Standard');"
           "UPDATE messages SET cached_at = '2024-05-01T10:02:00.123456-02:00' WHERE id = 'q2/z';"
           "INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, system_attributes,"
           " message_attributes, sent_timestamp, sent_timestamp_ms, approximate_receive_count, cached_at)"
           " VALUES ('q4/y', 'q4', 'q4', 'y', 'rh-y', '', '{}', '{}', '2024-05-01T12:00:00Z', 0, 1, 'yesterday');");
  // Started after the SQL above, so the altered times are already in the file when the program
  // opens it.
  CommandRunner runner(store.dir.path());

  // The detail's answer as written: the attributes come ordered by name.
  runner.send_line(R"({"cmd":"get_message_detail","args":{"queueId":"q1","messageId":"d"},"id":1})");
  // Read as raw text because json::parse stores object keys in sorted order, which would hide the
  // order in which they were written.
  const auto text = runner.next_text();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("attributes":{"Region":"eu","SenderId":"AIDA"})"), std::string::npos) << *text;
  const json detail = json::parse(*text);
  // The sent time falls on a whole second and is written without a fraction, while the cached
  // time, 60250 ms after kBase, keeps its milliseconds. Fields about an external payload are
  // present even when there is none, as null, "none" or false.
  const json expected_detail{
      {"id", "q1/d"},
      {"queue_id", "q1"},
      {"queue_name", "orders"},
      {"message_id", "d"},
      {"receipt_handle", "rh-d"},
      {"body", R"({"kind":"order","region":"eu","note":"urgent"})"},
      {"system_attributes", {{"SenderId", "AIDA"}}},
      {"message_attributes",
       {{"Region", {{"data_type", "String"}, {"string_value", "eu"}, {"binary_value_base64", nullptr}}}}},
      {"attributes", {{"Region", "eu"}, {"SenderId", "AIDA"}}},
      {"sent_timestamp", "2024-05-01T12:00:03Z"},
      {"approximate_receive_count", 2},
      {"cached_at", "2024-05-01T12:01:00.250Z"},
      {"resolved_body", nullptr},
      {"external_payload_ref", nullptr},
      {"external_payload_status", "none"},
      {"external_payload_size_bytes", nullptr},
      {"external_payload_error", nullptr},
      {"external_payload_not_utf8", false},
  };
  EXPECT_EQ(detail, (json{{"id", 1}, {"ok", expected_detail}}));

  // Not stored: null, also for a message id cached under another queue.
  const std::pair<const char*, const char*> absent[] = {{"q1", "nope"}, {"q2", "a"}, {"no-such-queue", "a"}};
  for (auto [queue_id, message_id] : absent) {
    EXPECT_EQ(runner.call("get_message_detail", {{"queueId", queue_id}, {"messageId", message_id}}),
              (json{{"ok", nullptr}}))
        << queue_id << "/" << message_id;
  }

  // For q2, 10:02:00.123456-02:00 becomes 12:02:00.123456Z with its microseconds kept. The message
  // in q4 is counted although its cached time cannot be read, and then no last time is given. An
  // unknown queue answers like an empty one, not with an error.
  const std::pair<const char*, json> stats[] = {
      {"q1", {{"message_count", 5}, {"last_cached", "2024-05-01T12:01:00.250Z"}}},
      {"q2", {{"message_count", 1}, {"last_cached", "2024-05-01T12:02:00.123456Z"}}},
      {"q3", {{"message_count", 0}, {"last_cached", nullptr}}},
      {"q4", {{"message_count", 1}, {"last_cached", nullptr}}},
      {"no-such-queue", {{"message_count", 0}, {"last_cached", nullptr}}},
  };
  for (const auto& [queue_id, expected] : stats) {
    EXPECT_EQ(runner.call("get_cache_stats", {{"queueId", queue_id}}), (json{{"ok", expected}})) << queue_id;
  }
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(Browsing, CachedAtWithoutAFractionIsWrittenWithout) {
  // The offset +00:00 is valid but is not the form sent out: both commands must rewrite it as Z
  // and add no ".000".
  exec_sql(store.file, "UPDATE messages SET cached_at = '2024-05-01T12:03:04+00:00' WHERE id = 'q2/z';");
  CommandRunner runner(store.dir.path());
  EXPECT_EQ(runner.call("get_cache_stats", {{"queueId", "q2"}}),
            (json{{"ok", {{"message_count", 1}, {"last_cached", "2024-05-01T12:03:04Z"}}}}));
  EXPECT_EQ(runner.call("get_message_detail", {{"queueId", "q2"}, {"messageId", "z"}})["ok"]["cached_at"],
            "2024-05-01T12:03:04Z");
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(Browsing, QueueViewStateRoundTrip) {
  CommandRunner runner(store.dir.path());
  const auto get = [&](const std::string& queue_id) {
    return runner.call("get_queue_ui_state", {{"request", {{"queue_id", queue_id}}}});
  };
  EXPECT_EQ(get("q1"), (json{{"ok", nullptr}}));  // never saved

  // The filter is plain text that happens to hold JSON, and must come back as that same string.
  // The widths cover a fractional and a whole number.
  const json full{
      {"queue_id", "q1"},
      {"active_mode", "inspect"},
      {"search_term", "order"},
      {"attribute_filter", R"({"kind":["order"]})"},
      {"date_range_start", "2024-05-01T00:00"},
      {"date_range_end", nullptr},
      {"selected_message_id", "d"},
      {"inspector_open", true},
      {"facet_filter_open", false},
      {"inspector_width", 420.5},
      {"facet_filter_width", 280},
  };
  // A second save replaces everything: absent values become null, any mode text is kept.
  const json sparse{
      {"queue_id", "q1"}, {"active_mode", "anything at all"}, {"inspector_open", false}, {"facet_filter_open", true}};
  // The time of saving cannot be known beforehand, so only its form is checked: a space between
  // date and time, no fraction and no offset. The field is then removed, so that the rest can be
  // compared exactly.
  const std::regex database_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  for (const json& saved : {full, sparse}) {
    EXPECT_EQ(runner.call("save_queue_ui_state", {{"request", saved}}), (json{{"ok", nullptr}})) << saved;
    auto answer = get("q1");
    ASSERT_TRUE(answer["ok"].is_object()) << answer;
    json state = answer["ok"];
    EXPECT_TRUE(std::regex_match(state["updated_at"].get<std::string>(), database_time)) << state;
    state.erase("updated_at");
    // Starts with each optional field as null and lays the saved values over them. After the
    // sparse save all seven stay null, which shows that nothing of the full save before it was
    // kept.
    json expected =
        json{{"search_term", nullptr},       {"attribute_filter", nullptr},    {"date_range_start", nullptr},
             {"date_range_end", nullptr},    {"selected_message_id", nullptr}, {"inspector_width", nullptr},
             {"facet_filter_width", nullptr}};
    expected.update(saved);
    // nlohmann::json compares whole and floating numbers by value, so a width of 280 also matches
    // when it returns as 280.0.
    EXPECT_EQ(state, expected);
  }
  // Flags are stored as integers, and the last save had the inspector closed and the facet filter
  // open. The query needs no WHERE because q1 has the only row at this point.
  EXPECT_EQ(scalar_sql(store.file, "SELECT inspector_open || '/' || facet_filter_open FROM queue_ui_state"), "0/1");
  EXPECT_EQ(get("q2"), (json{{"ok", nullptr}}));

  // A queue without a row is refused by the foreign key, and nothing is written.
  auto refused = runner.call("save_queue_ui_state", {{"request",
                                                      {{"queue_id", "no-such-queue"},
                                                       {"active_mode", "live"},
                                                       {"inspector_open", false},
                                                       {"facet_filter_open", false}}}});
  const auto message = refused["err"]["Database"]["message"].get<std::string>();
  // The start and the constraint text are checked separately, which leaves open the code that
  // stands between them.
  EXPECT_TRUE(message.starts_with("error returned from database: (")) << message;
  EXPECT_NE(message.find("FOREIGN KEY constraint failed"), std::string::npos) << message;
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM queue_ui_state WHERE queue_id = 'no-such-queue'"), "0");

  // Arguments that do not decode.
  const std::pair<std::string, json> refusals[] = {
      {"save_queue_ui_state", {{"request", {{"queue_id", "q1"}, {"active_mode", "live"}, {"inspector_open", true}}}}},
      {"save_queue_ui_state",
       {{"request",
         {{"queue_id", "q1"}, {"active_mode", "live"}, {"inspector_open", 1}, {"facet_filter_open", false}}}}},
      {"get_queue_ui_state", {{"request", {{"queue", "q1"}}}}},
  };
  // Matched to the refusals above by index, so both lists must keep the same order. The integer 1
  // is refused as a flag even though the database stores flags that way.
  const std::string reasons[] = {"missing field `facet_filter_open`", "invalid type: integer `1`, expected a boolean",
                                 "missing field `queue_id`"};
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    const auto& [command, args] = refusals[i];
    EXPECT_EQ(runner.call(command, args),
              (json{{"err", "invalid args `request` for command `" + command + "`: " + reasons[i]}}))
        << args;
  }

  // The view state goes with its queue.
  exec_sql(store.file, "PRAGMA foreign_keys = ON; DELETE FROM queues WHERE id = 'q1';");
  // SQLite enforces foreign keys for each connection separately and by default leaves them off, so
  // the delete above turns them on first. The running program then sees the change made from
  // outside and answers as if q1 had never been saved.
  EXPECT_EQ(get("q1"), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(Browsing, StoredTextThatIsNotUtf8ReachesThePageReplaced) {
  // "hi\xFF" and {"SenderId":"a\xFF"} as stored text, a facet label "k\xFF", a view state search "s\xFF".
  exec_sql(store.file,
           "UPDATE messages SET body = CAST(X'6869FF' AS TEXT), preview_text = CAST(X'6869FF' AS TEXT),"
           " system_attributes = CAST(X'7B2253656E6465724964223A2261FF227D' AS TEXT) WHERE id = 'q2/z';"
           "UPDATE facet_names SET facet_label = CAST(X'6BFF' AS TEXT) WHERE facet_key_normalized = 'kind';"
           "INSERT INTO queue_ui_state (queue_id, search_term) VALUES ('q2', CAST(X'73FF' AS TEXT));");
  CommandRunner runner(store.dir.path());
  // U+FFFD in UTF-8, three bytes long. Each invalid byte stored above is expected to come back as
  // exactly one of these, with the text around it intact.
  const std::string replacement = "\xEF\xBF\xBD";

  auto detail = runner.call("get_message_detail", {{"queueId", "q2"}, {"messageId", "z"}});
  ASSERT_TRUE(detail["ok"].is_object()) << detail;
  EXPECT_EQ(detail["ok"]["body"], "hi" + replacement);
  // The invalid byte sits inside a JSON string in the stored column, and the column must still be
  // read as an object instead of being dropped or failing the whole detail.
  EXPECT_EQ(detail["ok"]["system_attributes"], (json{{"SenderId", "a" + replacement}}));
  EXPECT_EQ(detail["ok"]["attributes"], (json{{"Region", "eu"}, {"SenderId", "a" + replacement}}));

  auto page = runner.call("query_cached_messages", {{"request", request("q2")}});
  EXPECT_EQ(page["ok"]["items"][0]["preview_text"], "hi" + replacement) << page;

  auto facets = runner.call("get_message_facets", {{"request", request("q2")}});
  // Only the label was changed, so the key is still "kind". The group comes second, right after
  // Region: the SenderId that the SQL wrote into the message row adds no facet group of its own.
  EXPECT_EQ(facets["ok"]["groups"][1], group("body", "k" + replacement, "kind", {{{"value", "order"}, {"count", 1}}}))
      << facets;

  auto state = runner.call("get_queue_ui_state", {{"request", {{"queue_id", "q2"}}}});
  EXPECT_EQ(state["ok"]["search_term"], "s" + replacement) << state;
  // The row was inserted without a mode, and it reads back as "live".
  EXPECT_EQ(state["ok"]["active_mode"], "live");
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
