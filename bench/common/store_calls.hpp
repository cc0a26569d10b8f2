#pragma once
// What the C++ benchmarks share: running a coroutine of the store to its end from plain code on
// the runtime's threads (the tests' own helper), and a store answer's value (its error thrown,
// named by `what` if given).
#include "../../tests/testing/run.hpp"
#include "database/database.hpp"
#include "support/async.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace ombrel::bench {

template <class T>
T check(database::DbResult<T> result, std::string_view what = {}) {
  if (!result) {
    const auto text = result.error().display_text();
    throw std::runtime_error(what.empty() ? text : fmt::format("{}: {}", what, text));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace ombrel::bench
