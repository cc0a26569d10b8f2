#include "app_state/app_state.hpp"

#include "app_state/data_dir.hpp"
#include "app_state/preferences.hpp"
#include "records/events.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ombrel::app_state {

AppState::AppState(const std::filesystem::path& data_dir_, std::shared_ptr<database::Database> database_,
                   support::Executor executor_)
    : data_dir(data_dir_),
      preferences_path(data_dir_ / "preferences.json"),
      database(std::move(database_)),
      executor(executor_),
      release_lock(executor_) {}

std::expected<void, AppError> ensure_database_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(AppError::internal("Failed to create database directory: " + ec.message()));
  }
  // Readable by the user alone: the file holds message bodies and receipt handles, and SQLite
  // gives its journal the database file's permissions.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  int err = errno;
  // An existing path is opened as it is, never truncated or replaced.
  if (err == EEXIST) return {};
  return std::unexpected(AppError::internal(std::string("Failed to create database file: ") + std::strerror(err)));
}

support::awaitable<std::expected<std::shared_ptr<AppState>, AppError>> AppState::create(
    support::Executor executor, std::optional<std::filesystem::path> data_dir) {
  if (!data_dir) {
    migrate_legacy_app_data_dir();
    data_dir = app_data_dir();
  }
  auto file = *data_dir / "cache.db";
  OMBREL_CO_TRY_VOID(ensure_database_file(file));

  OMBREL_CO_TRY(std::shared_ptr<database::Database> db, co_await database::Database::open(file, executor));
  OMBREL_CO_TRY_VOID(co_await db->initialize());

  auto state = std::make_shared<AppState>(*data_dir, std::move(db), executor);
  // The database comes first: a database failure leaves preferences.json unread and unchanged.
  auto preferences = load_credential_preferences(state->preferences_path);
  if (preferences.saved_config) state->aws_config.set(storable_config(*preferences.saved_config));
  state->credential_preferences.set(std::move(preferences));
  co_return state;
}

void publish_held_status(AppState& state, live_receipts::LiveReceiptRegistry& registry) {
  live_receipts::prune_expired(registry, live_receipts::now());
  HeldMessageStatus status{static_cast<std::uint32_t>(std::min<std::size_t>(registry.receipts.size(), UINT32_MAX)),
                           static_cast<std::uint32_t>(std::min<std::size_t>(registry.held_counts.size(), UINT32_MAX))};
  state.held_status.send_if_changed(status);
  state.held_status_published.notify_waiters();
}

std::optional<live_receipts::LiveReceipt> live_receipt(const AppState& state, const std::string& queue_url,
                                                       const std::string& message_id) {
  const auto key = live_receipts::receipt_key(queue_url, message_id);
  return state.live_receipts.read([&](const live_receipts::LiveReceiptRegistry& registry) {
    auto it = registry.receipts.find(key);
    return it == registry.receipts.end() ? std::nullopt : std::optional<live_receipts::LiveReceipt>(it->second);
  });
}

std::expected<live_receipts::LiveReceipt, AppError> actionable_live_receipt(AppState& state, const std::string& queue_url,
                                                                            const std::string& message_id,
                                                                            const std::string& expected_handle) {
  // An action needs this much visibility left to act on the message before SQS hands it out again.
  constexpr auto kMargin = std::chrono::seconds(5);
  auto key = live_receipts::receipt_key(queue_url, message_id);
  auto actionable = state.live_receipts.write(
      [&](live_receipts::LiveReceiptRegistry& registry) -> std::optional<live_receipts::LiveReceipt> {
        auto it = registry.receipts.find(key);
        if (it == registry.receipts.end()) return std::nullopt;
        const auto& deadline = it->second.visibility_deadline;
        if (deadline && it->second.receipt_handle == expected_handle && *deadline > live_receipts::now() + kMargin) {
          return it->second;
        }
        // Clock read again: a receipt replaced by a newer receive stays while it is still usable.
        if (!deadline || *deadline <= live_receipts::now() + kMargin) {
          live_receipts::remove(registry, key);
          publish_held_status(state, registry);
        }
        return std::nullopt;
      });
  if (!actionable) return std::unexpected(AppError::live_receipt_handle_required(queue_url, message_id));
  return std::move(*actionable);
}

std::expected<void, AppError> extend_live_receipt(AppState& state, const std::string& queue_url,
                                                 const std::string& message_id, const std::string& expected_handle,
                                                 std::int32_t visibility_timeout) {
  const auto key = live_receipts::receipt_key(queue_url, message_id);
  const bool extended = state.live_receipts.write([&](live_receipts::LiveReceiptRegistry& registry) {
    auto it = registry.receipts.find(key);
    if (it == registry.receipts.end() || it->second.receipt_handle != expected_handle) return false;
    const auto deadline = live_receipts::now() + std::chrono::seconds(visibility_timeout);
    it->second.visibility_deadline = deadline;
    if (!registry.earliest_deadline || deadline < *registry.earliest_deadline) registry.earliest_deadline = deadline;
    // The counts stay, but the expiry must learn of a deadline that came nearer.
    publish_held_status(state, registry);
    return true;
  });
  if (!extended) return std::unexpected(AppError::live_receipt_handle_required(queue_url, message_id));
  return {};
}

void forget_live_receipt(AppState& state, const std::string& queue_url, const std::string& message_id) {
  const auto key = live_receipts::receipt_key(queue_url, message_id);
  state.live_receipts.write([&](live_receipts::LiveReceiptRegistry& registry) {
    live_receipts::remove(registry, key);
    publish_held_status(state, registry);
  });
}

void forget_live_receipts(AppState& state) {
  state.live_receipts.write([&](live_receipts::LiveReceiptRegistry& registry) {
    live_receipts::clear(registry);
    publish_held_status(state, registry);
  });
}

HeldMessageStatus held_message_status(const AppState& state, const std::optional<std::string>& queue_url,
                                      live_receipts::Time at) {
  return state.live_receipts.read(
      [&](const live_receipts::LiveReceiptRegistry& registry) { return live_receipts::count_held(registry, at, queue_url); });
}

namespace {

support::awaitable<void> forward_held_status(support::Watch<HeldMessageStatus>::Receiver receiver,
                                             std::shared_ptr<support::EventSink> events) {
  while (auto status = co_await receiver.changed()) {
    if (!records::emit(*events, records::events::held_messages_changed, *status)) {
      support::log::warn("ombrel_lib", "Failed to emit held message status: {}", "the page did not take the event");
    }
  }
}

// When the wait for `deadline` (on the registry's clock) ends on the monotonic clock; never for none.
std::chrono::steady_clock::time_point monotonic_deadline(std::optional<live_receipts::Time> deadline) {
  using Steady = std::chrono::steady_clock;
  if (!deadline) return Steady::time_point::max();
  const auto now = Steady::now();
  const auto left = std::chrono::ceil<Steady::duration>(*deadline - live_receipts::now());
  if (left <= Steady::duration::zero()) return now;
  if (left >= Steady::time_point::max() - now) return Steady::time_point::max();
  return now + left;
}

// Publishes the held status whenever the earliest held receipt has run out; the publish prunes it
// (and every other receipt run out by then), and the forwarder announces the lower counts. Each
// publish wakes this task to arm again, so a nearer deadline recorded meanwhile is not missed.
support::awaitable<void> expire_held_receipts(std::weak_ptr<AppState> weak_state) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<support::Wakeup> wakeup;
    std::optional<live_receipts::Time> earliest;
    {
      const auto state = weak_state.lock();
      if (!state) co_return;
      // Registered before the look: a publish in between still wakes the wait.
      wakeup = state->held_status_published.register_waiter(executor);
      earliest = state->live_receipts.read([](const live_receipts::LiveReceiptRegistry& registry) {
        return registry.receipts.empty() ? std::nullopt : registry.earliest_deadline;
      });
      if (earliest && *earliest <= live_receipts::now()) {
        state->live_receipts.write(
            [&](live_receipts::LiveReceiptRegistry& registry) { publish_held_status(*state, registry); });
        continue;
      }
    }
    const auto wake_at = monotonic_deadline(earliest);
    co_await wakeup->wait_until(wake_at);
  }
}

}  // namespace

void start_held_status_forwarder(const AppStatePtr& state, std::shared_ptr<support::EventSink> events) {
  boost::asio::co_spawn(state->executor, forward_held_status(state->held_status.subscribe(), std::move(events)),
                        boost::asio::detached);
  boost::asio::co_spawn(state->executor, expire_held_receipts(state), boost::asio::detached);
}

}  // namespace ombrel::app_state
