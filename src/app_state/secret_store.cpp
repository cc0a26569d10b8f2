#include "app_state/secret_store.hpp"

// The D-Bus path calls (searching and deleting items by path) are marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace ombrel::app_state {
namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {"com.droviksoftware.ombrel.Connection",
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"endpoint_url", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"region", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"access_key_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown Secret Service failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Calls given up on whose thread has not returned yet.
std::atomic<int> abandoned_calls{0};

// One call on its thread, shared by the thread and the caller; the last of them frees it.
template <class Result>
struct PendingCall {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result> result;
  bool abandoned = false;
  GCancellable* cancellable = g_cancellable_new();

  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { g_object_unref(cancellable); }
};

// `result` with its failure made another (`to`): the value, or nothing, passes as it is.
template <class T, class From, class Failure>
auto with_failure(std::expected<T, From> result, Failure to) -> std::expected<T, decltype(to(std::declval<From>()))> {
  if (!result) return std::unexpected(to(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs `call` (a blocking libsecret call given the cancellable) on a thread of its own and waits for
// it at most kSecretServiceTimeLimit; past that the call is cancelled and left to end on its own,
// and the failure is `unanswered`: the keyring may still do what was asked.
template <class T>
std::expected<T, SecretFailure> call_with_time_limit(std::function<std::expected<T, std::string>(GCancellable*)> call) {
  using Result = std::expected<T, std::string>;
  if (abandoned_calls.load() > 0) {
    return std::unexpected(SecretFailure{"an earlier call to the Secret Service has not returned"});
  }
  auto pending = std::make_shared<PendingCall<Result>>();
  try {
    std::thread([pending, call = std::move(call)] {
      Result result = call(pending->cancellable);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      if (pending->abandoned) abandoned_calls.fetch_sub(1);
      pending->finished.notify_all();
    }).detach();
  } catch (const std::exception& error) {
    return std::unexpected(SecretFailure{fmt::format("could not start a Secret Service call: {}", error.what())});
  }

  std::unique_lock lock(pending->mutex);
  if (pending->finished.wait_for(lock, kSecretServiceTimeLimit, [&] { return pending->result.has_value(); })) {
    return with_failure(std::move(*pending->result),
                        [](std::string reason) { return SecretFailure{std::move(reason)}; });
  }
  pending->abandoned = true;
  abandoned_calls.fetch_add(1);
  lock.unlock();
  g_cancellable_cancel(pending->cancellable);
  return std::unexpected(SecretFailure{
      fmt::format("the Secret Service did not answer within {} s", kSecretServiceTimeLimit.count()), true});
}

// A call whose outcome the caller does not need to tell apart: its failure's text.
template <class T>
std::expected<T, std::string> text_of_failure(std::expected<T, SecretFailure> called) {
  return with_failure(std::move(called), [](SecretFailure failure) { return std::move(failure.reason); });
}

// The D-Bus paths of the items of the schema with these attributes (every item of it for none),
// the unlocked and the locked ones apart.
struct ItemPaths {
  std::set<std::string> unlocked;
  std::set<std::string> locked;
};

std::expected<ItemPaths, std::string> item_paths(SecretService* service, GHashTable* attributes,
                                                 GCancellable* cancellable) {
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  secret_service_search_for_dbus_paths_sync(service, schema(), attributes, cancellable, &unlocked, &locked, &error);
  ItemPaths paths;
  for (auto [list, into] : {std::pair{unlocked, &paths.unlocked}, std::pair{locked, &paths.locked}}) {
    for (gchar** path = list; path != nullptr && *path != nullptr; ++path) into->insert(*path);
    g_strfreev(list);
  }
  if (error != nullptr) return std::unexpected(take_error(error));
  return paths;
}

using Attributes = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

Attributes attributes_of(const std::optional<StoredSecretKey>& key) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
  if (key) {
    g_hash_table_insert(table.get(), const_cast<char*>("endpoint_url"), const_cast<char*>(key->endpoint_url.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("region"), const_cast<char*>(key->region.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("access_key_id"), const_cast<char*>(key->access_key_id.c_str()));
  }
  return table;
}

// The items of the schema but those stored under `keep`, found by one search each.
std::expected<ItemPaths, std::string> items_to_delete(SecretService* service,
                                                      const std::optional<StoredSecretKey>& keep,
                                                      GCancellable* cancellable) {
  auto all = item_paths(service, attributes_of(std::nullopt).get(), cancellable);
  if (!all || !keep) return all;
  auto spared = item_paths(service, attributes_of(keep).get(), cancellable);
  if (!spared) return std::unexpected(std::move(spared.error()));
  for (const auto* kept : {&spared->unlocked, &spared->locked}) {
    for (const std::string& path : *kept) {
      all->unlocked.erase(path);
      all->locked.erase(path);
    }
  }
  return all;
}

// Deletes the items of the schema but those stored under `keep`, each by its D-Bus path (libsecret's
// item objects are not needed to delete them), locked ones included, then searches again: what it
// still finds was not deleted, whatever the deletions answered (a locked item may be answered with
// no error and left in place).
std::expected<void, KeptSecrets> clear_all_but(const std::optional<StoredSecretKey>& keep, GCancellable* cancellable) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
  if (service == nullptr) return std::unexpected(KeptSecrets{take_error(error)});
  std::unique_ptr<SecretService, decltype(&g_object_unref)> owned(service, &g_object_unref);

  auto found = items_to_delete(service, keep, cancellable);
  if (!found) return std::unexpected(KeptSecrets{std::move(found.error())});
  std::optional<std::string> refusal;
  for (const auto* paths : {&found->unlocked, &found->locked}) {
    for (const std::string& path : *paths) {
      if (!secret_service_delete_item_dbus_path_sync(service, path.c_str(), cancellable, &error) && error != nullptr) {
        std::string text = take_error(error);
        error = nullptr;
        if (!refusal) refusal = std::move(text);
      }
    }
  }
  auto left = items_to_delete(service, keep, cancellable);
  const bool were_there = !found->unlocked.empty() || !found->locked.empty();
  if (!left) return std::unexpected(KeptSecrets{std::move(left.error()), were_there});
  if (left->unlocked.empty() && left->locked.empty()) return {};
  // A locked item is named as such, whatever its deletion answered.
  if (!left->locked.empty()) return std::unexpected(KeptSecrets{"the system keyring is locked", true});
  if (refusal) return std::unexpected(KeptSecrets{std::move(*refusal), true});
  return std::unexpected(KeptSecrets{"the system keyring did not delete it", true});
}

}  // namespace

std::expected<void, SecretFailure> store_connection_secret(const StoredSecretKey& key, const std::string& secret) {
  return call_with_time_limit<void>([key, secret](GCancellable* cancellable) -> std::expected<void, std::string> {
    GError* error = nullptr;
    gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Ombrel connection secret", secret.c_str(),
                                   cancellable, &error, "endpoint_url", key.endpoint_url.c_str(), "region",
                                   key.region.c_str(), "access_key_id", key.access_key_id.c_str(), nullptr);
    if (!stored || error != nullptr) return std::unexpected(take_error(error));
    return {};
  });
}

std::expected<void, std::string> delete_connection_secret(const StoredSecretKey& key) {
  return text_of_failure(
      call_with_time_limit<void>([key](GCancellable* cancellable) -> std::expected<void, std::string> {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), cancellable, &error, "endpoint_url", key.endpoint_url.c_str(), "region",
                                   key.region.c_str(), "access_key_id", key.access_key_id.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_error(error));
        return {};
      }));
}

std::expected<std::optional<std::string>, std::string> lookup_connection_secret(const StoredSecretKey& key) {
  return text_of_failure(call_with_time_limit<std::optional<std::string>>(
      [key](GCancellable* cancellable) -> std::expected<std::optional<std::string>, std::string> {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(schema(), cancellable, &error, "endpoint_url",
                                                   key.endpoint_url.c_str(), "region", key.region.c_str(),
                                                   "access_key_id", key.access_key_id.c_str(), nullptr);
        if (error != nullptr) {
          if (found != nullptr) secret_password_free(found);
          return std::unexpected(take_error(error));
        }
        if (found == nullptr) return std::optional<std::string>();
        std::optional<std::string> value(found);
        secret_password_free(found);
        return value;
      }));
}

std::expected<void, KeptSecrets> clear_connection_secrets(const std::optional<StoredSecretKey>& keep) {
  // The searches and the deletions run as one call; its value is what the keyring kept, if anything.
  auto called = call_with_time_limit<std::optional<KeptSecrets>>(
      [keep](GCancellable* cancellable) -> std::expected<std::optional<KeptSecrets>, std::string> {
        auto cleared = clear_all_but(keep, cancellable);
        if (cleared) return std::optional<KeptSecrets>();
        return std::optional<KeptSecrets>(std::move(cleared.error()));
      });
  if (!called) return std::unexpected(KeptSecrets{std::move(called.error().reason)});
  if (*called) return std::unexpected(std::move(**called));
  return {};
}

}  // namespace ombrel::app_state
