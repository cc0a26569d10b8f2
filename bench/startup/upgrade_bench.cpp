// The first start of this version on a store of the previous version (facets in the old layout,
// migrations recorded up to 6) beside a start on the same store already migrated, in the same run:
// the time until the core's state is built (the workspace can show from then on: the program's
// page waits for it), split into the migrations, their commit and the compaction by the start's
// own progress reports, and the file's size before and after. Each run starts on a fresh copy of
// the older store; the migrated store is the copy of the previous run.
//   build/release/bench/startup/upgrade_bench --older DIR/cache.db [--runs N] [--work DIR]
#include "../common/store_calls.hpp"
#include "app_state/app_state.hpp"
#include "app_state/data_dir_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ombrel;
using Clock = std::chrono::steady_clock;
using ombrel::testing::run_to_end;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

struct Start {
  double ready_ms = 0;       // from the start of building the state until it is built
  std::vector<double> statement_ms;  // each statement of the last migration, in order
  double migrations_ms = 0;  // from the first step until the compaction's (the migrations and their commit)
  double compaction_ms = 0;  // from the compaction's step until the state is built
  std::size_t steps = 0;
};

// Builds the state on `dir` as the program does, timing each step of the store's update.
Start start_on(const std::filesystem::path& dir) {
  support::Runtime runtime{4};
  auto lock = app_state::DataDirLock::acquire(dir);
  if (!lock) throw std::runtime_error(lock.error().message);
  std::mutex mutex;
  std::optional<Clock::time_point> first_step;
  std::optional<Clock::time_point> compaction;
  std::size_t steps = 0;
  // The reports of the last migration step: its start, then one after each statement.
  std::uint32_t step_seen = 0;
  std::vector<Clock::time_point> statement_ends;
  auto report = [&](const records::StartupProgress& progress) {
    std::lock_guard guard(mutex);
    const auto now = Clock::now();
    steps = progress.steps;
    if (!first_step) first_step = now;
    if (!progress.step_fraction && !compaction) compaction = now;
    if (progress.step_fraction) {
      if (progress.step != step_seen) statement_ends.clear();
      step_seen = progress.step;
      statement_ends.push_back(now);
    }
  };
  const auto began = Clock::now();
  auto state = run_to_end(runtime, app_state::AppState::create(runtime.executor(), std::move(*lock), report));
  const auto built = Clock::now();
  if (!state) throw std::runtime_error(state.error().diagnostic());
  Start start;
  start.ready_ms = ms_between(began, built);
  start.steps = steps;
  if (first_step) start.migrations_ms = ms_between(*first_step, compaction.value_or(built));
  if (compaction) start.compaction_ms = ms_between(*compaction, built);
  for (std::size_t i = 1; i < statement_ends.size(); ++i) {
    start.statement_ms.push_back(ms_between(statement_ends[i - 1], statement_ends[i]));
  }
  return start;
}

struct Figures {
  std::vector<double> values;
  std::string text() const {
    if (values.empty()) return "-";
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return fmt::format("{:.0f} ms ({:.0f}-{:.0f})", sorted[sorted.size() / 2], sorted.front(), sorted.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path older;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "ombrel-upgrade-bench";
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--older") older = argv[i + 1];
    else if (option == "--runs") runs = std::atoi(argv[i + 1]);
    else if (option == "--work") work = argv[i + 1];
    else throw std::runtime_error(fmt::format("unknown option {}", option));
  }
  if (older.empty() || !std::filesystem::exists(older)) throw std::runtime_error("--older names no store");

  Figures upgrade_ready, upgrade_migrations, upgrade_compaction, migrated_ready;
  for (int run = 1; run <= runs; ++run) {
    const auto dir = work / fmt::format("run-{}", run);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "cache.db";
    std::filesystem::copy_file(older, file);
    const auto before = size_of(file);

    const Start upgrade = start_on(dir);
    const auto after = size_of(file);
    const auto log_after = size_of(dir / "cache.db-wal");
    // The same store again, now migrated: nothing to do but open it.
    const Start again = start_on(dir);
    fmt::print(
        "run {}: upgrade {:.0f} ms to ready ({} steps: migrations and commit {:.0f} ms, compaction {:.0f} ms); "
        "already migrated {:.0f} ms; file {:.1f} MB before, {:.1f} MB after (log {:.1f} MB)\n",
        run, upgrade.ready_ms, upgrade.steps, upgrade.migrations_ms, upgrade.compaction_ms, again.ready_ms, before / 1e6,
        after / 1e6, log_after / 1e6);
    std::fflush(stdout);
    std::string statements;
    for (std::size_t i = 0; i < upgrade.statement_ms.size(); ++i) {
      statements += fmt::format("{}{}: {:.0f}", i == 0 ? "" : ", ", i + 1, upgrade.statement_ms[i]);
    }
    double in_statements = 0;
    for (double ms : upgrade.statement_ms) in_statements += ms;
    fmt::print("  the last migration's statements, ms: {}; the rest of the step (its record, the commit): {:.0f} ms\n",
               statements, upgrade.migrations_ms - in_statements);
    upgrade_ready.values.push_back(upgrade.ready_ms);
    upgrade_migrations.values.push_back(upgrade.migrations_ms);
    upgrade_compaction.values.push_back(upgrade.compaction_ms);
    migrated_ready.values.push_back(again.ready_ms);
    std::filesystem::remove_all(dir);
  }
  fmt::print("\nmedian (min-max) over {} runs\n", runs);
  fmt::print("first start on the older store, to ready:  {}\n", upgrade_ready.text());
  fmt::print("  migrations and their commit:            {}\n", upgrade_migrations.text());
  fmt::print("  compaction (VACUUM, checkpoint):        {}\n", upgrade_compaction.text());
  fmt::print("start on the same store migrated, to ready: {}\n", migrated_ready.text());
  return 0;
}
