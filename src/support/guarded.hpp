#pragma once
// A value behind a reader-writer lock for short critical sections that never wait: callers pass
// a function that runs under the lock. Nothing may co_await inside it.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ombrel::support {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
  }

  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace ombrel::support
