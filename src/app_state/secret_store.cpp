#include "app_state/secret_store.hpp"

#include "support/log.hpp"

// The D-Bus path calls (searching and deleting items by path) are marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
                                         {"data_folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"save", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

constexpr const char* kLogTarget = "ombrel_lib::app_state";

// The Secret Service's answer to a call naming a session it does not hold (one opened with the
// service before it restarted). GDBus knows no such error and libsecret strips its name from the
// text, so it is registered here to be told apart (see `take_error`).
constexpr int kNoSession = 1;
GQuark secret_service_error_quark() {
  static const GQuark quark = [] {
    const GQuark registered = g_quark_from_static_string("ombrel-secret-service-error-quark");
    g_dbus_error_register_error(registered, kNoSession, "org.freedesktop.Secret.Error.NoSession");
    return registered;
  }();
  return quark;
}

// Whether the call on this thread met a session or a service that is gone: the service restarted
// (or ended) since libsecret opened the session it keeps with it.
thread_local bool service_gone = false;

bool names_a_service_gone(const GError* error) {
  return g_error_matches(error, secret_service_error_quark(), kNoSession) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         // The service ended without answering (it ends as it restarts).
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown Secret Service failure";
  if (error != nullptr) {
    if (names_a_service_gone(error)) service_gone = true;
    g_error_free(error);
  }
  return text;
}

// What one call's caller waits on besides its result: the prompts the Secret Service answered it
// with. A prompt is the service's answer; what follows is the person's to give (unlock or dismiss),
// so no time limit runs while one is open.
struct CallWait {
  std::mutex mutex;
  std::condition_variable changed;
  int prompts = 0;         // open now
  bool dismissed = false;  // the person dismissed one: the call fails by it
  bool leaving = false;    // the process is leaving: a prompt is not waited for
};

// The call running on this thread, whose prompts are its own.
thread_local std::shared_ptr<CallWait> current_call;

// The calls under way, told when the process begins to leave.
struct Calls {
  std::mutex mutex;
  std::vector<std::shared_ptr<CallWait>> under_way;
  bool leaving = false;
};
// Never destroyed: a call may still be out while the process exits.
Calls& calls = *new Calls;

void prompt_opened(const std::shared_ptr<CallWait>& wait) {
  if (wait == nullptr) return;
  std::lock_guard lock(wait->mutex);
  ++wait->prompts;
  wait->changed.notify_all();
}

void prompt_closed(const std::shared_ptr<CallWait>& wait) {
  if (wait == nullptr) return;
  std::lock_guard lock(wait->mutex);
  --wait->prompts;
  wait->changed.notify_all();
}

// libsecret's service, whose prompts are followed (SecretServiceClass's prompt functions, there to
// be replaced by a subclass): each opens a prompt of the call on whose thread it began, closed when
// the prompt ends; libsecret's prompt runs between. A call whose prompt the person dismissed
// fails by the dismissal.
SecretServiceClass* libsecret_prompting = nullptr;

// Tells the call when the person dismissed its prompt (Completed's first value): libsecret's
// prompt answers nothing then, and the call fails with whatever follows (a store: "locked"). It is
// subscribed before libsecret's own handler, so it runs before libsecret goes on.
void on_prompt_completed(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*path*/,
                         const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters, gpointer data) {
  const auto& wait = *static_cast<std::shared_ptr<CallWait>*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
  gboolean dismissed = FALSE;
  g_variant_get_child(parameters, 0, "b", &dismissed);
  if (dismissed == FALSE) return;
  std::lock_guard lock(wait->mutex);
  wait->dismissed = true;
}

// Why a prompt failed whose service left the bus before it completed (libsecret's prompt then ends
// with neither an answer nor an error). It is told as a service gone, so that the call is made once
// more with whichever service holds the name now.
constexpr const char* kServiceLeftAtPrompt = "the Secret Service left the bus while its unlock prompt was open";

struct PromptClosure {
  std::shared_ptr<CallWait> wait;
  GTask* task = nullptr;  // what the caller's prompt_finish reads
  GDBusConnection* connection = nullptr;
  guint completed = 0;
};

// Performs the prompt itself rather than through libsecret's own prompt_async, which, for a prompt
// whose service vanished, returns a null error and so never completes the call (it waits for ever).
void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer user_data) {
  auto* closure = new PromptClosure{current_call, g_task_new(self, cancellable, callback, user_data)};
  if (closure->wait != nullptr) {
    prompt_opened(closure->wait);
    GDBusProxy* proxy = G_DBUS_PROXY(prompt);
    closure->connection = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(proxy)));
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    closure->completed = g_dbus_connection_signal_subscribe(
        closure->connection, owner, "org.freedesktop.Secret.Prompt", "Completed", g_dbus_proxy_get_object_path(proxy),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, new std::shared_ptr<CallWait>(closure->wait),
        [](gpointer data) { delete static_cast<std::shared_ptr<CallWait>*>(data); });
    g_free(owner);
  }
  secret_prompt_perform(
      prompt, nullptr, return_type, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PromptClosure> closure(static_cast<PromptClosure*>(data));
        if (closure->connection != nullptr) {
          g_dbus_connection_signal_unsubscribe(closure->connection, closure->completed);
          g_object_unref(closure->connection);
        }
        GError* error = nullptr;
        GVariant* answer = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
        prompt_closed(closure->wait);
        if (answer != nullptr) {
          g_task_return_pointer(closure->task, answer, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        } else if (error != nullptr) {
          g_task_return_error(closure->task, error);
        } else {
          g_task_return_new_error(closure->task, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, "%s",
                                  kServiceLeftAtPrompt);
        }
        g_object_unref(closure->task);
      },
      closure);
}

GVariant* prompt_finish(SecretService* /*self*/, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Not used by libsecret's own calls (they prompt through `prompt_async`); followed all the same.
GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                      const GVariantType* return_type, GError** error) {
  const std::shared_ptr<CallWait> wait = current_call;
  prompt_opened(wait);
  GError* failure = nullptr;
  GVariant* answer = libsecret_prompting->prompt_sync(self, prompt, cancellable, return_type, &failure);
  if (answer == nullptr && failure == nullptr) {
    failure = g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, kServiceLeftAtPrompt);
  }
  if (failure != nullptr) g_propagate_error(error, failure);
  prompt_closed(wait);
  return answer;
}

void init_prompting_class(gpointer type_class, gpointer /*data*/) {
  auto* prompting = static_cast<SecretServiceClass*>(type_class);
  libsecret_prompting = static_cast<SecretServiceClass*>(g_type_class_peek_parent(type_class));
  prompting->prompt_async = prompt_async;
  prompting->prompt_finish = prompt_finish;
  prompting->prompt_sync = prompt_sync;
}

GType prompting_service_type() {
  static const GType type =
      g_type_register_static_simple(SECRET_TYPE_SERVICE, "OmbrelSecretService", sizeof(SecretServiceClass),
                                    init_prompting_class, sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// The service every call goes through (libsecret's default one cannot be of that type), opened by
// the first call that needs it and kept, until `drop_the_service`.
std::mutex service_mutex;
SecretService* kept_service = nullptr;

using OwnedService = std::unique_ptr<SecretService, decltype(&g_object_unref)>;

std::expected<OwnedService, std::string> the_service(bool session, GCancellable* cancellable) {
  SecretService* service = nullptr;
  {
    std::lock_guard lock(service_mutex);
    if (kept_service != nullptr) service = static_cast<SecretService*>(g_object_ref(kept_service));
  }
  GError* error = nullptr;
  if (service == nullptr) {
    service = secret_service_open_sync(prompting_service_type(), nullptr, SECRET_SERVICE_NONE, cancellable, &error);
    if (service == nullptr) return std::unexpected(take_error(error));
    std::lock_guard lock(service_mutex);
    if (kept_service == nullptr) kept_service = static_cast<SecretService*>(g_object_ref(service));
  }
  OwnedService owned(service, &g_object_unref);
  if (session && !secret_service_ensure_session_sync(service, cancellable, &error)) {
    return std::unexpected(take_error(error));
  }
  return owned;
}

// Drops the kept service (its proxy, bound to the service it reached first, and its session): the
// next call reaches whichever service holds the name then. Calls under way keep theirs.
void drop_the_service() {
  SecretService* dropped = nullptr;
  {
    std::lock_guard lock(service_mutex);
    dropped = std::exchange(kept_service, nullptr);
  }
  if (dropped != nullptr) g_object_unref(dropped);
}

// Calls given up on whose thread has not returned yet.
std::atomic<int> abandoned_calls{0};

// Whether the Secret Service is silent: a call to it was given up on past its time limit and it has
// not been seen to answer since. Its cancellation may end such a call at once, which is no answer.
// Meanwhile every call fails at once, and a probe (one at a time) asks the service whether it
// answers, with no limit: it ends once the service answers, or leaves the bus, or the process ends.
struct Silence {
  std::mutex mutex;
  bool silent = false;
  bool probing = false;
  bool exiting = false;   // the process's exit has begun: the log is being torn down
  unsigned given_up = 0;  // calls given up on in this run
};
// Never destroyed: a probe may still be out while the process exits.
Silence& silence = *new Silence;

// The unique name of the connection that holds `name` on `bus`, if any; a name without an owner
// is told apart through `gone`.
std::optional<std::string> owner_of_the_name(GDBusConnection* bus, const char* name, bool* gone = nullptr) {
  GError* error = nullptr;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (answer == nullptr) {
    if (gone != nullptr) *gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    g_error_free(error);
    return std::nullopt;
  }
  const gchar* owner = nullptr;
  g_variant_get(answer, "(&s)", &owner);
  std::optional<std::string> result(owner);
  g_variant_unref(answer);
  return result;
}

// The owner of the Secret Service's name on the session bus, if any.
std::optional<std::string> owner_of_the_service() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  auto owner = owner_of_the_name(bus, "org.freedesktop.secrets");
  g_object_unref(bus);
  return owner;
}

// Whether the connection of that unique name has left the session bus (not known: it has not).
bool left_the_bus(const std::string& unique_name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool gone = false;
  owner_of_the_name(bus, unique_name.c_str(), &gone);
  g_object_unref(bus);
  return gone;
}

enum class Probe { answered, unanswered, owner_gone };

// Whether the Secret Service answered a secret call (a search), errors included; a service that is
// not on the bus answers too, through the bus (a call then fails at once). Only a call given up on, one the
// service left unanswered when it left the bus, or one past D-Bus's own limits is not answered; the
// first of those whose owner is no longer the one the call was sent to is `owner_gone`.
Probe ask_the_service() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return Probe::answered;  // libsecret's calls fail at once as well
  }
  const auto asked = owner_of_the_name(bus, "org.freedesktop.secrets");
  // A call of the Secret Service's own interface: a service may answer the reads of its properties
  // while its secret calls hang. The search names no item (no save is empty), so it finds nothing
  // and prompts for nothing.
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
  g_variant_builder_add(&attributes, "{ss}", "save", "");
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attributes), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, &error);
  if (answer != nullptr) {
    g_object_unref(bus);
    g_variant_unref(answer);
    return Probe::answered;
  }
  Probe probe = Probe::answered;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) &&
      owner_of_the_name(bus, "org.freedesktop.secrets") != asked) {
    probe = Probe::owner_gone;
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)) {
    probe = Probe::unanswered;
  }
  g_object_unref(bus);
  g_error_free(error);
  return probe;
}

// Starts the probe unless one is out; called with the silence's mutex held. The silence ends only
// when the service answered a probe sent after the last call given up on.
void probe_silence() {
  if (silence.probing) return;
  // Registered once the log exists, so that it runs before the log is torn down at exit: a probe
  // still out then (a service that leaves the bus as the process ends) logs nothing.
  static const bool watching_exit = [] {
    spdlog::default_logger_raw();
    return std::atexit([] {
             std::lock_guard lock(silence.mutex);
             silence.exiting = true;
           }) == 0;
  }();
  (void)watching_exit;
  silence.probing = true;
  try {
    std::thread([] {
      std::unique_lock lock(silence.mutex);
      for (;;) {
        const unsigned given_up = silence.given_up;
        lock.unlock();
        const Probe probe = ask_the_service();
        lock.lock();
        // The service asked left the bus unanswering: libsecret's service, bound to it, is dropped
        // and whichever holds the name now is asked.
        if (probe == Probe::owner_gone) {
          drop_the_service();
          continue;
        }
        if (probe == Probe::unanswered) break;
        if (given_up == silence.given_up) {
          silence.silent = false;
          if (!silence.exiting) support::log::info(kLogTarget, "The Secret Service answers again");
          break;
        }
      }
      silence.probing = false;
    }).detach();
  } catch (const std::exception&) {
    silence.probing = false;  // the next call tries again
  }
}

// True when calls are to fail at once (a probe is then out).
bool service_silent() {
  std::lock_guard lock(silence.mutex);
  if (silence.silent) probe_silence();
  return silence.silent;
}

void mark_silent() {
  std::lock_guard lock(silence.mutex);
  silence.silent = true;
  ++silence.given_up;
  probe_silence();
}

// Runs `call` and, when it met a session or a service that is gone, once more: the kept service is
// dropped, so the call made again reaches whichever service holds the name now through a session of
// its own. Made
// again, a store that may have landed replaces its item (it names the save), and a deletion searches
// again. A service that is gone for good fails the second call as the first.
template <class Result>
Result call_reaching_the_service(const std::function<Result(GCancellable*)>& call, GCancellable* cancellable) {
  service_gone = false;
  Result result = call(cancellable);
  if (!service_gone || g_cancellable_is_cancelled(cancellable)) return result;
  support::log::info(kLogTarget, "The Secret Service restarted or ended; Ombrel asks it again through a new session");
  drop_the_service();
  service_gone = false;
  return call(cancellable);
}

// One call on its thread, shared by the thread and the caller; the last of them frees it.
template <class Result>
struct PendingCall : CallWait {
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

// Why a call whose prompt the person dismissed failed.
constexpr const char* kPromptDismissed = "the keyring's unlock prompt was dismissed, so it stayed locked";

// The watch of the calls made on this thread, if any (KeyringPromptWatch).
thread_local std::function<void()>* prompt_watch = nullptr;

// Registers a call under way until it ends, so that the process's leaving reaches it.
class UnderWay {
 public:
  explicit UnderWay(std::shared_ptr<CallWait> wait) : wait_(std::move(wait)) {
    std::lock_guard lock(calls.mutex);
    calls.under_way.push_back(wait_);
    if (calls.leaving) wait_->leaving = true;  // not waited on yet: no one to tell
  }
  ~UnderWay() {
    std::lock_guard lock(calls.mutex);
    std::erase(calls.under_way, wait_);
  }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;

 private:
  std::shared_ptr<CallWait> wait_;
};

// Runs `call` (a blocking libsecret call given the cancellable) on a thread of its own and waits for
// it at most kSecretServiceTimeLimit; past that the call is cancelled and left to end on its own,
// and the failure is `unanswered`: the keyring may still do what was asked. While the service's
// answer is a prompt that is open, no limit runs: the person answers it, and the limit starts again
// for what the service does next. Once the process begins to leave, a prompt is not waited for: the
// call is cancelled (libsecret then withdraws the prompt), given up on as unanswered.
template <class T>
std::expected<T, SecretFailure> call_with_time_limit(std::function<std::expected<T, std::string>(GCancellable*)> call) {
  using Result = std::expected<T, std::string>;
  secret_service_error_quark();  // registered before any answer arrives
  if (abandoned_calls.load() > 0) {
    return std::unexpected(SecretFailure{"an earlier call to the Secret Service has not returned"});
  }
  if (service_silent()) {
    return std::unexpected(
        SecretFailure{"the Secret Service has not answered since an earlier call to it was given up on"});
  }
  auto pending = std::make_shared<PendingCall<Result>>();
  const UnderWay under_way(pending);
  try {
    std::thread([pending, call = std::move(call)] {
      current_call = pending;
      Result result = call_reaching_the_service(call, pending->cancellable);
      current_call.reset();
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      if (pending->abandoned) abandoned_calls.fetch_sub(1);
      pending->changed.notify_all();
    }).detach();
  } catch (const std::exception& error) {
    return std::unexpected(SecretFailure{fmt::format("could not start a Secret Service call: {}", error.what())});
  }

  std::function<void()>* const watch = prompt_watch;
  std::unique_lock lock(pending->mutex);
  bool withdrawn = false;
  for (;;) {
    const auto answered = [&] { return pending->result.has_value() || pending->prompts > 0; };
    if (!pending->changed.wait_for(lock, kSecretServiceTimeLimit, answered)) break;
    if (pending->result) {
      const bool dismissed = pending->dismissed;
      return with_failure(std::move(*pending->result), [dismissed](std::string reason) {
        return SecretFailure{dismissed ? std::string(kPromptDismissed) : std::move(reason)};
      });
    }
    if (watch != nullptr) {
      lock.unlock();
      (*watch)();
      lock.lock();
    }
    pending->changed.wait(lock,
                          [&] { return pending->result.has_value() || pending->prompts == 0 || pending->leaving; });
    if (!pending->result && pending->prompts > 0) {
      withdrawn = true;
      break;
    }
  }
  pending->abandoned = true;
  abandoned_calls.fetch_add(1);
  lock.unlock();
  if (!withdrawn) mark_silent();
  g_cancellable_cancel(pending->cancellable);
  if (withdrawn) {
    return std::unexpected(SecretFailure{"Ombrel is quitting: the keyring's unlock prompt was withdrawn", true});
  }
  return std::unexpected(SecretFailure{
      fmt::format("the Secret Service did not answer within {} s", kSecretServiceTimeLimit.count()), true});
}

// A call whose outcome the caller does not need to tell apart: its failure's text.
template <class T>
std::expected<T, std::string> text_of_failure(std::expected<T, SecretFailure> called) {
  return with_failure(std::move(called), [](SecretFailure failure) { return std::move(failure.reason); });
}

// Stores given up on unanswered in this run whose item no search has seen yet: the keyring may
// still make them (a store it performs only as it answers, past the time limit), unless the service
// that was asked has left the bus since.
std::mutex late_stores_mutex;
std::map<std::string, std::optional<std::string>> late_stores;  // their items' names: the service's owner then

// One item of the schema as a search gives it.
struct FoundItem {
  std::string path;
  bool locked = false;
  KeyringItem item;
};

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

std::optional<std::string> attribute(GHashTable* attributes, const char* name) {
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The items of the schema with the connection's attributes (every item of it for none), locked ones
// included; with `load`, unlocked (where the keyring can) and with their secrets.
std::expected<std::vector<FoundItem>, std::string> search_items(SecretService* service,
                                                                const std::optional<StoredSecretKey>& key, bool load,
                                                                GCancellable* cancellable) {
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  GList* items = secret_service_search_sync(service, schema(), attributes_of(key).get(), flags, cancellable, &error);
  std::vector<FoundItem> found;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<::SecretItem*>(at->data);
    FoundItem entry;
    entry.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    entry.locked = secret_item_get_locked(item) != FALSE;
    entry.item.created = secret_item_get_created(item);
    GHashTable* attributes = secret_item_get_attributes(item);
    entry.item.data_folder = attribute(attributes, "data_folder");
    entry.item.save = attribute(attributes, "save");
    entry.item.key = {attribute(attributes, "endpoint_url").value_or(""),
                      attribute(attributes, "region").value_or(""),
                      attribute(attributes, "access_key_id").value_or("")};
    g_hash_table_unref(attributes);
    if (load) {
      if (SecretValue* value = secret_item_get_secret(item); value != nullptr) {
        if (const gchar* text = secret_value_get_text(value); text != nullptr) entry.item.secret = std::string(text);
        secret_value_unref(value);
      }
    }
    found.push_back(std::move(entry));
  }
  g_list_free_full(items, g_object_unref);
  if (error != nullptr) return std::unexpected(take_error(error));
  return found;
}

bool deleted_by(const FoundItem& found, const SecretDeletion& deletion) {
  const KeyringItem& item = found.item;
  if (item.save) return std::ranges::find(deletion.saves, *item.save) != deletion.saves.end();
  return !item.data_folder && std::ranges::find(deletion.older, item.key) != deletion.older.end();
}

std::expected<std::vector<FoundItem>, std::string> items_to_delete(SecretService* service,
                                                                   const std::optional<SecretDeletion>& deletion,
                                                                   GCancellable* cancellable) {
  auto all = search_items(service, std::nullopt, false, cancellable);
  if (!all) return all;
  {
    // A store given up on has landed once its item is seen: it cannot land again.
    std::lock_guard lock(late_stores_mutex);
    for (const FoundItem& found : *all) {
      if (found.item.save) late_stores.erase(*found.item.save);
    }
  }
  std::erase_if(*all, [&](const FoundItem& item) { return deletion && !deleted_by(item, *deletion); });
  return all;
}

bool late_store_pending(const SecretDeletion& deletion) {
  std::lock_guard lock(late_stores_mutex);
  // A store whose service is no longer on the bus cannot land: had it landed, a search after it
  // would have seen its item.
  std::erase_if(late_stores, [](const auto& store) { return store.second && left_the_bus(*store.second); });
  return std::ranges::any_of(deletion.saves, [](const std::string& save) { return late_stores.contains(save); });
}

// Deletes the items `deletion` names (every item of the schema for none), each by its D-Bus path
// (libsecret's item objects are not needed to delete them), locked ones included, then searches
// again: what it still finds was not deleted, whatever the deletions answered (a locked item may be
// answered with no error and left in place).
std::expected<void, KeptSecrets> clear_all_but(const std::optional<SecretDeletion>& deletion,
                                               GCancellable* cancellable) {
  auto owned = the_service(false, cancellable);
  if (!owned) return std::unexpected(KeptSecrets{std::move(owned.error())});
  SecretService* service = owned->get();
  GError* error = nullptr;

  auto found = items_to_delete(service, deletion, cancellable);
  if (!found) return std::unexpected(KeptSecrets{std::move(found.error())});
  std::optional<std::string> refusal;
  for (const FoundItem& item : *found) {
    if (!secret_service_delete_item_dbus_path_sync(service, item.path.c_str(), cancellable, &error) &&
        error != nullptr) {
      std::string text = take_error(error);
      error = nullptr;
      if (!refusal) refusal = std::move(text);
    }
  }
  auto left = items_to_delete(service, deletion, cancellable);
  const bool were_there = !found->empty();
  if (!left) return std::unexpected(KeptSecrets{std::move(left.error()), were_there});
  if (left->empty()) {
    if (deletion && late_store_pending(*deletion)) {
      return std::unexpected(KeptSecrets{"the system keyring may still store a secret it was asked to store", true});
    }
    return {};
  }
  // A locked item is named as such, whatever its deletion answered.
  if (std::ranges::any_of(*left, [](const FoundItem& item) { return item.locked; })) {
    return std::unexpected(KeptSecrets{"the system keyring is locked", true});
  }
  if (refusal) return std::unexpected(KeptSecrets{std::move(*refusal), true});
  return std::unexpected(KeptSecrets{"the system keyring did not delete it", true});
}

std::expected<std::vector<FoundItem>, std::string> loaded_items(const std::optional<StoredSecretKey>& key,
                                                                GCancellable* cancellable) {
  auto owned = the_service(true, cancellable);
  if (!owned) return std::unexpected(std::move(owned.error()));
  return search_items(owned->get(), key, true, cancellable);
}

}  // namespace

std::string new_save_name() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return fmt::format("{:016x}{:016x}", generator(), generator());
}

std::expected<void, SecretFailure> store_connection_secret(const StoredSecretKey& key, const std::string& secret,
                                                           const std::string& save) {
  auto stored =
      call_with_time_limit<void>([key, secret, save](GCancellable* cancellable) -> std::expected<void, std::string> {
        auto service = the_service(true, cancellable);
        if (!service) return std::unexpected(std::move(service.error()));
        const std::optional<StoredSecretKey> named(key);  // the table points into it
        Attributes attributes = attributes_of(named);
        g_hash_table_insert(attributes.get(), const_cast<char*>("save"), const_cast<char*>(save.c_str()));
        std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
            secret_value_new(secret.c_str(), -1, "text/plain"), &secret_value_unref);
        GError* error = nullptr;
        const gboolean done =
            secret_service_store_sync(service->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                      "Ombrel connection secret", value.get(), cancellable, &error);
        if (!done || error != nullptr) return std::unexpected(take_error(error));
        return {};
      });
  if (!stored && stored.error().unanswered) {
    auto owner = owner_of_the_service();
    std::lock_guard lock(late_stores_mutex);
    late_stores.insert_or_assign(save, std::move(owner));
  }
  return stored;
}

std::expected<std::vector<KeyringItem>, SecretFailure> find_connection_items(
    const std::optional<StoredSecretKey>& key) {
  return call_with_time_limit<std::vector<KeyringItem>>(
      [key](GCancellable* cancellable) -> std::expected<std::vector<KeyringItem>, std::string> {
        auto found = loaded_items(key, cancellable);
        if (!found) return std::unexpected(std::move(found.error()));
        std::vector<KeyringItem> items;
        for (FoundItem& entry : *found) items.push_back(std::move(entry.item));
        return items;
      });
}

std::expected<std::optional<std::string>, std::string> lookup_connection_secret(const StoredSecretKey& key) {
  auto items = text_of_failure(find_connection_items(key));
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) return std::optional<std::string>();
  if (!items->front().secret) return std::unexpected(std::string("the system keyring is locked"));
  return std::optional<std::string>(*items->front().secret);
}

namespace {

std::expected<void, KeptSecrets> clear_items(const std::optional<SecretDeletion>& deletion) {
  // Nothing named, nothing to ask the keyring.
  if (deletion && deletion->saves.empty() && deletion->older.empty()) return {};
  // The searches and the deletions run as one call; its value is what the keyring kept, if anything.
  auto called = call_with_time_limit<std::optional<KeptSecrets>>(
      [deletion](GCancellable* cancellable) -> std::expected<std::optional<KeptSecrets>, std::string> {
        auto cleared = clear_all_but(deletion, cancellable);
        if (cleared) return std::optional<KeptSecrets>();
        return std::optional<KeptSecrets>(std::move(cleared.error()));
      });
  if (!called) return std::unexpected(KeptSecrets{std::move(called.error().reason)});
  if (*called) return std::unexpected(std::move(**called));
  return {};
}

}  // namespace

std::expected<void, KeptSecrets> clear_connection_secrets(const SecretDeletion& deletion) { return clear_items(deletion); }

std::expected<void, KeptSecrets> clear_connection_secrets() { return clear_items(std::nullopt); }

KeyringPromptWatch::KeyringPromptWatch(std::function<void()> opened)
    : opened_(std::move(opened)), outer_(std::exchange(prompt_watch, &opened_)) {}

KeyringPromptWatch::~KeyringPromptWatch() { prompt_watch = outer_; }

void stop_waiting_for_keyring_prompts() {
  std::lock_guard lock(calls.mutex);
  calls.leaving = true;
  for (const auto& wait : calls.under_way) {
    std::lock_guard waiting(wait->mutex);
    wait->leaving = true;
    wait->changed.notify_all();
  }
}

}  // namespace ombrel::app_state
