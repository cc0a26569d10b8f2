// The fetch benchmark's reference: the store alone committing what a fetch received. It reads the
// messages one fetch cached (in the order they were stored) from that fetch's cache.db and writes
// them again, as new rows of a new queue, into another store through the same write path and in
// the same groups as the fetch hands them over: `Database::cache_messages`, groups of 50, at most
// eight groups handed in at once (each derived while an earlier one commits). No SQS, no receipt
// bookkeeping: what is left is the floor the fetch's own commits set. Prints one JSON line.
//
//   fetch_commit_floor --source FETCHED_CACHE_DB --queue-url URL --store CACHE_DB
//                      [--group 50] [--in-flight 8]
//
// CACHE_DB is written to (the measure script hands it a copy of the seeded store the fetch started
// from). Started by bench/fetch/driver.mjs.
#include "../common/store_calls.hpp"
#include "database/database.hpp"
#include "support/async.hpp"
#include "support/result.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ombrel;
using bench::check;
using ombrel::testing::run_to_end;
using database::Database;

std::shared_ptr<Database> open_store(support::Runtime& runtime, const std::filesystem::path& file) {
  auto db = check(run_to_end(runtime, Database::open(file, runtime.executor())), "open " + file.string());
  check(run_to_end(runtime, db->initialize()), "initialise " + file.string());
  return db;
}

// The messages of the queue `url` as the fetch stored them, oldest row first.
std::vector<records::CachedMessage> fetched_messages(support::Runtime& runtime, const std::filesystem::path& file,
                                                     const std::string& url) {
  auto db = open_store(runtime, file);
  auto job = [url](database::Connection& c) -> database::DbResult<std::vector<records::CachedMessage>> {
    std::vector<records::CachedMessage> out;
    for (const auto& row : OMBREL_TRY(c.fetch_all("SELECT m.* FROM messages m JOIN queues q ON q.id = m.queue_id\n"
                                                  "WHERE q.url = ? ORDER BY m.rowid",
                                                  {url}))) {
      out.push_back(OMBREL_TRY(Database::cached_message_from_row(row)));
    }
    return out;
  };
  return check(run_to_end(runtime, db->run_on_connection(std::move(job))), "read the fetched messages");
}

struct Options {
  std::filesystem::path source;
  std::string queue_url;
  std::filesystem::path store;
  std::size_t group = 50;
  std::size_t in_flight = 8;
};

Options options(int argc, char** argv) {
  Options out;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::runtime_error(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--source") out.source = value;
    else if (name == "--queue-url") out.queue_url = value;
    else if (name == "--store") out.store = value;
    else if (name == "--group") out.group = std::stoul(value);
    else if (name == "--in-flight") out.in_flight = std::stoul(value);
    else throw std::runtime_error("unknown option " + name);
  }
  if (out.source.empty() || out.queue_url.empty() || out.store.empty()) {
    throw std::runtime_error("--source, --queue-url and --store are required");
  }
  if (out.group == 0 || out.in_flight == 0) throw std::runtime_error("--group and --in-flight must be above 0");
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  const auto opts = options(argc, argv);
  support::Runtime runtime;
  auto messages = fetched_messages(runtime, opts.source, opts.queue_url);
  if (messages.empty()) throw std::runtime_error("the source store holds no message of " + opts.queue_url);

  auto db = open_store(runtime, opts.store);
  const std::string queue_id = support::new_uuid_v4();
  const std::string queue_name = "commit-floor";
  auto queue = [&](database::Connection& c) {
    return c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES (?, ?, ?, 'us-east-1', 'Standard')",
                     {queue_id, queue_name, "http://127.0.0.1/000000000000/" + queue_name});
  };
  check(run_to_end(runtime, db->run_in_transaction(std::move(queue))), "add the queue");
  // New rows, as the ingestion makes them of received messages.
  for (auto& m : messages) {
    m.id = support::new_uuid_v4();
    m.queue_id = queue_id;
    m.queue_name = queue_name;
    m.cached_at = support::utc_now();
  }

  std::deque<std::future<database::DbResult<std::uint64_t>>> pending;
  std::uint64_t written = 0;
  auto take_oldest = [&] {
    written += check(pending.front().get(), "cache_messages");
    pending.pop_front();
  };
  const std::span all(messages);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < all.size(); first += opts.group) {
    if (pending.size() >= opts.in_flight) take_oldest();
    auto group = all.subspan(first, std::min(opts.group, all.size() - first));
    pending.push_back(boost::asio::co_spawn(runtime.executor(), db->cache_messages(group), boost::asio::use_future));
  }
  while (!pending.empty()) take_oldest();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << fmt::format(R"({{"messages":{},"written":{},"group":{},"inFlight":{},"seconds":{:.4f},"rate":{:.1f}}})",
                           messages.size(), written, opts.group, opts.in_flight, seconds,
                           static_cast<double>(written) / seconds)
            << std::endl;
  return written == messages.size() ? 0 : 1;
} catch (const std::exception& e) {
  std::cerr << "fetch_commit_floor: " << e.what() << '\n';
  return 1;
}
