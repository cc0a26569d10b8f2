/*
 * Fills a new store file with generated order messages for the message list benchmark. The
 * generator derives a message from its number through a fixed mixing function, so the same number,
 * queue and search text give the same message in each run. The queue list, the table of shares and
 * the seeding loop depend on one shared order: the measured queue first, then the others as the
 * table has them, then the idle one. Seeding lists the queues first, then caches messages in
 * batches, queue after queue, with one counter running through them all.
 */
#include "seeded_store.hpp"

#include "records/view_state.hpp"
#include "support/time.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <utility>

namespace ombrel::bench_ui_list {

namespace {

struct OtherQueue {
  std::string name;
  double share;  // of the messages outside the measured queue
};
// Order matters twice: seed_store pairs entry i with queue i + 1 of bench_queues, and the last
// entry takes whatever the earlier shares leave. Each name must start with the six characters
// "bench-", which bench_queues cuts off to build the id.
const std::vector<OtherQueue> kOtherQueues = {{"bench-refunds", 0.6}, {"bench-payments", 0.4}};

// Unsigned arithmetic wraps by definition, so a given input has one result on every platform. The
// constant added first keeps 0 from mapping to 0, which the shifts and multiplications alone would
// do; message 0 starts from that input.
std::uint64_t mix(std::uint64_t x) {  // splitmix64: a fixed, well-spread value per message and field
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A value drawn from `values` with weights that fall off (the first is the most common).
template <std::size_t N>
const char* skewed(const char* const (&values)[N], std::uint64_t r) {
  // The weights are N, N-1, ... 1. For the six entries of kEvents the total is 21, so the first
  // comes up about 6 times in 21 and the last once.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < N; ++i) total += N - i;
  std::uint64_t pick = r % total;
  for (std::size_t i = 0; i < N; ++i) {
    // Walks the weights until the pick falls inside one. With six values and a pick of 8: 8 is not
    // below 6, 2 is left, 2 is below 5, so the second value is returned.
    if (pick < N - i) return values[i];
    pick -= N - i;
  }
  // Not reached by a pick, as it starts below the sum of the weights; it gives the function a
  // return on every path.
  return values[0];
}

// In the tables read through skewed, position is weight: moving an entry changes how often it
// appears. Tables indexed directly with a remainder, such as kCities and kTenants, are drawn
// evenly.
const char* const kEvents[] = {"order.updated", "order.created", "order.paid", "order.shipped", "order.cancelled",
                               "order.refunded"};
const char* const kStatus[] = {"shipped", "paid", "delivered", "pending", "packed", "cancelled", "refunded"};
const char* const kChannels[] = {"web", "ios", "android", "pos", "partner"};
const char* const kCurrencies[] = {"EUR", "USD", "GBP", "SEK", "PLN"};
// message_of indexes this table and kTags with a literal 8. Fewer entries would be read past the
// end, and added ones would not be drawn until that number changes too.
const char* const kPromos[] = {"SPRING10", "FREESHIP", "WELCOME5", "VIP20", "BLACKFRIDAY", "LOYALTY", "APP15",
                               "BUNDLE3"};
const char* const kTiers[] = {"bronze", "silver", "gold", "platinum"};
const char* const kRegions[] = {"eu-west", "eu-central", "eu-north", "us-east", "us-west", "ap-south", "ap-east",
                                "sa-east"};
const char* const kMethods[] = {"standard", "express", "next-day", "pickup"};
const char* const kCities[] = {"Berlin", "Paris", "Madrid", "Rome", "Vienna", "Warsaw", "Prague", "Lisbon", "Dublin",
                               "Amsterdam", "Brussels", "Copenhagen", "Stockholm", "Oslo", "Helsinki", "Zurich",
                               "Munich", "Hamburg", "Lyon", "Milan", "Porto", "Krakow", "Gdansk", "Tallinn", "Riga",
                               "Vilnius", "Budapest", "Sofia", "Athens", "Zagreb", "Ljubljana", "Bratislava",
                               "Seville", "Valencia", "Naples", "Turin", "Marseille", "Toulouse", "Cologne",
                               "Frankfurt"};
const char* const kCountries[] = {"DE", "FR", "ES", "IT", "AT", "PL", "CZ", "PT", "IE", "NL", "BE", "DK"};
const char* const kTags[] = {"gift", "fragile", "priority", "b2b", "subscription", "first-order", "vip", "backorder"};
const char* const kTenants[] = {"acme", "globex", "initech", "umbrella", "hooli", "stark", "wayne", "wonka",
                                "tyrell", "cyberdyne", "soylent", "oscorp"};
const char* const kNoteWords[] = {
    "customer", "asked", "for", "the", "delivery", "to", "be", "left", "at", "door", "please", "call", "before",
    "arrival", "item", "was", "out", "of", "stock", "replaced", "with", "similar", "model", "invoice", "sent",
    "again", "after", "address", "change", "courier", "reported", "delay", "due", "weather", "warehouse", "picked",
    "packed", "label", "printed", "payment", "confirmed", "by", "bank", "transfer", "card", "authorised", "partial",
    "shipment", "remaining", "items", "follow", "next", "week", "gift", "wrap", "requested", "note", "included",
    "return", "window", "extended", "loyalty", "points", "applied", "discount", "code", "expired", "support",
    "ticket", "opened", "closed", "resolved", "escalated", "manager", "approved", "exchange", "size", "colour",
    "wrong", "missing", "box", "opened", "signed", "neighbour", "pickup", "point", "locker", "code", "sms"};

// The two words of the search: `first` in 1 message of 9, `second` in 1 of 5, both rarely
// elsewhere; neither word is in kNoteWords.
bool has_word(std::uint64_t r, std::uint64_t one_in) { return r % one_in == 0; }

std::string note_of(std::int64_t n, const std::string& search) {
  // Without a space, find gives npos, so the whole search becomes the first word and the second
  // stays empty. With several spaces, everything after the first one counts as the second word.
  const auto space = search.find(' ');
  const std::string first = search.substr(0, space);
  const std::string second = space == std::string::npos ? "" : search.substr(space + 1);
  std::string note;
  const std::uint64_t r = mix(static_cast<std::uint64_t>(n) * 31 + 7);
  const std::size_t words = 110 + r % 40;
  // The places are 3 to 22 here and 10 to 39 below, both under the least word count of 110, so a
  // chosen word is always written. SIZE_MAX stands for nowhere, as the loop index does not reach
  // it.
  const std::size_t first_at = has_word(mix(r + 1), 9) ? 3 + r % 20 : SIZE_MAX;
  // The two places cannot meet: r % 20 and r % 30 differ by a multiple of 10, while the offsets 3
  // and 10 differ by 7. So neither search word pushes the other out.
  const std::size_t second_at = !second.empty() && has_word(mix(r + 2), 5) ? 10 + r % 30 : SIZE_MAX;
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) note.push_back(' ');
    if (i == first_at) note += first;
    else if (i == second_at) note += second;
    else note += kNoteWords[mix(r + 10 + i) % std::size(kNoteWords)];
  }
  return note;
}

std::string iso_time(std::int64_t ms) {
  return support::format_rfc3339(support::UtcTime(std::chrono::milliseconds(ms)), support::UtcDesignator::Z);
}

// One received message of about 1.5 KB: an order event with nested objects, two arrays of scalars,
// an array of item objects and a free-text note; the four system attributes a fetch asks for and
// three message attributes.
}  // namespace

records::CachedMessage message_of(std::int64_t n, const std::string& queue_id, const std::string& queue_name,
                                  const std::string& search) {
  // Each field mixes r with its own offset, which keeps the fields' values apart. Reusing an
  // offset would tie two fields together, and changing one changes the seeded data.
  const std::uint64_t r = mix(static_cast<std::uint64_t>(n));
  auto pick = [&](auto& values, int field) { return skewed(values, mix(r + static_cast<std::uint64_t>(field))); };
  // Message n falls within its own second, so send times rise strictly with n: message 5 is sent
  // 5,000 to 5,999 ms after the base.
  const std::int64_t sent_ms = 1'760'000'000'000 + n * 1000 + static_cast<std::int64_t>(r % 1000);
  using ordered = nlohmann::ordered_json;  // a producer's own key order, as a real body keeps it
  ordered items = ordered::array();
  for (std::uint64_t i = 0, count = 2 + r % 3; i < count; ++i) {
    // One value serves the whole item, with different shifts taking different bits for the words,
    // quantity and price. Quantities run from 1 to 4, prices from 0.00 to 199.99.
    const std::uint64_t s = mix(r + 100 + i);
    items.push_back(ordered{{"sku", fmt::format("SKU-{:05}", s % 40'000)},
                     {"name", fmt::format("{} {} {}", kNoteWords[s % std::size(kNoteWords)],
                                          kNoteWords[(s >> 8) % std::size(kNoteWords)], kTags[(s >> 16) % 8])},
                     {"qty", 1 + (s >> 24) % 4},
                     {"unitPrice", static_cast<double>((s >> 32) % 20'000) / 100.0}});
  }
  ordered promos = ordered::array();
  // Four remainders of seven give no code, the others one or two: r = 12 leaves 5 and gives one, r
  // = 13 leaves 6 and gives two. The draws are independent, so a code can repeat within a message.
  for (std::uint64_t i = 0, count = r % 7 < 4 ? 0 : 1 + r % 2; i < count; ++i)
    promos.push_back(kPromos[mix(r + 200 + i) % 8]);
  ordered tags = ordered::array();
  for (std::uint64_t i = 0, count = (r >> 12) % 4; i < count; ++i) tags.push_back(kTags[mix(r + 300 + i) % 8]);
  const ordered body = {
      {"eventType", pick(kEvents, 1)},
      {"occurredAt", iso_time(sent_ms - 1500)},
      {"order",
       {{"id", fmt::format("ORD-2026-{:07}", n)},
        {"status", pick(kStatus, 2)},
        {"channel", pick(kChannels, 3)},
        {"total", static_cast<double>(mix(r + 4) % 150'000) / 100.0},
        {"currency", pick(kCurrencies, 5)},
        {"promoCodes", promos},
        {"items", items}}},
      {"customer",
       {{"id", fmt::format("CUS-{:06}", mix(r + 6) % 25'000)},
        {"tier", pick(kTiers, 7)},
        {"region", pick(kRegions, 8)}}},
      {"shipping",
       {{"method", pick(kMethods, 9)},
        {"address", {{"city", kCities[mix(r + 10) % std::size(kCities)]}, {"country", pick(kCountries, 11)}}}}},
      {"tags", tags},
      {"note", note_of(n, search)}};

  records::CachedMessage m;
  m.queue_id = queue_id;
  m.queue_name = queue_name;
  // Has the shape of a version 4 UUID. The last twelve hex digits are n itself, which makes the id
  // unique whatever r is: n = 255 ends in 0000000000ff.
  m.message_id = fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", r >> 32, (r >> 16) & 0xffff, r & 0xfff,
                             (r >> 20) & 0xfff, static_cast<std::uint64_t>(n));
  // Needs message_id, so it must follow the line that sets it.
  m.id = queue_id + "/" + m.message_id;
  m.receipt_handle = fmt::format("AQEB{:016x}{:016x}", mix(r + 20), mix(r + 21));
  m.body = body.dump();
  m.system_attributes = {{"SenderId", fmt::format("AIDAEXAMPLE{:02}", r % 6)},
                         {"SentTimestamp", std::to_string(sent_ms)},
                         {"ApproximateReceiveCount", "1"},
                         {"ApproximateFirstReceiveTimestamp", std::to_string(sent_ms + 40)}};
  m.message_attributes = {
      {"tenant", {"String", std::string(kTenants[mix(r + 22) % std::size(kTenants)]), std::nullopt}},
      {"correlationId", {"String", fmt::format("{:016x}{:016x}", mix(r + 23), mix(r + 24)), std::nullopt}},
      {"contentType", {"String", std::string("application/json"), std::nullopt}}};
  // Reads both attribute maps, so it must come after they are filled.
  m.attributes = records::message_attribute_text_map(m.system_attributes, m.message_attributes);
  m.sent_timestamp = support::UtcTime(std::chrono::milliseconds(sent_ms));
  // Taken from the send time and not from the clock, so it too repeats from run to run.
  m.cached_at = support::UtcTime(std::chrono::milliseconds(sent_ms + 60'000));
  m.approximate_receive_count = 1;
  return m;
}

std::vector<QueueRef> bench_queues() {
  std::vector<QueueRef> queues = {{"bench-q-orders", kQueue, ""}};
  // Dropping the first six characters turns "bench-refunds" into the id "bench-q-refunds".
  for (const auto& other : kOtherQueues) queues.push_back({"bench-q-" + other.name.substr(6), other.name, ""});
  queues.push_back({"bench-q-idle", kIdleQueue, ""});
  return queues;
}

// Seeds a new store at `file`: the policy accepted, the queues listed, and the messages cached in
// batches as a fetch hands them over, through the store's public operations only.
void seed_store(const std::filesystem::path& file, const std::vector<QueueRef>& queues, const SeedShape& options) {
  // Declared before the database so that it is destroyed after it. The stream opened next creates
  // the file, or empties one that is already there.
  support::Runtime runtime(2);
  { std::ofstream(file).close(); }
  auto db = check(run_to_end(runtime, database::Database::open(file, runtime.executor())), "open the new store");
  check(run_to_end(runtime, db->initialize()), "initialise the new store");
  check(run_to_end(runtime, db->record_policy_acceptance(records::accept_current_policy(support::utc_now()))),
        "record the policy acceptance");
  std::vector<std::pair<std::string, records::QueueRecord>> listed;
  for (const auto& queue : queues) {
    records::QueueRecord record;
    record.id = queue.id;
    record.name = queue.name;
    record.url = queue.url;
    record.region = "us-east-1";
    record.queue_type = "Standard";
    listed.emplace_back(queue.id, record);
  }
  check(run_to_end(runtime, db->upsert_listed_queues("http://127.0.0.1:4566/ us-east-1", std::move(listed))),
        "list the queues");

  // Messages of the measured queue and of the others, interleaved as fetches of several queues
  // would land them; numbered so that every message is unique across the store.
  const std::int64_t others = options.store_messages - options.queue_messages;
  // Holds pointers into queues, which must outlive the loop and contain the measured queue first
  // and then one queue for each entry of kOtherQueues. The idle queue gets no plan entry and stays
  // empty.
  std::vector<std::pair<const QueueRef*, std::int64_t>> plan = {{&queues[0], options.queue_messages}};
  std::int64_t placed = 0;
  for (std::size_t i = 0; i < kOtherQueues.size(); ++i) {
    // Shares are cut to whole messages and the last queue takes the rest, so the counts add up
    // exactly: 1,001 others give 600 and 401.
    const auto count = i + 1 == kOtherQueues.size() ? others - placed
                                                    : static_cast<std::int64_t>(others * kOtherQueues[i].share);
    placed += count;
    plan.emplace_back(&queues[i + 1], count);
  }
  constexpr std::int64_t kBatch = 500;
  std::int64_t next = 0;
  std::int64_t done = 0;
  std::int64_t body_bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  // Remaining is a reference into the plan and is counted down there. A count of zero writes no
  // batch; 1,200 goes out as 500, 500 and 200.
  for (auto& [queue, remaining] : plan) {
    while (remaining > 0) {
      const auto count = std::min(kBatch, remaining);
      std::vector<records::CachedMessage> batch;
      batch.reserve(static_cast<std::size_t>(count));
      for (std::int64_t i = 0; i < count; ++i) {
        // The counter is not reset between queues; restarting it would repeat message ids. The
        // measured queue is planned first, so it holds the lowest numbers and the earliest send
        // times.
        batch.push_back(message_of(next++, queue->id, queue->name, options.search));
        body_bytes += static_cast<std::int64_t>(batch.back().body.size());
      }
      check(run_to_end(runtime, db->cache_messages(batch)), "cache a batch");
      remaining -= count;
      done += count;
      if (done % 20'000 == 0) {
        std::cerr << fmt::format("  seeded {} of {} messages ({:.0f} s)\n", done, options.store_messages,
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      }
    }
  }
  // The lower bound of 1 avoids a division by zero when nothing was seeded; the average is a whole
  // number, rounded down.
  std::cerr << fmt::format("  seeded {} messages in {:.0f} s; bodies of {} bytes on average\n", done,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                           body_bytes / std::max<std::int64_t>(done, 1));
}

}  // namespace ombrel::bench_ui_list
