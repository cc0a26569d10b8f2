#pragma once
// Errors are values: every fallible operation returns std::expected<T, E>. These macros carry an
// error upward so that call sites read as straight-line code.
//
//   auto rows = OMBREL_TRY(db.query(...));          // in a plain function returning expected
//   OMBREL_TRY_VOID(db.execute(...));
//   OMBREL_CO_TRY(auto rows, co_await db.read(...)); // in a coroutine returning awaitable<expected>
//   OMBREL_CO_TRY_VOID(co_await db.write(...));
//
// The error is converted to the enclosing function's error type through std::unexpected, so an
// error type with a converting constructor (a database error into AppError) needs no extra code.
#include <expected>
#include <utility>

#define OMBREL_CONCAT_INNER(a, b) a##b
#define OMBREL_CONCAT(a, b) OMBREL_CONCAT_INNER(a, b)

#define OMBREL_TRY(expr)                                                      \
  __extension__({                                                             \
    auto&& ombrel_try_result_ = (expr);                                       \
    if (!ombrel_try_result_) return ::std::unexpected(::std::move(ombrel_try_result_).error()); \
    ::std::move(ombrel_try_result_).value();                                  \
  })

#define OMBREL_TRY_VOID(expr)                                                 \
  do {                                                                        \
    auto&& ombrel_try_result_ = (expr);                                       \
    if (!ombrel_try_result_) return ::std::unexpected(::std::move(ombrel_try_result_).error()); \
  } while (false)

#define OMBREL_CO_TRY_IMPL(tmp, decl, expr)                                   \
  auto tmp = (expr);                                                          \
  if (!tmp) co_return ::std::unexpected(::std::move(tmp).error());            \
  decl = ::std::move(tmp).value()

// Declares (or assigns) `decl` from the value of `expr`, or co_returns its error.
#define OMBREL_CO_TRY(decl, expr) OMBREL_CO_TRY_IMPL(OMBREL_CONCAT(ombrel_co_try_, __LINE__), decl, expr)

#define OMBREL_CO_TRY_VOID(expr)                                              \
  do {                                                                        \
    auto ombrel_co_try_result_ = (expr);                                      \
    if (!ombrel_co_try_result_) co_return ::std::unexpected(::std::move(ombrel_co_try_result_).error()); \
  } while (false)
