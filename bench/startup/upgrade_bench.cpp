// The first start of this version on a store of an earlier version beside a start on the same
// store already migrated, in the same run: the time until the core's state is built (the workspace
// can show from then on: the program's page waits for it), each step of the store's update on its
// own (each migration's statements, the migrations' records with their commit, the compaction) by
// the start's own progress reports, and the file's size before and after.
//
// `--older` is a store of an older version (facets in the old layout, migrations recorded up to 6,
// made with `tests/testing/older_facet_layout.sql`). Each earlier version measured is made from it
// once, by the embedded migrations up to that version and a VACUUM: the older store's own version,
// and the released previous version (`--released`, 7 unless told), each measured up to the
// version this program embeds. Each run starts on a fresh copy; the migrated store is that copy.
//   build/release/bench/startup/upgrade_bench --older DIR/cache.db [--released N] [--runs N] [--work DIR]
#include "../common/store_calls.hpp"
#include "app_state/app_state.hpp"
#include "app_state/data_dir_lock.hpp"
#include "database/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ombrel;
using Clock = std::chrono::steady_clock;
using bench::check;
using ombrel::testing::run_to_end;

// The migrations the released previous version holds.
constexpr std::int64_t kReleasedVersion = 7;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// One step of the store's update, as the start reported it.
struct Step {
  std::string label;
  std::vector<Clock::time_point> reports;  // a migration's start, then one after each statement
  bool migration = false;                  // reported with the share of its statements done
};

struct StepTime {
  std::string label;
  double ms = 0;                     // a migration's statements; the compaction until the state is built
  std::vector<double> statement_ms;  // each statement of a migration, in order
};

struct Start {
  double ready_ms = 0;  // from the start of building the state until it is built
  std::size_t steps = 0;
  std::vector<StepTime> step_times;  // in step order
  double records_and_commit_ms = 0;  // the migrations' time not spent in their statements
};

// Builds the state on `dir` as the program does, timing each step of the store's update.
Start start_on(const std::filesystem::path& dir) {
  support::Runtime runtime{4};
  auto lock = app_state::DataDirLock::acquire(dir);
  if (!lock) throw std::runtime_error(lock.error().message);
  std::mutex mutex;
  std::map<std::uint32_t, Step> steps;
  std::size_t step_count = 0;
  auto report = [&](const records::StartupProgress& progress) {
    std::lock_guard guard(mutex);
    Step& step = steps[progress.step];
    step.label = progress.label;
    step.migration = progress.step_fraction.has_value();
    step.reports.push_back(Clock::now());
    step_count = progress.steps;
  };
  const auto began = Clock::now();
  auto state = run_to_end(runtime, app_state::AppState::create(runtime.executor(), std::move(*lock), report));
  const auto built = Clock::now();
  if (!state) throw std::runtime_error(state.error().diagnostic());
  Start start;
  start.ready_ms = ms_between(began, built);
  start.steps = step_count;
  if (steps.empty()) return start;
  // The migrations end where the compaction's step begins (after their commit), or with the start.
  std::optional<Clock::time_point> migrations_end;
  double in_statements = 0;
  for (const auto& [number, step] : steps) {
    StepTime time{step.label, 0, {}};
    if (step.migration) {
      time.ms = ms_between(step.reports.front(), step.reports.back());
      for (std::size_t i = 1; i < step.reports.size(); ++i) {
        time.statement_ms.push_back(ms_between(step.reports[i - 1], step.reports[i]));
      }
      in_statements += time.ms;
    } else {
      migrations_end = step.reports.front();
      time.ms = ms_between(step.reports.front(), built);
    }
    start.step_times.push_back(std::move(time));
  }
  start.records_and_commit_ms =
      ms_between(steps.begin()->second.reports.front(), migrations_end.value_or(built)) - in_statements;
  return start;
}

// The highest migration `file` records.
std::int64_t recorded_version(support::Runtime& runtime, const std::shared_ptr<database::Database>& db) {
  auto job = [](database::Connection& c) -> database::DbResult<std::int64_t> {
    const auto row = OMBREL_TRY(c.fetch_optional("SELECT MAX(version) AS version FROM schema_migrations"));
    return row ? OMBREL_TRY(row->integer("version")) : 0;
  };
  return check(run_to_end(runtime, db->run_on_connection(std::move(job))), "reading the recorded migrations");
}

// A copy of the store at `older` brought to `version` by the embedded migrations up to it, in one
// transaction as a start runs them, then written anew (VACUUM) as the older store was.
void make_store_at(const std::filesystem::path& older, std::int64_t version, const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::remove(file);
  std::filesystem::copy_file(older, file);
  support::Runtime runtime{1};
  const auto db = check(run_to_end(runtime, database::Database::open(file, runtime.executor())), "opening the store");
  auto migrate = [version](database::Connection& c) -> database::DbResult<void> {
    const auto plan = OMBREL_TRY(database::plan_migrations(c, false));
    for (const auto& entry : plan.entries) {
      if (entry.migration->version <= version) OMBREL_TRY_VOID(database::apply_migration(c, entry));
    }
    return {};
  };
  check(run_to_end(runtime, db->run_in_transaction(std::move(migrate))), "migrating the store");
  auto vacuum = [](database::Connection& c) { return c.execute_batch("VACUUM"); };
  check(run_to_end(runtime, db->run_on_connection(std::move(vacuum))), "writing the store anew");
  check(run_to_end(runtime, db->truncate_log()), "emptying the log");
}

// The figures of one earlier version's store over the runs.
struct Measured {
  std::int64_t from = 0;
  bench::Figures ready, records_and_commit, migrated_ready;
  std::vector<std::string> step_labels;
  std::vector<bench::Figures> step_ms;
};

void print_run(int run, const Measured& measured, std::int64_t to, const Start& upgrade, const Start& again,
               std::uintmax_t before, std::uintmax_t after, std::uintmax_t log_after) {
  fmt::print(
      "{} -> {}, run {}: upgrade {:.0f} ms to ready ({} steps); already migrated {:.0f} ms; "
      "file {:.1f} MB before, {:.1f} MB after (log {:.1f} MB)\n",
      measured.from, to, run, upgrade.ready_ms, upgrade.steps, again.ready_ms, before / 1e6, after / 1e6,
      log_after / 1e6);
  for (std::size_t i = 0; i < upgrade.step_times.size(); ++i) {
    const StepTime& step = upgrade.step_times[i];
    std::string statements;
    for (std::size_t s = 0; s < step.statement_ms.size(); ++s) {
      statements += fmt::format("{}{}: {:.0f}", s == 0 ? "" : ", ", s + 1, step.statement_ms[s]);
    }
    if (step.statement_ms.empty()) {
      fmt::print("  step {} of {}, {}: {:.0f} ms (until the state is built)\n", i + 1, upgrade.steps, step.label,
                 step.ms);
    } else {
      fmt::print("  step {} of {}, {}: {:.0f} ms (its statements, ms: {})\n", i + 1, upgrade.steps, step.label, step.ms,
                 statements);
    }
  }
  fmt::print("  the migrations' records and their commit: {:.0f} ms\n", upgrade.records_and_commit_ms);
  std::fflush(stdout);
}

constexpr const char* kUsage =
    "usage: upgrade_bench --older DIR/cache.db [--released N] [--runs N] [--work DIR]\n"
    "  --older     a store of an older version (made with tests/testing/older_facet_layout.sql)\n"
    "  --released  the released previous version to measure from (default 7)\n"
    "  --runs      how many runs, 0 or more (default 3)\n"
    "  --work      the folder the copies are made in (default: a folder in the temporary folder)\n";

// A whole number as given to `option`, at least `least`.
template <class Number>
Number whole_number(std::string_view option, std::string_view text, Number least) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < least) {
    throw std::invalid_argument(fmt::format("{} takes a whole number, {} or more, not '{}'", option, least, text));
  }
  return value;
}

struct Options {
  std::filesystem::path older;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "ombrel-upgrade-bench";
  std::int64_t released = kReleasedVersion;
  int runs = 3;
};

// The options as given; a mistake in them throws `std::invalid_argument` with what is wrong.
Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(fmt::format("{} needs a value", option));
    const std::string_view value = argv[i + 1];
    if (option == "--older")
      options.older = value;
    else if (option == "--released")
      options.released = whole_number<std::int64_t>(option, value, 1);
    else if (option == "--runs")
      options.runs = whole_number<int>(option, value, 0);
    else if (option == "--work")
      options.work = value;
    else
      throw std::invalid_argument(fmt::format("unknown option {}", option));
  }
  if (options.older.empty()) throw std::invalid_argument("--older is needed");
  if (!std::filesystem::exists(options.older)) {
    throw std::invalid_argument(fmt::format("--older names no store: {}", options.older.string()));
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
  }
  Options options;
  try {
    options = read_options(argc, argv);
  } catch (const std::invalid_argument& error) {
    fmt::print(stderr, "upgrade_bench: {}\n{}", error.what(), kUsage);
    return 2;
  }
  const std::filesystem::path older = options.older;
  const std::filesystem::path work = options.work;
  const std::int64_t released = options.released;
  const int runs = options.runs;
  const std::int64_t current = database::embedded_migrations().back().version;

  // The stores of the earlier versions: the older store's own, and the released previous version's.
  std::int64_t older_version = 0;
  {
    support::Runtime runtime{1};
    const auto db = check(run_to_end(runtime, database::Database::open(older, runtime.executor())), "opening --older");
    older_version = recorded_version(runtime, db);
  }
  std::vector<Measured> versions;
  std::map<std::int64_t, std::filesystem::path> stores;
  for (const std::int64_t version : {older_version, released}) {
    if (version < older_version || version >= current || stores.contains(version)) continue;
    const auto file = work / fmt::format("version-{}", version) / "cache.db";
    if (version == older_version) {
      stores[version] = older;
    } else {
      make_store_at(older, version, file);
      stores[version] = file;
    }
    versions.push_back(Measured{version, {}, {}, {}, {}, {}});
  }

  for (int run = 1; run <= runs; ++run) {
    for (Measured& measured : versions) {
      const auto dir = work / fmt::format("run-{}", run);
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      const auto file = dir / "cache.db";
      std::filesystem::copy_file(stores.at(measured.from), file);
      const auto before = size_of(file);

      const Start upgrade = start_on(dir);
      const auto after = size_of(file);
      const auto log_after = size_of(dir / "cache.db-wal");
      // The same store again, now migrated: nothing to do but open it.
      const Start again = start_on(dir);
      print_run(run, measured, current, upgrade, again, before, after, log_after);

      measured.ready.add(upgrade.ready_ms);
      measured.records_and_commit.add(upgrade.records_and_commit_ms);
      measured.migrated_ready.add(again.ready_ms);
      if (measured.step_labels.empty()) {
        for (const auto& step : upgrade.step_times) measured.step_labels.push_back(step.label);
        measured.step_ms.resize(upgrade.step_times.size());
      }
      for (std::size_t i = 0; i < upgrade.step_times.size() && i < measured.step_ms.size(); ++i) {
        measured.step_ms[i].add(upgrade.step_times[i].ms);
      }
      std::filesystem::remove_all(dir);
    }
  }

  if (runs == 0) {
    fmt::print("no runs: nothing measured\n");
    return 0;
  }
  fmt::print("\nmedian (min-max) over {} runs\n", runs);
  for (const Measured& measured : versions) {
    fmt::print("first start on a store of version {} (update to {}), to ready: {}\n", measured.from, current,
               measured.ready.text());
    for (std::size_t i = 0; i < measured.step_labels.size(); ++i) {
      fmt::print("  step {}, {}: {}\n", i + 1, measured.step_labels[i], measured.step_ms[i].text());
    }
    fmt::print("  the migrations' records and their commit: {}\n", measured.records_and_commit.text());
    fmt::print("start on the same store migrated, to ready: {}\n", measured.migrated_ready.text());
  }
  return 0;
}
