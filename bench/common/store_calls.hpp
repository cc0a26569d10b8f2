#pragma once
// What the C++ benchmarks share: running a coroutine of the store to its end from plain code on
// the runtime's threads (the tests' own helper), a store answer's value (its error thrown, named
// by `what` if given), and the figures of repeated timings (median and range).
#include "../../tests/testing/run.hpp"
#include "database/database.hpp"
#include "support/async.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ombrel::bench {

template <class T>
T check(database::DbResult<T> result, std::string_view what = {}) {
  if (!result) {
    const auto text = result.error().display_text();
    throw std::runtime_error(what.empty() ? text : fmt::format("{}: {}", what, text));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Timings in milliseconds, one per run.
struct Figures {
  std::vector<double> ms;
  void add(double value) { ms.push_back(value); }
  // "no figures" where nothing was measured (no runs).
  std::string text() const {
    if (ms.empty()) return "no figures";
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    return fmt::format("{:9.1f} ms ({:.1f}-{:.1f})", median, sorted.front(), sorted.back());
  }
  double median() const {
    if (ms.empty()) return std::numeric_limits<double>::quiet_NaN();
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

}  // namespace ombrel::bench
