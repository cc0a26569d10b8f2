#pragma once
// Runs a coroutine to its end from plain code (a test's body, a fixture, a benchmark) and hands
// back what it returned; what it threw is thrown again here. Header only, so that the benchmarks,
// which are built without the tests, share it too.
#include "support/async.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace ombrel::testing {

// On the runtime's threads, the caller waiting for the end.
template <class T>
T run_to_end(support::Runtime& runtime, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

// On a context that no thread runs: the caller runs it until nothing is left to do there.
template <class T>
T run_to_end(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
  context.restart();
  auto result = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
  context.run();
  return result.get();
}

}  // namespace ombrel::testing
