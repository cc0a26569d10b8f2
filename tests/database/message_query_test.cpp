/*
 * Checks how a message query is planned, turned into SQL and answered. The first tests need no
 * store: they turn requests, search terms, date texts and cursors into plan values or
 * configuration errors. The others build on a fixture that writes messages into a fresh store,
 * then run the built statements on the store's own connection. Results are compared with lists
 * worked out by hand or with a second way of getting the same answer: plain statements against the
 * store's facet listing, one query form against another, an upgraded store against a fresh one.
 * Facet tables are also read straight from the database file, so that what is stored is checked
 * apart from what is answered.
 */
#include "database/message_query.hpp"
#include "database/migrations.hpp"
#include "database/rows.hpp"
#include "testing/store_fixture.hpp"
#include "support/base64.hpp"
#include "records/json_writer.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

namespace {

using namespace ombrel::database;
using namespace ombrel::database::testing;
using ombrel::records::AppError;
using ombrel::records::MessageFacetFilter;
using ombrel::records::QueryCachedMessagesRequest;
using ombrel::records::SortDirection;

// Returns a placeholder text for an error of another kind, so a test that meets the wrong kind
// fails on a readable comparison instead of dereferencing a null pointer.
std::string configuration_message(const AppError& error) {
  auto* configuration = error.get_if<AppError::Configuration>();
  return configuration ? configuration->message : "<not a configuration error>";
}

// Everything but the queue and page size keeps its default, so a test sets just the fields it is
// about. The page size matters where a plan's page_size is read; page_ids takes its row limit
// separately.
QueryCachedMessagesRequest request_for(std::string queue_id, std::int64_t page_size = 50) {
  QueryCachedMessagesRequest request;
  request.queue_id = std::move(queue_id);
  request.page_size = page_size;
  return request;
}

TEST(MessageQueryPlan, PageSize) {
  // Each pair is the size asked for and the size planned. Sizes above 250 are cut to 250 rather
  // than refused: 250 stays as it is, while 251 and 1,000,000 both become 250.
  const std::pair<std::int64_t, std::int64_t> accepted[] = {{1, 1}, {250, 250}, {251, 250}, {1'000'000, 250}};
  for (auto [given, planned] : accepted) {
    auto plan = plan_message_query(request_for("q", given));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->page_size, planned);
  }
  // Zero and negative sizes are errors, unlike sizes that are too large, because there is no page
  // they could be cut to.
  for (std::int64_t refused : {0, -1}) {
    auto plan = plan_message_query(request_for("q", refused));
    ASSERT_FALSE(plan);
    EXPECT_EQ(configuration_message(plan.error()), "page_size must be greater than zero");
  }
}

TEST(MessageQueryPlan, MatchExpressions) {
  // Pairs a search term with its match expression, where no expression means no search at all.
  // Terms split at punctuation and each token is quoted with a trailing star, so "order-42" looks
  // for two prefixes and OR, NOT and NEAR become plain words. In "ord order Or x" both "ord" and
  // "Or" begin "order", which leaves "order" and "x". Of the equal tokens in "ab AB" the first
  // spelling stays.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {"!?-- \"*\" ()", std::nullopt},
      {"order-42", R"("order"* "42"*)"},
      {R"(say "hi" OR NOT x* NEAR(a b))", R"("say"* "hi"* "OR"* "NOT"* "x"* "NEAR"* "a"* "b"*)"},
      {"café 東京 x²", "\"café\"* \"東京\"* \"x²\"*"},
      // A token that repeats another or begins one (ASCII case aside) cannot narrow the match.
      {"a_b a a", R"("a"* "b"*)"},
      {"ord order Or x", R"("order"* "x"*)"},
      {"AB ab abc", R"("abc"*)"},
      {"ab AB", R"("ab"*)"},
      {"ba ab", R"("ba"* "ab"*)"},
  };
  // The term is streamed into the failure text because the loop variable would otherwise leave
  // unclear which row failed.
  for (const auto& [term, expression] : cases) {
    EXPECT_EQ(build_match_expression(term), expression) << term.value_or("<none>");
  }
}

TEST(MessageQueryPlan, DateBounds) {
  // Expected values are milliseconds since 1970 in UTC. The +02:00 offset turns 12:34:56 into
  // 10:34:56, the fraction .9999 is cut to 999 ms rather than rounded up to the next second, half
  // a second before 1970 is -500, and the leap second 23:59:60 lands on the first instant of 2017.
  const std::pair<const char*, std::int64_t> accepted[] = {
      {"2024-05-01T12:34:56+02:00", 1714559696000},
      {"2024-05-01t10:34:56.9999Z", 1714559696999},
      {"2024-05-01 10:34:56z", 1714559696000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2016-12-31T23:59:60Z", 1483228800000},
  };
  for (auto [text, ms] : accepted) {
    auto parsed = parse_date_bound(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, ms) << text;
  }
  // The offset is mandatory, so a text that stops after the seconds ends too early. Surrounding
  // text is not trimmed: a leading space and a trailing letter are both refused, with different
  // reasons.
  const std::pair<const char*, const char*> refused[] = {
      {"", "Invalid RFC3339 timestamp '': premature end of input"},
      {"2024-05-01T10:34:56", "Invalid RFC3339 timestamp '2024-05-01T10:34:56': premature end of input"},
      {" 2024-05-01T10:34:56Z", "Invalid RFC3339 timestamp ' 2024-05-01T10:34:56Z': input contains invalid characters"},
      {"2024-05-01T10:34:56Zx", "Invalid RFC3339 timestamp '2024-05-01T10:34:56Zx': trailing input"},
      {"2024-13-01T10:34:56Z", "Invalid RFC3339 timestamp '2024-13-01T10:34:56Z': input is out of range"},
  };
  // The refused texts go through the whole planner, not just the parser, which shows that the
  // parser's message reaches the caller unchanged and with the offending text quoted in it.
  for (auto [text, message] : refused) {
    auto request = request_for("q");
    request.date_range_end = text;
    auto plan = plan_message_query(request);
    ASSERT_FALSE(plan) << text;
    EXPECT_EQ(configuration_message(plan.error()), message);
  }
}

TEST(MessageQueryPlan, Cursors) {
  // These ids need escaping inside JSON, hold a character beyond ASCII, or are empty. The time of
  // -42 shows that moments before 1970 survive the round trip too.
  for (const std::string id : {"m-1", "with \"quotes\" and \\ and é", ""}) {
    ombrel::records::MessageQueryCursor cursor{-42, id};
    auto decoded = decode_cursor(encode_cursor(cursor));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, cursor);
  }
  // Pins the encoded form itself, including field order and the absence of spaces. The round trip
  // above would still pass if both directions changed together, yet cursors already handed out
  // would then stop working.
  EXPECT_EQ(encode_cursor({1, "m"}), ombrel::support::base64url_encode(R"({"sent_timestamp_ms":1,"message_id":"m"})"));

  auto url = [](std::string_view json) { return ombrel::support::base64url_encode(json); };
  // Decoding is looser than encoding: surrounding spaces, an unknown field and another field order
  // are accepted.
  auto accepted = decode_cursor(url(R"( {"message_id":"m","extra":true,"sent_timestamp_ms":5} )"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->sent_timestamp_ms, 5);
  // An array is read by position, the time first and the id second.
  auto as_array = decode_cursor(url(R"([7,"m"])"));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->sent_timestamp_ms, 7);

  // In order: no text, a missing id, a fractional time, text after the JSON value, the standard
  // base64 alphabet, and padding. The id "m?>" is chosen for the alphabet case: its "?" ends a
  // group of three bytes with six set bits, which standard base64 writes as a slash and the URL
  // form as an underscore. That JSON is 42 bytes long, so it needs no padding and the slash alone
  // causes the refusal.
  const std::string refused[] = {
      "",
      url(R"({"sent_timestamp_ms":1})"),
      url(R"({"sent_timestamp_ms":1.5,"message_id":"m"})"),
      url(R"({"sent_timestamp_ms":1,"message_id":"m"} x)"),
      ombrel::support::base64_encode(R"({"sent_timestamp_ms":1,"message_id":"m?>"})"),
      url(R"({"sent_timestamp_ms":1,"message_id":"m"})") + "=",
  };
  for (const auto& text : refused) {
    auto request = request_for("q");
    request.cursor = text;
    auto plan = plan_message_query(request);
    ASSERT_FALSE(plan) << text;
    // Just the beginning of the message is compared, since the rest depends on what was wrong with
    // the cursor.
    EXPECT_EQ(configuration_message(plan.error()).rfind("Invalid message query cursor: ", 0), 0u) << text;
  }
}

// Gives each test a store of its own holding queues q1 and q2 with seven messages, so a test may
// change or damage its store without affecting another.
class MessageQueryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertions in this method matter beyond their own line: after a fatal failure here the
    // test framework skips the test body, which would otherwise run against an empty store.
    ASSERT_TRUE(store.open_and_initialize());
    insert_queue(store.file, "q1");
    insert_queue(store.file, "q2");
    // The rows are arranged to expose mistakes. Messages b, c and d share the time 2000, so order
    // depends on the message id; "a" exists in both queues, so a statement that forgets the queue
    // finds too much; a's tags repeat "x"; d has a body that is not JSON; f has no attributes.
    std::vector<ombrel::records::CachedMessage> messages{
        make_message("q1", "a", 3000, R"({"kind":"order-42","tags":["x","y","x"]})", {{"Colour", "red"}}),
        make_message("q1", "b", 2000, R"({"kind":"refund","tags":["y"]})", {{"Colour", "blue"}}),
        make_message("q1", "c", 2000, R"({"kind":"order-7","tags":["z"]})", {{"Colour", "red"}}),
        make_message("q1", "d", 2000, "plain \"quoted\" text OR NOT", {{"Colour", "green"}}),
        make_message("q1", "e", 1000, R"({"kind":"order-42"})", {{"Colour", "blue"}}),
        make_message("q1", "f", 500, R"({"kind":"other"})", {}),
        make_message("q2", "a", 3000, R"({"kind":"order-42"})", {{"Colour", "red"}}),
    };
    ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
  }

  // Runs the page statement for the plan and returns the message ids in row order. The limit is
  // passed apart from the plan's page size, so a caller can ask for one row more than a page or
  // for more than the queue holds.
  std::vector<std::string> page_ids(const MessageQueryPlan& plan, std::int64_t limit) {
    auto query = build_message_page_query(plan, limit);
    // The job holds its own copy of the query and so does not depend on this function's locals
    // when it runs on the store's connection.
    auto job = [query](Connection& c) { return c.fetch_all(query); };
    auto rows = store.await(store.db->run_on_connection(std::move(job)));
    // A failed query is reported here and then treated as no rows, so a test that expects an empty
    // page still fails.
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().display_text());
    std::vector<std::string> ids;
    for (const auto& row : rows.value_or(std::vector<Row>{})) {
      auto summary = message_summary_from_row(row);
      EXPECT_TRUE(summary);
      if (summary) ids.push_back(summary->message_id);
    }
    return ids;
  }

  // Pages through the whole result the way the query command does.
  std::vector<std::string> all_pages(QueryCachedMessagesRequest request) {
    std::vector<std::string> seen;
    // The bound turns a cursor that does not advance into a failed comparison instead of an
    // endless loop. Six messages at two a page need three rounds.
    for (int guard = 0; guard < 20; ++guard) {
      auto plan = plan_message_query(request);
      EXPECT_TRUE(plan);
      if (!plan) break;
      // One row beyond the page is requested, and its presence is the sign that another page
      // follows. With six messages and a page size of 2 the rounds return 3, 3 and 2 rows, so the
      // last page is recognised without an extra empty round.
      auto ids = page_ids(*plan, plan->page_size + 1);
      const bool more = static_cast<std::int64_t>(ids.size()) > plan->page_size;
      if (more) ids.resize(static_cast<std::size_t>(plan->page_size));
      seen.insert(seen.end(), ids.begin(), ids.end());
      if (!more) break;
      // page_ids returns ids without times, so the time for the cursor is read from the database
      // file. Taking the last id is valid because there was more than a page and a planned page
      // size is at least 1.
      auto last = query_sql(store.file, "SELECT sent_timestamp_ms FROM messages WHERE queue_id = '" + request.queue_id +
                                            "' AND message_id = '" + ids.back() + "'");
      // The cursor names the last row kept, not the extra row that was dropped, because the next
      // page starts after the cursor. Newest first, the first page ends with b, giving the cursor
      // (2000, b); built from the dropped c, it would skip c.
      request.cursor = encode_cursor({std::stoll(last.at(0).at(0)), ids.back()});
    }
    return seen;
  }

  // Runs the value count statement for one facet and returns each readable row as "value=count" in
  // row order, so a single comparison checks values, counts and sorting.
  std::vector<std::string> facet_values(const MessageQueryPlan& plan, const std::string& scope,
                                        const std::string& key) {
    auto query = build_facet_value_query(plan, scope, key);
    auto job = [query](Connection& c) { return c.fetch_all(query); };
    auto rows = store.await(store.db->run_on_connection(std::move(job)));
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().display_text());
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<Row>{})) {
      auto value = facet_value_from_row(row);
      // A row that cannot be read is left out here and shows up as a missing entry in the caller's
      // comparison.
      if (value) out.push_back(value->value + "=" + std::to_string(value->count));
    }
    return out;
  }

  // Two more messages in q2 with two labels of one key ("Colour" and "colour", "a_b" and "a-b"),
  // in one message and in two, and a value held twice.
  void add_messages_of_two_labels() {
    // Message b holds "red" under both spellings of one key, and "x" under both "a_b" and "a-b".
    // Counting pairs of label and value would give 2 where counting messages gives 1.
    std::vector<ombrel::records::CachedMessage> messages{
        make_message("q2", "b", 2500, R"({"kind":"refund","a_b":"x","a-b":"x"})",
                     {{"Colour", "red"}, {"colour", "red"}}),
        make_message("q2", "c", 1500, R"({"kind":"order-42","a-b":"y","tags":["x","x"]})", {{"colour", "blue"}}),
    };
    ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
  }

  // Two more messages in q1 whose facet values are awkward to store packed: bytes that are not
  // UTF-8, text that looks like the packed form itself ("12 3:x"), a NUL byte, a colon, an empty
  // value and a long one, under a label that is not UTF-8 either.
  void add_messages_of_awkward_values() {
    // The literal "r\xff" "d" is split because a hex escape takes in as many hex digits as follow,
    // and "d" is one. The value with the NUL byte is built with an explicit length of 4, since it
    // would otherwise end after "a".
    std::vector<ombrel::records::CachedMessage> messages{
        make_message("q1", "g", 2200, R"({"kind":"order-42","note":"12 3:x"})",
                     {{"Colour", "r\xff" "d"}, {"Sh\xfape", "12 3:x"}, {"Mark", std::string("a\0b:", 4)}}),
        make_message("q1", "h", 800, R"({"kind":"refund","note":""})",
                     {{"Colour", "r\xff" "d"}, {"Sh\xfape", std::string(300, 'L')}, {"Mark", ":"}}),
    };
    ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
    // Looks for the exact bytes in the table, as hex: r, FF, d; then a, NUL, b, colon; then the
    // text "12 3:x". Without this, values repaired or cut short on the way in would leave the
    // later comparisons passing on easier data.
    for (const char* stored : {"72FF64", "6100623A", "313220333A78"}) {
      EXPECT_EQ(scalar_sql(store.file, fmt::format("SELECT COUNT(*) > 0 FROM message_facet_values"
                                                   " WHERE hex(facet_value) = '{}'", stored)),
                "1")
          << stored;
    }
  }

  // The facet listing assembled from the plain statements, in the given forms.
  ombrel::records::MessageFacetsResponse reference_listing(const MessageQueryPlan& plan, const QueryForms& forms) {
    // The group statement and the value statements for its groups run in one job on one
    // connection. The limits of the listing are applied here by hand, which makes the result
    // comparable to the store's own answer field by field.
    auto job = [plan, forms](Connection& c) -> DbResult<ombrel::records::MessageFacetsResponse> {
      ombrel::records::MessageFacetsResponse response;
      const auto rows = OMBREL_TRY(c.fetch_all(build_facet_group_query(plan, forms)));
      // Decided from the full row count before the loop stops at 200, so the 201st row counts as a
      // sign of more groups but is not listed.
      response.has_more_groups = rows.size() > 200;
      for (std::size_t i = 0; i < rows.size() && i < 200; ++i) {
        auto group = OMBREL_TRY(facet_group_from_row(rows[i]));
        for (const auto& row : OMBREL_TRY(c.fetch_all(build_facet_value_query(plan, group.scope, group.key, forms)))) {
          group.options.push_back(OMBREL_TRY(facet_value_from_row(row)));
        }
        // The flag has to be set before the list is cut: afterwards 101 options would have become
        // 100 and the surplus could no longer be seen.
        group.has_more_options = group.options.size() > 100;
        if (group.has_more_options) group.options.resize(100);
        response.groups.push_back(std::move(group));
      }
      return response;
    };
    auto listing = store.await(store.db->run_on_connection(std::move(job)));
    EXPECT_TRUE(listing) << (listing ? "" : listing.error().display_text());
    // On failure an empty listing is returned after the expectation above has already failed, so
    // the caller can go on comparing.
    return listing.value_or(ombrel::records::MessageFacetsResponse{});
  }

  // The listing of "get_message_facets", checked against the plain statements in both forms.
  void expect_listing_as_statements(const MessageQueryPlan& plan) {
    // Turns on the reading across queues for the search and for every filter. The second member
    // holds one entry per planned filter, so it is sized from the plan and not from the request,
    // whose filters without values are dropped.
    const QueryForms across{true, std::vector<bool>(plan.facet_filters.size(), true)};
    // The listing in the default forms is the yardstick. The other forms must agree with it first,
    // and then the listing made by the store, which is fetched in its own way.
    const auto expected = reference_listing(plan, {});
    EXPECT_EQ(reference_listing(plan, across), expected);
    auto listing = store.await(store.db->message_facets(plan));
    ASSERT_TRUE(listing) << listing.error().display_text();
    EXPECT_EQ(*listing, expected) << ombrel::records::to_json(*listing) << "\n" << ombrel::records::to_json(expected);
  }

  // Every message's packed facet set names its facet names and the ids of its values (each once,
  // under a name of the value's facet), and only messages with facet rows have one.
  void expect_facet_sets_as_rows() { expect_facet_sets_as_rows(store.file); }
  // Takes the file as a parameter so that an upgraded store can be checked as well as the
  // fixture's. It derives the expected entries from the plain rows with SQL, unpacks the stored
  // sets through SQLite directly, and compares the two as sorted lists of text.
  void expect_facet_sets_as_rows(const std::filesystem::path& file) {
    using Entries = std::vector<std::vector<std::string>>;
    // Each expected entry is a row id, a kind and a text. A value's id comes from the counts of
    // the message's own queue, so the same value in two queues has two ids. UNION and DISTINCT
    // reduce the repeated "x" in a's tags to a single entry.
    const auto expected = query_sql(
        file,
        "SELECT DISTINCT f.message_rowid, 'name', f.name_id FROM message_facet_values AS f"
        " UNION SELECT DISTINCT f.message_rowid, 'value', c.id || ' ' || n.scope || ' ' || n.facet_key_normalized"
        " FROM message_facet_values AS f INNER JOIN messages AS m ON m.rowid = f.message_rowid"
        " INNER JOIN facet_names AS n ON n.id = f.name_id INNER JOIN facet_value_counts AS c"
        " ON c.queue_id = m.queue_id AND c.scope = n.scope AND c.facet_key_normalized = n.facet_key_normalized"
        " AND c.facet_value = f.facet_value ORDER BY 1, 2, 3");
    // A packed set gives name ids without their facet, so this map supplies scope and key for the
    // name under which a value is listed.
    std::map<std::string, std::string> facet_of_name;
    for (const auto& row : query_sql(file, "SELECT id, scope || ' ' || facet_key_normalized FROM facet_names")) {
      facet_of_name[row[0]] = row[1];
    }
    Entries unpacked;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT message_rowid, facet_rows FROM message_facet_sets", -1, &statement, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto rowid = std::to_string(sqlite3_column_int64(statement, 0));
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 1));
      // SQLite returns a null pointer for an empty blob, hence the empty string in its place. The
      // length is asked for after the blob, so it describes the bytes just fetched.
      const std::string_view set(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
      // Carries the facet from a name entry to the value entries that follow it. It starts empty
      // for each message, so a value listed before its name would get no facet and fail the
      // comparison.
      std::string facet;
      std::size_t values = 0;
      EXPECT_TRUE(for_each_facet_set_entry(
          set,
          [&](std::int64_t name_id) {
            unpacked.push_back({rowid, "name", std::to_string(name_id)});
            facet = facet_of_name[std::to_string(name_id)];
            return true;
          },
          [&](std::int64_t value_id) {
            unpacked.push_back({rowid, "value", std::to_string(value_id) + " " + facet});
            ++values;
          }))
          << rowid;
      // A message without facet values must have no set at all, so a set that holds none is wrong
      // even if it unpacks well.
      EXPECT_GT(values, 0u) << rowid;
    }
    // The statement is finalized first because SQLite refuses to close a connection that still has
    // open statements.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // The count is kept before duplicates are removed. Comparing it afterwards reveals a repeated
    // entry, which the comparison with the distinct rows would not point out by itself.
    const auto listed = unpacked.size();
    std::sort(unpacked.begin(), unpacked.end());
    unpacked.erase(std::unique(unpacked.begin(), unpacked.end()), unpacked.end());
    EXPECT_EQ(unpacked.size(), listed) << "a name or a value listed twice in one set";
    // SQL sorted the row ids as numbers, while the unpacked entries are sorted as text, where "10"
    // comes before "9". Sorting both the same way leaves just real differences.
    auto sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(unpacked, sorted_expected);
    // Each set carries its message's queue and send time.
    EXPECT_EQ(scalar_sql(file, "SELECT COUNT(*) FROM message_facet_sets AS s LEFT JOIN messages AS m"
                               " ON m.rowid = s.message_rowid WHERE m.rowid IS NULL OR s.queue_id IS NOT m.queue_id"
                               " OR s.sent_timestamp_ms IS NOT m.sent_timestamp_ms"),
              "0");
  }

  StoreFixture store;
};

TEST_F(MessageQueryStore, KeysetPagesInBothDirections) {
  // Two rows a page puts the page breaks inside the run of equal times: newest first, one falls
  // between b and c and the next between d and e.
  auto request = request_for("q1", 2);
  EXPECT_EQ(all_pages(request), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  request.sort_direction = SortDirection::Asc;
  // Reversing the direction reverses the times but not the ids within one time, so b, c and d keep
  // their order here.
  EXPECT_EQ(all_pages(request), (std::vector<std::string>{"f", "e", "b", "c", "d", "a"}));

  // A cursor in the middle of equal times continues after its message id.
  request = request_for("q1", 10);
  // Newest first, what follows (2000, b) is c and d at the same time and then the older e and f.
  // Oldest first, it is c and d again and then the newer a.
  request.cursor = encode_cursor({2000, "b"});
  auto plan = plan_message_query(request);
  ASSERT_TRUE(plan);
  EXPECT_EQ(page_ids(*plan, 11), (std::vector<std::string>{"c", "d", "e", "f"}));
  request.sort_direction = SortDirection::Asc;
  plan = plan_message_query(request);
  EXPECT_EQ(page_ids(*plan, 11), (std::vector<std::string>{"c", "d", "a"}));
}

TEST_F(MessageQueryStore, SearchTermsNeverChangeTheMatchSyntax) {
  // "ORD" matches as a prefix regardless of case, so it finds the three orders but not d, whose
  // "OR" is shorter. "NEAR(" is searched as a word and occurs nowhere. A term of punctuation alone
  // yields no expression and finds the whole queue. "colour red" shows that attribute names and
  // values are searched along with bodies.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"order-42", {"a", "e"}},
      {"ORD", {"a", "c", "e"}},
      {"\"quoted\" OR", {"d"}},
      {"NOT", {"d"}},
      {"NEAR(", {}},
      {"*)(\"", {"a", "b", "c", "d", "e", "f"}},
      {"colour red", {"a", "c"}},
  };
  for (const auto& [term, expected] : cases) {
    auto request = request_for("q1");
    request.search_term = term;
    auto plan = plan_message_query(request);
    ASSERT_TRUE(plan);
    EXPECT_EQ(page_ids(*plan, 51), expected) << term;
  }
}

TEST_F(MessageQueryStore, DateBoundsAreInclusive) {
  auto request = request_for("q1");
  // Both bounds are the same instant, 2000 ms, so the three messages sent at that moment are found
  // only if both ends are inclusive.
  request.date_range_start = "1970-01-01T00:00:02Z";
  request.date_range_end = "1970-01-01T00:00:02Z";
  EXPECT_EQ(page_ids(*plan_message_query(request), 51), (std::vector<std::string>{"b", "c", "d"}));
  // A start after the end is no error for the planner; the range is merely empty.
  request.date_range_start = "1970-01-01T00:00:03Z";
  EXPECT_TRUE(page_ids(*plan_message_query(request), 51).empty());
}

TEST_F(MessageQueryStore, FacetFiltersAndValueCounts) {
  auto request = request_for("q1");
  request.facet_filters = {MessageFacetFilter{std::nullopt, "colour", {}},
                           MessageFacetFilter{"attribute", "colour", {"red", "blue"}}};
  // A filter without values sets no condition, and values within one filter are alternatives. Red
  // or blue therefore gives a, b, c and e; d is green and f has no colour.
  auto plan = plan_message_query(request);
  ASSERT_TRUE(plan);
  EXPECT_EQ(page_ids(*plan, 51), (std::vector<std::string>{"a", "b", "c", "e"}));
  // The same filters are added to a bare count so the SQL can be inspected. Two filters were
  // requested, yet one alias appears: the filter without values is dropped and takes up no number.
  QueryBuilder count("SELECT COUNT(*) AS n FROM messages AS m");
  push_message_filters(count, *plan, "m", std::nullopt, false);
  EXPECT_NE(count.sql().find("mf_filter_0"), std::string::npos);
  EXPECT_EQ(count.sql().find("mf_filter_1"), std::string::npos);

  // The counted facet's own filters are left out (with or without scope); other facets apply.
  request.facet_filters = {MessageFacetFilter{std::nullopt, "colour", {"red"}},
                           MessageFacetFilter{"attribute", "colour", {"red"}},
                           MessageFacetFilter{"body", "kind", {"order-42", "refund"}}};
  plan = plan_message_query(request);
  ASSERT_TRUE(plan);
  // The colour filters are ignored here and the kind filter is kept, which leaves a (red), b and e
  // (both blue). Message c is an order-7 and falls out.
  EXPECT_EQ(facet_values(*plan, "attribute", "colour"), (std::vector<std::string>{"blue=2", "red=1"}));
  // Now the kind filter is ignored and both colour filters hold, leaving a and c with one kind
  // each. The higher counts come first elsewhere; these two are equal and so sort by value.
  EXPECT_EQ(facet_values(*plan, "body", "kind"), (std::vector<std::string>{"order-42=1", "order-7=1"}));

  // A value carried twice by one message counts once; equal counts sort by value.
  request.facet_filters.clear();
  plan = plan_message_query(request);
  // The tag y is on a and b. Message a lists x twice, which still counts as one message, and z is
  // on c alone.
  EXPECT_EQ(facet_values(*plan, "body", "tags"), (std::vector<std::string>{"y=2", "x=1", "z=1"}));

  // Two filters on one facet must both hold.
  request.facet_filters = {MessageFacetFilter{"attribute", "colour", {"red"}},
                           MessageFacetFilter{"attribute", "colour", {"blue"}}};
  // Values inside one filter are alternatives, but separate filters are combined, and no message
  // here is both red and blue.
  EXPECT_TRUE(page_ids(*plan_message_query(request), 51).empty());
}

TEST_F(MessageQueryStore, FacetValuesStopAtOneHundredAndOne) {
  std::vector<ombrel::records::CachedMessage> many;
  for (int i = 0; i < 120; ++i) {
    // The zero-padded numbers make text order the same as numeric order, so the first of many
    // equally frequent values is known to be v000.
    many.push_back(make_message("q2", "n" + std::to_string(i), 100 + i, "x", {{"Slot", fmt::format("v{:03}", i)}}));
  }
  ASSERT_TRUE(store.await(store.db->cache_messages(many)));
  auto values = facet_values(*plan_message_query(request_for("q2")), "attribute", "slot");
  // The statement stops at one value more than the 100 a listing shows. The extra one tells the
  // listing that options were left out without counting the remaining 19.
  ASSERT_EQ(values.size(), 101u);
  EXPECT_EQ(values.front(), "v000=1");
}

// The facet listing keeps 200 groups of 100 values and says when it left more out.
TEST_F(MessageQueryStore, FacetListingKeepsTwoHundredGroupsOfOneHundredValues) {
  struct Case {
    std::string queue_id;
    int groups;
    int values;
  };
  // q3 sits exactly on both limits and q4 one above each, so a comparison that is off by one fails
  // in one of the two queues.
  for (const Case& c : {Case{"q3", 200, 100}, Case{"q4", 201, 101}}) {
    insert_queue(store.file, c.queue_id);
    std::vector<ombrel::records::CachedMessage> messages;
    // One attribute group with `values` values, and `groups - 1` body groups of one value each.
    for (int i = 0; i < c.values; ++i) {
      messages.push_back(
          make_message(c.queue_id, fmt::format("m{:03}", i), 100 + i, "x", {{"Slot", fmt::format("v{:03}", i)}}));
    }
    std::string body = "{";
    // Builds one JSON object with a key per group: k000 to k198 for q3 and k000 to k199 for q4.
    // The Slot attribute supplies the remaining group, hence one key fewer than groups.
    for (int i = 0; i + 1 < c.groups; ++i) body += fmt::format("{}\"k{:03}\":1", i == 0 ? "" : ",", i);
    // One message carries the whole set of body keys. It was sent at 50 ms, inside the date range
    // used below, but it holds neither the word "x" nor a Slot value.
    messages.push_back(make_message(c.queue_id, "wide", 50, body + "}"));
    ASSERT_TRUE(store.await(store.db->cache_messages(messages)));

    // The whole queue (read from its counts), and narrowed to all of its messages by a date range,
    // or to some by a search or a ticked value (read from the messages found): the limits hold.
    std::vector<QueryCachedMessagesRequest> requests(4, request_for(c.queue_id));
    requests[1].date_range_start = "1970-01-01T00:00:00Z";
    requests[2].search_term = "x";
    requests[3].facet_filters = {MessageFacetFilter{"attribute", "slot", {"v000", "v001"}}};
    for (const auto& request : requests) {
      const auto plan = plan_message_query(request).value();
      SCOPED_TRACE(c.queue_id + " " + ombrel::records::to_json(request));
      auto facets = store.await(store.db->message_facets(plan));
      ASSERT_TRUE(facets) << facets.error().display_text();
      const bool more = c.queue_id == "q4";
      // Tells whether the message with the many body keys is among those found. A search for "x"
      // or a ticked Slot value leaves it out, and then Slot is the one group.
      const bool wide_found = !request.search_term && request.facet_filters.empty();
      EXPECT_EQ(facets->has_more_groups, more && wide_found);
      ASSERT_EQ(facets->groups.size(), wide_found ? 200u : 1u);
      EXPECT_EQ(facets->groups.front().label, "Slot");
      // This holds even for the request that ticks v000 and v001, because a facet's own filter
      // does not narrow the values listed for it.
      EXPECT_EQ(facets->groups.front().options.size(), 100u);
      EXPECT_EQ(facets->groups.front().has_more_options, more);
      if (wide_found) {
        // Slot comes first and takes one of the 200 places, so the last body key shown is k198. In
        // q4 the key k199 is the one that gets cut.
        EXPECT_EQ(facets->groups.back().label, "k198");
      }
      expect_listing_as_statements(plan);
    }
  }
}

// A store of 600 messages in a queue: a value held by a third of them, one held by each, a tag
// array; under each narrowing the listing counts what the plain statements count.
TEST_F(MessageQueryStore, ValuesOfManyMessagesUnderEveryNarrowing) {
  insert_queue(store.file, "q5");
  std::vector<ombrel::records::CachedMessage> messages;
  for (int i = 0; i < 600; ++i) {
    // Send times run from 10,000 to 15,990 ms in steps of 10, so a date bound maps directly to an
    // index. Where i % 7 equals i % 3, as for 0, 1 and 2, both tags are the same and the message
    // must count once. Doubled braces stand for single ones in the format string.
    messages.push_back(make_message(
        "q5", fmt::format("n{:03}", i), 10'000 + i * 10,
        fmt::format(R"({{"kind":"order","n":{},"tags":["t{}","t{}"],"word":"{}"}})", i, i % 7, i % 3,
                    i % 2 ? "parcel" : "letter"),
        {{"Status", i % 3 == 0 ? "shipped" : (i % 3 == 1 ? "paid" : "packed")}, {"Trace", fmt::format("t-{:04}", i)}}));
  }
  // Stepping by 200 reaches exactly the end because 600 is a multiple of 200; another number of
  // messages would make the last batch read past the vector.
  for (std::size_t at = 0; at < messages.size(); at += 200) {
    std::vector<ombrel::records::CachedMessage> batch(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                                      messages.begin() + static_cast<std::ptrdiff_t>(at + 200));
    ASSERT_TRUE(store.await(store.db->cache_messages(batch)));
    if (at == 0) {
      // Between the first 200 and the rest, another queue's 1,000 messages of values of their own,
      // so that the values of the two parts are far apart among the stored values.
      insert_queue(store.file, "q6");
      std::vector<ombrel::records::CachedMessage> interlude;
      for (int i = 0; i < 1000; ++i) {
        // Four attributes with a different value in each message give 4,000 values between the two
        // parts of q5.
        interlude.push_back(make_message("q6", fmt::format("i{:04}", i), 5'000 + i, "x",
                                         {{"A", fmt::format("a{}", i)}, {"B", fmt::format("b{}", i)},
                                          {"C", fmt::format("c{}", i)}, {"D", fmt::format("d{}", i)}}));
      }
      ASSERT_TRUE(store.await(store.db->cache_messages(interlude)));
    }
  }
  struct Case {
    const char* name;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::string> search_term;
    std::vector<MessageFacetFilter> filters;
  };
  // The bounds translate to indexes: 11.5 s to 13 s is 150 to 300, up to 11.99 s is the first
  // batch of 200, and 10.5 s to 14.49 s is 50 to 449, which lies on both sides of q6's values. The
  // range ending at 5 s is empty for q5 although q6 has a message at exactly that time, so a
  // missing queue condition would show.
  const Case cases[] = {
      {"a quarter of the queue by date", "1970-01-01T00:00:11.5Z", "1970-01-01T00:00:13Z", std::nullopt, {}},
      {"the first third by date", std::nullopt, "1970-01-01T00:00:11.99Z", std::nullopt, {}},
      {"the last two thirds by date", "1970-01-01T00:00:12Z", std::nullopt, std::nullopt, {}},
      {"two thirds by date, across the other queue's values", "1970-01-01T00:00:10.5Z", "1970-01-01T00:00:14.49Z",
       std::nullopt, {}},
      {"most of the queue by date", "1970-01-01T00:00:10.3Z", std::nullopt, std::nullopt, {}},
      {"dates before the queue", std::nullopt, "1970-01-01T00:00:05Z", std::nullopt, {}},
      {"one value", std::nullopt, std::nullopt, std::nullopt, {MessageFacetFilter{"attribute", "status", {"shipped"}}}},
      {"one tag", std::nullopt, std::nullopt, std::nullopt, {MessageFacetFilter{std::nullopt, "tags", {"t1"}}}},
      {"a search", std::nullopt, std::nullopt, "parcel", {}},
      {"search and value", std::nullopt, std::nullopt, "parcel",
       {MessageFacetFilter{"attribute", "status", {"paid", "packed"}}}},
      {"dates and value", "1970-01-01T00:00:12Z", std::nullopt, std::nullopt,
       {MessageFacetFilter{"attribute", "status", {"paid"}}}},
      {"dates, search and two values", "1970-01-01T00:00:11Z", "1970-01-01T00:00:14Z", "letter",
       {MessageFacetFilter{"attribute", "status", {"shipped"}}, MessageFacetFilter{"body", "tags", {"t0", "t2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_for("q5");
    request.date_range_start = c.start;
    request.date_range_end = c.end;
    request.search_term = c.search_term;
    request.facet_filters = c.filters;
    expect_listing_as_statements(plan_message_query(request).value());
  }
}

// A store written before the packed facet sets existed (its layout made by the first seven
// migrations alone, its rows those the cache write stores in that layout's tables) gets the sets
// from its rows when it is upgraded, and answers every listing as a store written fresh.
TEST_F(MessageQueryStore, AnUpgradedStoreAnswersAsAFreshOne) {
  add_messages_of_two_labels();
  add_messages_of_awkward_values();

  // Its file is filled with SQL before the store is opened, so that opening it is what performs
  // the upgrade.
  StoreFixture older;
  std::string layout = "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
                       " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
                       " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);";
  for (const auto& migration : embedded_migrations()) {
    // Stopping at the first version above 7 relies on the migrations being listed in ascending
    // order of version.
    if (migration.version > 7) break;
    std::string checksum;
    // The checksum is written as hex digits for an SQL blob literal. Reading it as unsigned bytes
    // keeps values above 7F from being formatted as negative numbers.
    for (const unsigned char c : migration_checksum(migration.sql)) checksum += fmt::format("{:02X}", c);
    layout += std::string(migration.sql) +
              fmt::format("INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
                          " VALUES ({}, '{}', TRUE, X'{}', 1);",
                          migration.version, migration.description, checksum);
  }
  exec_sql(older.file, layout);
  // Row ids are copied along with the messages because facet rows refer to messages by row id.
  // Columns are spelled out where the fresh tables have more than the old ones, such as the id of
  // a value count. The last statement makes SQLite's full-text index anew from the messages, as it
  // was not copied.
  exec_sql(older.file, fmt::format(
                           "ATTACH '{1}' AS fresh;"
                           "INSERT INTO queues SELECT id, queue_arn, name, url, region, queue_type, approximate_message_count,"
                           " visibility_timeout, message_retention_period, dead_letter_queue, last_fetched, created_at,"
                           " updated_at FROM fresh.queues;"
                           "INSERT INTO messages (rowid, {0}) SELECT rowid, {0} FROM fresh.messages;"
                           "INSERT INTO facet_names SELECT * FROM fresh.facet_names;"
                           "INSERT INTO message_facet_values SELECT * FROM fresh.message_facet_values;"
                           "INSERT INTO facet_value_counts SELECT queue_id, scope, facet_key_normalized, facet_value,"
                           " message_count FROM fresh.facet_value_counts;"
                           "INSERT INTO facet_name_counts SELECT * FROM fresh.facet_name_counts;"
                           "INSERT INTO message_search (message_search) VALUES ('rebuild');",
                           "id, queue_id, queue_name, message_id, receipt_handle, body, preview_text, searchable_text,"
                           " system_attributes, message_attributes, sent_timestamp, sent_timestamp_ms,"
                           " approximate_receive_count, cached_at, resolved_body, external_payload_ref,"
                           " external_payload_status, external_payload_size_bytes, external_payload_error,"
                           " external_payload_not_utf8",
                           store.file.string()));
  // Confirms the starting point: if the old layout already had the table, the upgrade would have
  // nothing to build and the comparisons would prove little.
  ASSERT_EQ(scalar_sql(older.file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'message_facet_sets'"), "0");
  ASSERT_TRUE(older.open_and_initialize());
  // The newest recorded version must be the last embedded one, which shows that the migrations
  // after the seventh ran and that the hand-written records of the first seven were accepted.
  EXPECT_EQ(scalar_sql(older.file, "SELECT MAX(version) FROM schema_migrations"),
            std::to_string(embedded_migrations().back().version));
  EXPECT_EQ(scalar_sql(older.file, "SELECT COUNT(*) FROM message_facet_sets"),
            scalar_sql(store.file, "SELECT COUNT(*) FROM message_facet_sets"));
  expect_facet_sets_as_rows(older.file);

  for (const char* queue : {"q1", "q2"}) {
    // The first request stays the whole queue; the others narrow it by date, by search, by colour
    // including a value that is not UTF-8, and by kind together with an end date.
    std::vector<QueryCachedMessagesRequest> requests(5, request_for(queue));
    requests[1].date_range_start = "1970-01-01T00:00:01Z";
    requests[2].search_term = "order";
    requests[3].facet_filters = {MessageFacetFilter{"attribute", "colour", {"red", "r\xff" "d"}}};
    requests[4].facet_filters = {MessageFacetFilter{"body", "kind", {"order-42"}}};
    requests[4].date_range_end = "1970-01-01T00:00:02.5Z";
    for (const auto& request : requests) {
      SCOPED_TRACE(std::string(queue) + " " + ombrel::records::to_json(request));
      const auto plan = plan_message_query(request).value();
      auto fresh = store.await(store.db->message_facets(plan));
      auto upgraded = older.await(older.db->message_facets(plan));
      ASSERT_TRUE(fresh && upgraded);
      EXPECT_EQ(*upgraded, *fresh);
      // Two empty listings would be equal as well, so this makes sure that the comparison above
      // had something to compare.
      EXPECT_FALSE(fresh->groups.empty());
    }
  }

  // Written to again after the upgrade, it still counts as the fresh store does.
  const std::vector<ombrel::records::CachedMessage> again{
      make_message("q1", "a", 3000, R"({"kind":"refund","tags":["x"]})", {{"Colour", "blue"}}, 2000)};
  // Message a changes its kind from order-42 to refund, its colour from red to blue, and loses the
  // tag y. The same write goes to both stores, so old entries must be withdrawn from upgraded sets
  // and counts too.
  ASSERT_TRUE(store.await(store.db->cache_messages(again)));
  ASSERT_TRUE(older.await(older.db->cache_messages(again)));
  auto request = request_for("q1");
  // In the fresh data a was an order; it is found by this term only if the rewrite also reached
  // the search index. It then joins b and h.
  request.search_term = "refund";
  const auto plan = plan_message_query(request).value();
  EXPECT_EQ(older.await(older.db->message_facets(plan)).value(), store.await(store.db->message_facets(plan)).value());
  expect_facet_sets_as_rows(older.file);
}

// A set that cannot be read back is refused as such, never counted in part.
TEST_F(MessageQueryStore, AMalformedFacetSetIsRefused) {
  // Overwrites the stored set of one message directly in the file, bypassing the store's own
  // writing of sets.
  exec_sql(store.file,
           "UPDATE message_facet_sets SET facet_rows = X'0102058F'"
           " WHERE message_rowid = (SELECT rowid FROM messages WHERE queue_id = 'q1' AND message_id = 'a')");
  auto request = request_for("q1");
  // The search matters: a listing of the whole queue is read from its counts, whereas a narrowed
  // one reads the sets of the messages found, and a is among them.
  request.search_term = "order";
  auto listing = store.await(store.db->message_facets(plan_message_query(request).value()));
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.error().display_text().find("a message's facet set is malformed"), std::string::npos)
      << listing.error().display_text();
}

// The forms that read across queues return what the queue-walking forms return, on every queue
// of the store, and so does the store's choice between them.
TEST_F(MessageQueryStore, EveryFormFindsTheSameMessages) {
  using ombrel::records::FacetValue;
  struct Case {
    const char* name;
    std::optional<std::string> search_term;
    std::vector<MessageFacetFilter> filters;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {}},
      {"two-word search", "order 42", {}},
      {"search of every message", "colour", {}},
      {"search with no match", "nowhere", {}},
      {"one filter", std::nullopt, {MessageFacetFilter{"attribute", "colour", {"red", "blue"}}}},
      {"filter without scope and search", "order", {MessageFacetFilter{std::nullopt, "kind", {"order-42", "order-7"}}}},
      {"two filters", std::nullopt,
       {MessageFacetFilter{"attribute", "colour", {"red"}}, MessageFacetFilter{"body", "tags", {"x", "z"}}}},
      {"filter of no message", std::nullopt, {MessageFacetFilter{"body", "kind", {"absent"}}}},
      {"filter without values", std::nullopt, {MessageFacetFilter{"body", "kind", {}}}},
      {"filter of a key under two labels", std::nullopt, {MessageFacetFilter{"attribute", "colour", {"red"}}}},
      {"search and two filters", "order",
       {MessageFacetFilter{std::nullopt, "colour", {"red", "blue"}}, MessageFacetFilter{"body", "tags", {"x"}}}},
      {"two filters on one facet", std::nullopt,
       {MessageFacetFilter{"body", "kind", {"order-42"}}, MessageFacetFilter{"body", "kind", {"refund", "order-42"}}}},
      {"filter of a value that is not UTF-8", std::nullopt, {MessageFacetFilter{"attribute", "colour", {"r\xff" "d"}}}},
      {"filter of a value holding a NUL byte", std::nullopt,
       {MessageFacetFilter{"attribute", "mark", {std::string("a\0b:", 4), ":"}}}},
  };
  // The facets to count include a key written under two labels and one whose values hold a NUL
  // byte or a lone colon. Some are absent from one of the queues, where the forms must agree on an
  // empty result.
  const std::pair<const char*, const char*> facets[] = {
      {"attribute", "colour"}, {"body", "kind"}, {"body", "tags"}, {"body", "a_b"}, {"attribute", "mark"}};
  add_messages_of_two_labels();
  add_messages_of_awkward_values();
  // Each case also with date bounds that leave some of the messages out.
  const std::pair<std::optional<std::string>, std::optional<std::string>> date_bounds[] = {
      {std::nullopt, std::nullopt}, {"1970-01-01T00:00:01Z", "1970-01-01T00:00:02.5Z"}};
  // Returns -1 when the count fails, a number no real count can equal, so a failure cannot pass
  // for an empty result.
  auto run_count = [&](const QueryBuilder& query) {
    auto job = [query](Connection& c) { return c.fetch_optional(query); };
    auto row = store.await(store.db->run_on_connection(std::move(job)));
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->integer("total").value_or(-1) : -1;
  };
  auto run_facets = [&](const QueryBuilder& query) {
    auto job = [query](Connection& c) { return c.fetch_all(query); };
    auto rows = store.await(store.db->run_on_connection(std::move(job)));
    EXPECT_TRUE(rows);
    std::vector<FacetValue> values;
    for (const auto& row : rows.value_or(std::vector<Row>{})) values.push_back(facet_value_from_row(row).value());
    return values;
  };
  // The value counts in the forms the sizes favour, measured and read on one connection.
  auto run_chosen_facets = [&](const MessageQueryPlan& plan, const std::string& scope, const std::string& key) {
    // Measuring, choosing and reading happen inside one job, so no other job's write comes between
    // the sizes and the statement chosen from them.
    auto job = [plan, scope, key](Connection& c) -> DbResult<std::vector<FacetValue>> {
      const auto forms = choose_query_forms(plan, OMBREL_TRY(measure_query_sizes(c, plan)));
      const auto rows = OMBREL_TRY(c.fetch_all(build_facet_value_query(plan, scope, key, forms)));
      std::vector<FacetValue> values;
      for (const auto& row : rows) values.push_back(OMBREL_TRY(facet_value_from_row(row)));
      return values;
    };
    return store.await(store.db->run_on_connection(std::move(job))).value_or(std::vector<FacetValue>{});
  };
  for (const auto& c : cases) {
    for (const auto& [start, end] : date_bounds)
    for (const char* queue : {"q1", "q2"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + queue + (start ? " within dates" : ""));
      auto request = request_for(queue);
      request.search_term = c.search_term;
      request.facet_filters = c.filters;
      // In q1 the bounds keep b, c, d, e and g and leave out a, f and h. In q2 they keep b, sent
      // exactly at the upper bound, and c.
      request.date_range_start = start;
      request.date_range_end = end;
      const auto plan = plan_message_query(request).value();
      const QueryForms across{true, std::vector<bool>(plan.facet_filters.size(), true)};

      const auto total = run_count(build_message_count_query(plan));
      // The page limit of 51 is well above the eight messages of the larger queue, so the page
      // holds every match and its length is an independent check of the count.
      EXPECT_EQ(total, static_cast<std::int64_t>(page_ids(plan, 51).size()));
      EXPECT_EQ(run_count(build_message_count_query(plan, across)), total);
      // The store's own count selects a form by itself and must match both fixed forms.
      EXPECT_EQ(store.await(store.db->count_cached_messages(plan)).value_or(-1), total);
      for (const auto& [scope, key] : facets) {
        SCOPED_TRACE(key);
        const auto values = run_facets(build_facet_value_query(plan, scope, key));
        EXPECT_EQ(run_facets(build_facet_value_query(plan, scope, key, across)), values);
        EXPECT_EQ(run_chosen_facets(plan, scope, key), values);
      }
      expect_listing_as_statements(plan);
    }
  }
}

// The counts the listing reads for a whole queue follow every write and deletion of messages:
// a message written again with other facets, one removed, a queue's messages cleared, a queue
// deleted with its messages.
TEST_F(MessageQueryStore, TheListingFollowsWritesAndDeletions) {
  // Runs after each change and checks both ways a listing is read: the whole queue from its kept
  // counts, and a ticked colour or a start date from the messages found. The stored sets are then
  // compared with the rows of the whole file.
  auto expect_all_queues = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const char* queue : {"q1", "q2"}) {
      SCOPED_TRACE(queue);
      expect_listing_as_statements(plan_message_query(request_for(queue)).value());
      auto ticked = request_for(queue);
      ticked.facet_filters = {MessageFacetFilter{"attribute", "colour", {"red"}}};
      expect_listing_as_statements(plan_message_query(ticked).value());
      auto dated = request_for(queue);
      dated.date_range_start = "1970-01-01T00:00:01Z";
      expect_listing_as_statements(plan_message_query(dated).value());
    }
    expect_facet_sets_as_rows();
  };
  add_messages_of_two_labels();
  add_messages_of_awkward_values();
  expect_all_queues("as written");

  // Written again, later: another colour, a tag dropped and one added, a second label of a key.
  std::vector<ombrel::records::CachedMessage> again{
      make_message("q1", "a", 3000, R"({"kind":"order-42","tags":["y","w"]})", {{"Colour", "blue"}, {"COLOUR", "blue"}},
                   2000),
      make_message("q2", "b", 2500, R"({"kind":"refund","a_b":"x"})", {{"colour", "red"}}, 2000),
      make_message("q1", "b", 2000, R"({"kind":"refund","tags":["y"]})", {{"Colour", "blue"}}, 2000),
  };
  // Message a in q1 drops the tag x, gains w and has its colour under two spellings; b in q2 loses
  // one label of each doubled key; b in q1 keeps its facets. Old contributions must be taken out
  // before new ones are added, or the counts would drift upwards.
  ASSERT_TRUE(store.await(store.db->cache_messages(again)));
  expect_all_queues("written again");

  // The removal runs in a transaction, so its changes are committed together or not at all. A
  // failed assertion inside leaves just the lambda, and the test itself goes on.
  auto remove = [&](std::string queue, std::string message) {
    auto job = [queue, message](Connection& c) { return Database::remove_cached_message(c, queue, message); };
    ASSERT_TRUE(store.await(store.db->run_in_transaction(std::move(job))));
  };
  remove("q1", "a");
  remove("q2", "b");
  expect_all_queues("two removed");

  ASSERT_TRUE(store.await(store.db->delete_queue_messages("q1")));
  expect_all_queues("q1 cleared");
  // Requires the rows to be gone, not merely to have reached a count of zero, which a comparison
  // of listings might not reveal.
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM facet_value_counts WHERE queue_id = 'q1'"), "0");

  // SQLite applies foreign key actions only on connections where they are switched on, so the
  // setting is made in the same call as the deletion.
  exec_sql(store.file, "PRAGMA foreign_keys = ON; DELETE FROM queues WHERE id = 'q2';");
  // q1 was cleared before and q2 is now deleted, so whole tables can be checked for being empty
  // without a condition on the queue.
  for (const char* table : {"message_facet_values", "message_facet_sets", "facet_value_counts", "facet_name_counts"}) {
    EXPECT_EQ(scalar_sql(store.file, fmt::format("SELECT COUNT(*) FROM {}", table)), "0") << table;
  }
}

TEST_F(MessageQueryStore, TheFormsFollowTheSizesInvolved) {
  // q1 holds six of the store's seven messages, q2 one; "red" is the colour of three, two in q1.
  auto sizes_of = [&](const char* queue, std::optional<std::string> term, std::vector<MessageFacetFilter> filters) {
    auto request = request_for(queue);
    request.search_term = std::move(term);
    request.facet_filters = std::move(filters);
    const auto plan = plan_message_query(request).value();
    auto job = [plan](Connection& c) { return measure_query_sizes(c, plan); };
    auto sizes = store.await(store.db->run_on_connection(std::move(job))).value();
    return std::pair(sizes, choose_query_forms(plan, sizes));
  };
  const MessageFacetFilter red{"attribute", "colour", {"red"}};
  // The second filter has no values. It still has its place in the results, with 0 rows and no set
  // of its own, so positions in the sizes and forms match those of the plan's filters.
  auto [large_queue, large_forms] = sizes_of("q1", "order", {red, MessageFacetFilter{"attribute", "colour", {}}});
  EXPECT_EQ(large_queue.queue_messages, 6);
  EXPECT_EQ(large_queue.store_messages, 7);
  // The count covers the whole store, not just the queue: red is on a and c in q1 and on a in q2,
  // which makes 3. That is below twice the queue's six messages, so the count ran to its end.
  EXPECT_EQ(large_queue.filter_rows, (std::vector<std::int64_t>{3, 0}));
  EXPECT_TRUE(large_forms.walk_matches);
  EXPECT_EQ(large_forms.filter_sets, (std::vector<bool>{true, false}));

  // On the small queue the filter's count stops once it exceeds twice the queue, and the queue is walked.
  const MessageFacetFilter red_or_blue{"attribute", "colour", {"red", "blue"}};
  auto [small_queue, small_forms] = sizes_of("q2", "order", {red_or_blue});
  EXPECT_EQ(small_queue.queue_messages, 1);
  // Red and blue together occur five times in the store. Twice the one message of q2 is 2, so
  // counting ends at 3, the first number above it; the result says "too many", not how many.
  EXPECT_EQ(small_queue.filter_rows, (std::vector<std::int64_t>{3}));
  EXPECT_FALSE(small_forms.walk_matches);
  EXPECT_EQ(small_forms.filter_sets, (std::vector<bool>{false}));

  // Without a search or a filter nothing is counted: there is no form to choose.
  auto [no_search, no_search_forms] = sizes_of("q1", std::nullopt, {});
  // The store's size is left unset rather than zero, which distinguishes "not measured" from an
  // empty store.
  EXPECT_FALSE(no_search.store_messages.has_value());
  // q1 really holds six messages, so the 0 is the starting value and shows that the queue was not
  // counted either.
  EXPECT_EQ(no_search.queue_messages, 0);
  EXPECT_FALSE(no_search_forms.walk_matches);
}

}  // namespace
