// Clearing a large queue ("clear_queue_cache", `Database::delete_queue_messages`) on the facets
// bench's store: 100,000 messages of about 1.5 KB of JSON in the queue "orders" of a store of
// 110,000, seeded through the store's own write path. Timed beside the sqlite3 program deleting
// the same queue's message rows from a copy of the same store in the same run, with the sizes of
// cache.db, its write-ahead log and its shared memory before and after. Two stores: one made by
// this build (auto_vacuum INCREMENTAL) and one made as the stores before it were (no auto_vacuum).
//   build/release/bench/clear/clear_bench [--messages N] [--runs N] [--store DIR] [--sqlite3 PROGRAM]
#include "../common/order_store.hpp"
#include "../common/store_calls.hpp"
#include "database/database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ombrel;
using bench::check;
using bench::Figures;
using database::Database;
using ombrel::testing::run_to_end;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The sizes of the store's three files, in MB.
struct Sizes {
  double file = 0, log = 0, shared = 0;
  double total() const { return file + log + shared; }
  std::string text() const {
    return fmt::format("cache.db {:7.1f}  -wal {:7.1f}  -shm {:5.1f}  total {:7.1f} MB", file, log, shared, total());
  }
};

Sizes sizes_of(const fs::path& file) {
  auto size = [](const fs::path& path) {
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    return ec ? 0.0 : static_cast<double>(bytes) / 1e6;
  };
  return {size(file), size(file.string() + "-wal"), size(file.string() + "-shm")};
}

// Runs SQL on the file through a plain handle of its own.
void exec_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(message);
}

// A store seeded once and kept: `incremental` as this build makes a new store, otherwise as the
// stores before it were made (its first page written before the store sets auto_vacuum).
fs::path seeded_store(const fs::path& dir, bool incremental, std::int64_t queue_messages) {
  const auto folder =
      dir / fmt::format("seeded-{}-{}", incremental ? "incremental" : "without-auto-vacuum", queue_messages);
  const auto file = folder / "cache.db";
  if (fs::exists(folder / "seeded")) return file;
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(file).close();
  if (!incremental) exec_sql(file, "PRAGMA user_version = 0; PRAGMA application_id = 0;");
  {
    support::Runtime runtime{4};
    auto db = check(run_to_end(runtime, Database::open(file, runtime.executor())), "open");
    check(run_to_end(runtime, db->initialize()), "initialize");
    const auto start = Clock::now();
    bench::orders::seed_order_store(runtime, *db, queue_messages);
    fmt::print("seeded {} ({} messages) in {:.0f} s\n", folder.filename().string(), queue_messages * 110 / 100,
               elapsed_ms(start) / 1000);
  }
  // Closed: the last connection emptied the log into the file.
  std::ofstream(folder / "seeded").close();
  return file;
}

std::string pragma_text(const fs::path& file, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  std::string value = "?";
  if (sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

struct Run {
  double ms = 0;
  Sizes before, after, closed;
};

// The queue cleared through the store, as "clear_queue_cache" does once its work is stopped.
Run clear_through_store(const fs::path& file) {
  Run run;
  support::Runtime runtime{4};
  auto db = check(run_to_end(runtime, Database::open(file, runtime.executor())), "open");
  check(run_to_end(runtime, db->initialize()), "initialize");
  run.before = sizes_of(file);
  const auto start = Clock::now();
  check(run_to_end(runtime, db->delete_queue_messages("orders")), "clear");
  run.ms = elapsed_ms(start);
  run.after = sizes_of(file);
  db.reset();
  run.closed = sizes_of(file);
  return run;
}

// The same queue's message rows deleted by the sqlite3 program with the store's connection
// settings, in one transaction: `statements` after the settings, timed from the program's start
// to its end (which closes the file and so empties the log).
Run delete_in_sqlite3(const std::string& program, const fs::path& file, const std::string& statements) {
  Run run;
  run.before = sizes_of(file);
  const auto script = file.parent_path() / "delete.sql";
  std::ofstream(script) << ".bail on\n"
                        << "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -32768;\n"
                        << "PRAGMA temp_store = MEMORY; PRAGMA journal_size_limit = "
                        << database::Connection::log_size_limit_bytes << ";\n"
                        << statements << "\n.shell ls -l " << file.string() << "* > " << file.string() << ".sizes\n";
  const auto start = Clock::now();
  const int rc =
      std::system(fmt::format("'{}' '{}' < '{}' > /dev/null", program, file.string(), script.string()).c_str());
  run.ms = elapsed_ms(start);
  if (rc != 0) throw std::runtime_error("sqlite3 failed on " + script.string());
  // The sizes the program saw before closing the file.
  std::ifstream listed(file.string() + ".sizes");
  std::string line;
  while (std::getline(listed, line)) {
    std::istringstream fields(line);
    std::string skip, name;
    double bytes = 0;
    fields >> skip >> skip >> skip >> skip >> bytes >> skip >> skip >> skip >> name;
    if (name == file.string()) run.after.file = bytes / 1e6;
    if (name == file.string() + "-wal") run.after.log = bytes / 1e6;
    if (name == file.string() + "-shm") run.after.shared = bytes / 1e6;
  }
  run.closed = sizes_of(file);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t queue_messages = 100'000;
  int runs = 3;
  fs::path dir = fs::temp_directory_path() / "ombrel-clear-bench";
  std::string sqlite3_program = "sqlite3";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--messages") queue_messages = std::atoll(argv[i + 1]);
    else if (option == "--runs") runs = std::atoi(argv[i + 1]);
    else if (option == "--store") dir = argv[i + 1];
    else if (option == "--sqlite3") sqlite3_program = argv[i + 1];
    else throw std::runtime_error(fmt::format("unknown option {}", option));
  }
  fs::create_directories(dir);

  // The plain statement, its trigger taking each message's facet rows and counts along (the
  // search index is left as it was); and the message rows alone, the trigger dropped beforehand.
  const std::string plain = "BEGIN IMMEDIATE; DELETE FROM messages WHERE queue_id = 'orders'; COMMIT;";
  const std::string rows_only = "DROP TRIGGER messages_forget_facets;\n" + plain;
  for (const bool incremental : {true, false}) {
    const auto seeded = seeded_store(dir, incremental, queue_messages);
    fmt::print("\nstore {} (auto_vacuum {}), {} runs\n", seeded.parent_path().filename().string(),
               pragma_text(seeded, "auto_vacuum"), runs);
    std::map<std::string, Figures> times;
    std::map<std::string, std::vector<Run>> all;
    for (int r = 0; r < runs; ++r) {
      const auto work = dir / "run";
      fs::remove_all(work);
      const std::pair<const char*, std::function<Run(const fs::path&)>> cases[] = {
          {"Ombrel clear (delete_queue_messages)", clear_through_store},
          {"sqlite3: DELETE FROM messages (with its trigger)",
           [&](const fs::path& file) { return delete_in_sqlite3(sqlite3_program, file, plain); }},
          {"sqlite3: DELETE FROM messages (rows alone)",
           [&](const fs::path& file) { return delete_in_sqlite3(sqlite3_program, file, rows_only); }},
      };
      for (const auto& [name, measure] : cases) {
        const auto folder = work / "store";
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy_file(seeded, folder / "cache.db");
        const Run run = measure(folder / "cache.db");
        times[name].add(run.ms);
        all[name].push_back(run);
        fmt::print("  run {} {:<50} {:9.0f} ms\n", r + 1, name, run.ms);
        std::fflush(stdout);
        fs::remove_all(folder);
      }
      fs::remove_all(work);
    }
    const auto reference = times["sqlite3: DELETE FROM messages (rows alone)"].median();
    for (const auto& [name, figures] : times) {
      const auto& last = all[name].back();
      fmt::print("{:<50} {}  {:5.2f}x the rows alone\n", name, figures.text(), figures.median() / reference);
      fmt::print("    before        {}\n    after         {}\n    after closing {}\n", last.before.text(),
                 last.after.text(), last.closed.text());
    }
  }
  return 0;
}
