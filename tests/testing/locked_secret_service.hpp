#pragma once
// A Secret Service whose one collection (the "default" alias) is locked, as a login keyring is
// before its password is given: it owns org.freedesktop.secrets on the session bus, on a connection
// of its own, and keeps its items in memory. A store into the locked collection is refused as
// locked; an unlock answers with a prompt, and the person's answer (the prompt's Completed signal)
// comes `answer_after` after the prompt is shown: the collection unlocked, or the prompt dismissed.
// A prompt the caller withdraws (its Dismiss) ends at once, dismissed. Enough of the Secret Service
// for libsecret's stores, searches, secrets and deletions, with the plain session only. Used only
// on the private bus of `with_keyring.sh --no-keyring`.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::testing {

class LockedSecretService {
 public:
  enum class Answer { unlock, dismiss };
  // Whether it takes the name only when no one holds it, or waits in line behind the service that
  // holds it and takes it over the moment that one leaves the bus (a keyring daemon restarting).
  enum class Owning { at_once, next_in_line };

  // An item as the service keeps it.
  struct Item {
    std::map<std::string, std::string> attributes;
    std::string secret;
  };

  LockedSecretService(Answer answer, std::chrono::milliseconds answer_after, Owning owning = Owning::at_once)
      : state_(std::make_shared<State>()) {
    state_->answer = answer;
    state_->answer_after = answer_after;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      failure_ = take(error);
      return;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      failure_ = take(error);
      return;
    }
    state_->connection = connection_;
    // The filter runs on GDBus's worker thread and may outlive its removal: it shares the state.
    g_dbus_connection_add_filter(connection_, &answer_calls, new std::shared_ptr<State>(state_),
                                 [](gpointer shared) { delete static_cast<std::shared_ptr<State>*>(shared); });
    constexpr guint32 kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets",
                                                                owning == Owning::at_once ? kDoNotQueue : 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      failure_ = take(error);
      return;
    }
    guint32 owned = 0;
    g_variant_get(reply, "(u)", &owned);
    g_variant_unref(reply);
    constexpr guint32 kPrimaryOwner = 1;
    constexpr guint32 kInQueue = 2;
    if (owned != kPrimaryOwner && !(owning == Owning::next_in_line && owned == kInQueue)) {
      failure_ = "org.freedesktop.secrets already has an owner";
    }
  }

  ~LockedSecretService() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
    }
    state_->changed.notify_all();
    for (std::thread& answering : state_->answering) answering.join();
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  LockedSecretService(const LockedSecretService&) = delete;
  LockedSecretService& operator=(const LockedSecretService&) = delete;

  // Empty once the name is owned; otherwise why it is not.
  const std::string& failure() const { return failure_; }

  // The items it holds now.
  std::vector<Item> items() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Item> held;
    for (const auto& [path, item] : state_->items) held.push_back(item);
    return held;
  }
  // How many prompts were shown, and how many of them the caller withdrew.
  int prompts_shown() const {
    std::lock_guard lock(state_->mutex);
    return state_->shown;
  }
  int prompts_withdrawn() const {
    std::lock_guard lock(state_->mutex);
    return state_->withdrawn;
  }
  // Waits (at most `limit`) until `count` prompts in all have been shown; whether they were.
  bool wait_for_a_prompt(std::chrono::milliseconds limit, int count = 1) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->shown >= count; });
  }
  // The person locks the keyring again (as a screen lock may), and answers the next prompts
  // `answer_after` after they are shown.
  void lock(std::chrono::milliseconds answer_after) {
    std::lock_guard lock(state_->mutex);
    state_->locked = true;
    state_->answer_after = answer_after;
  }

 private:
  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    GDBusConnection* connection = nullptr;
    Answer answer = Answer::unlock;
    std::chrono::milliseconds answer_after{0};
    bool locked = true;
    bool closing = false;
    std::map<std::string, Item> items;  // by object path
    int next_item = 0;
    int next_prompt = 0;
    std::map<std::string, bool> prompts;  // by object path: whether it has ended
    std::map<std::string, std::vector<std::string>> unlocking;  // by prompt: the objects it unlocks
    int shown = 0;
    int withdrawn = 0;
    std::vector<std::thread> answering;
  };

  static std::string take(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return text;
  }

  static GVariant* objects(const std::vector<std::string>& paths) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("ao"));
    for (const std::string& path : paths) g_variant_builder_add(&list, "o", path.c_str());
    return g_variant_builder_end(&list);
  }

  static GVariant* attributes_of(const Item& item) {
    GVariantBuilder table;
    g_variant_builder_init(&table, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : item.attributes)
      g_variant_builder_add(&table, "{ss}", name.c_str(), value.c_str());
    return g_variant_builder_end(&table);
  }

  static GVariant* secret_of(const Item& item, const char* session) {
    return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.secret.data(), item.secret.size(), 1),
                         "text/plain");
  }

  // The properties of the object at `path`, as GetAll gives them; none for no such object.
  static GVariant* properties_of(State& state, const std::string& path) {
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
    if (path == "/org/freedesktop/secrets") {
      g_variant_builder_add(&all, "{sv}", "Collections", objects({kCollection}));
    } else if (path == kCollection) {
      std::vector<std::string> paths;
      for (const auto& [at, item] : state.items) paths.push_back(at);
      g_variant_builder_add(&all, "{sv}", "Items", objects(paths));
      g_variant_builder_add(&all, "{sv}", "Label", g_variant_new_string("Login"));
      g_variant_builder_add(&all, "{sv}", "Locked", g_variant_new_boolean(state.locked));
      g_variant_builder_add(&all, "{sv}", "Created", g_variant_new_uint64(0));
      g_variant_builder_add(&all, "{sv}", "Modified", g_variant_new_uint64(0));
    } else if (auto found = state.items.find(path); found != state.items.end()) {
      g_variant_builder_add(&all, "{sv}", "Locked", g_variant_new_boolean(state.locked));
      g_variant_builder_add(&all, "{sv}", "Attributes", attributes_of(found->second));
      g_variant_builder_add(&all, "{sv}", "Label", g_variant_new_string("item"));
      g_variant_builder_add(&all, "{sv}", "Created", g_variant_new_uint64(0));
      g_variant_builder_add(&all, "{sv}", "Modified", g_variant_new_uint64(0));
    } else {
      g_variant_builder_clear(&all);
      return nullptr;
    }
    return g_variant_builder_end(&all);
  }

  // The items whose attributes include all of `wanted`.
  static std::vector<std::string> matching(const State& state, GVariant* wanted) {
    std::vector<std::string> paths;
    for (const auto& [path, item] : state.items) {
      bool all = true;
      GVariantIter iter;
      g_variant_iter_init(&iter, wanted);
      const gchar* name = nullptr;
      const gchar* value = nullptr;
      while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) {
        auto at = item.attributes.find(name);
        if (at == item.attributes.end() || at->second != value) all = false;
      }
      if (all) paths.push_back(path);
    }
    return paths;
  }

  // Shows a prompt: the person answers it `answer_after` later, unless it is withdrawn first.
  static void show_prompt(const std::shared_ptr<State>& shared, const std::string& path) {
    State& state = *shared;
    ++state.shown;
    state.changed.notify_all();
    state.answering.emplace_back([shared, path] {
      State& state = *shared;
      std::unique_lock lock(state.mutex);
      const bool ended =
          state.changed.wait_for(lock, state.answer_after, [&] { return state.closing || state.prompts[path]; });
      if (ended) return;
      state.prompts[path] = true;
      const bool dismissed = state.answer == Answer::dismiss;
      if (!dismissed) state.locked = false;
      std::vector<std::string> unlocked;
      if (!dismissed) {
        for (const auto& [at, item] : state.items) unlocked.push_back(at);
      }
      const std::vector<std::string> asked = state.unlocking[path];
      lock.unlock();
      // As a keyring does, the objects unlocked say so before the prompt completes, which names
      // those it unlocked: libsecret reads an item's lock from the properties it keeps.
      if (!dismissed) {
        unlocked_signal(state, kCollection, "org.freedesktop.Secret.Collection");
        for (const std::string& at : unlocked) unlocked_signal(state, at, "org.freedesktop.Secret.Item");
      }
      complete(state, path, dismissed, asked);
    });
  }

  static void unlocked_signal(State& state, const std::string& path, const char* interface) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Locked", g_variant_new_boolean(FALSE));
    g_dbus_connection_emit_signal(state.connection, nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", g_variant_new("(sa{sv}as)", interface, &changed, nullptr),
                                  nullptr);
  }

  static void complete(State& state, const std::string& path, bool dismissed,
                       const std::vector<std::string>& unlocked = {}) {
    GVariant* result =
        dismissed ? objects({}) : objects(unlocked.empty() ? std::vector<std::string>{kCollection} : unlocked);
    g_dbus_connection_emit_signal(state.connection, nullptr, path.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                  g_variant_new("(bv)", dismissed, result), nullptr);
  }

  static GDBusMessage* error(GDBusMessage* message, const char* name, const char* text) {
    return g_dbus_message_new_method_error_literal(message, name, text);
  }

  static GDBusMessage* reply(GDBusMessage* message, GVariant* body) {
    GDBusMessage* answer = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(answer, body);
    return answer;
  }

  static GDBusMessage* answer(const std::shared_ptr<State>& shared, GDBusMessage* message) {
    State& state = *shared;
    std::string path = g_dbus_message_get_path(message) != nullptr ? g_dbus_message_get_path(message) : "";
    // libsecret names the default collection by its alias.
    if (path == "/org/freedesktop/secrets/aliases/default") path = kCollection;
    const std::string interface =
        g_dbus_message_get_interface(message) != nullptr ? g_dbus_message_get_interface(message) : "";
    const std::string member = g_dbus_message_get_member(message) != nullptr ? g_dbus_message_get_member(message) : "";
    GVariant* body = g_dbus_message_get_body(message);
    constexpr const char* kIsLocked = "org.freedesktop.Secret.Error.IsLocked";
    std::lock_guard lock(state.mutex);

    if (interface == "org.freedesktop.DBus.Properties") {
      GVariant* all = properties_of(state, path);
      if (all == nullptr) return error(message, "org.freedesktop.DBus.Error.UnknownObject", "no such object");
      if (member == "GetAll") return reply(message, g_variant_new("(@a{sv})", all));
      if (member == "Get" && body != nullptr) {
        const gchar* name = nullptr;
        g_variant_get_child(body, 1, "&s", &name);
        GVariant* value = g_variant_lookup_value(all, name, nullptr);
        g_variant_unref(g_variant_ref_sink(all));
        if (value == nullptr) return error(message, "org.freedesktop.DBus.Error.UnknownProperty", "no such property");
        return reply(message, g_variant_new("(v)", value));
      }
      g_variant_unref(g_variant_ref_sink(all));
      return error(message, "org.freedesktop.DBus.Error.PropertyReadOnly", "read only");
    }
    if (interface == "org.freedesktop.Secret.Service") {
      if (member == "OpenSession" && body != nullptr) {
        const gchar* algorithm = nullptr;
        g_variant_get_child(body, 0, "&s", &algorithm);
        if (g_strcmp0(algorithm, "plain") != 0) {
          return error(message, "org.freedesktop.DBus.Error.NotSupported", "only the plain session");
        }
        return reply(message, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1"));
      }
      if (member == "ReadAlias") return reply(message, g_variant_new("(o)", kCollection));
      if (member == "SearchItems" && body != nullptr) {
        GVariant* wanted = g_variant_get_child_value(body, 0);
        const auto found = matching(state, wanted);
        g_variant_unref(wanted);
        return reply(message, g_variant_new("(@ao@ao)", objects(state.locked ? std::vector<std::string>{} : found),
                                            objects(state.locked ? found : std::vector<std::string>{})));
      }
      if (member == "Unlock" && body != nullptr) {
        // Nothing asked is locked (nothing asked at all, or the keyring unlocked): no prompt.
        GVariant* asked = g_variant_get_child_value(body, 0);
        GVariant* answer = nullptr;
        if (!state.locked || g_variant_n_children(asked) == 0) {
          answer = g_variant_new("(@ao@o)", asked, g_variant_new_object_path("/"));
          g_variant_unref(asked);
        } else {
          const std::string prompt = "/org/freedesktop/secrets/prompt/p" + std::to_string(++state.next_prompt);
          // An unlock completes with the objects it unlocked: those asked.
          std::vector<std::string>& unlocking = state.unlocking[prompt];
          GVariantIter iter;
          g_variant_iter_init(&iter, asked);
          const gchar* object = nullptr;
          while (g_variant_iter_next(&iter, "&o", &object)) unlocking.emplace_back(object);
          g_variant_unref(asked);
          state.prompts[prompt] = false;
          answer = g_variant_new("(@aoo)", objects({}), prompt.c_str());
        }
        return reply(message, answer);
      }
      if (member == "GetSecrets" && body != nullptr) {
        const gchar* session = nullptr;
        g_variant_get_child(body, 1, "&o", &session);
        GVariantBuilder secrets;
        g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
        GVariantIter iter;
        GVariant* asked = g_variant_get_child_value(body, 0);
        g_variant_iter_init(&iter, asked);
        const gchar* item = nullptr;
        while (g_variant_iter_next(&iter, "&o", &item)) {
          auto found = state.items.find(item);
          if (found != state.items.end() && !state.locked) {
            g_variant_builder_add(&secrets, "{o@(oayays)}", item, secret_of(found->second, session));
          }
        }
        g_variant_unref(asked);
        return reply(message, g_variant_new("(a{o(oayays)})", &secrets));
      }
    }
    if (interface == "org.freedesktop.Secret.Collection" && path == kCollection && member == "CreateItem" &&
        body != nullptr) {
      if (state.locked) return error(message, kIsLocked, "Cannot create an item in a locked collection");
      GVariant* properties = g_variant_get_child_value(body, 0);
      GVariant* secret = g_variant_get_child_value(body, 1);
      gboolean replace = FALSE;
      g_variant_get_child(body, 2, "b", &replace);
      Item item;
      if (GVariant* attributes =
              g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, attributes);
        const gchar* name = nullptr;
        const gchar* value = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) item.attributes[name] = value;
        g_variant_unref(attributes);
      }
      GVariant* bytes = g_variant_get_child_value(secret, 2);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
      item.secret.assign(data, size);
      g_variant_unref(bytes);
      g_variant_unref(secret);
      g_variant_unref(properties);
      std::string at;
      if (replace) {
        for (const auto& [held, kept] : state.items) {
          if (kept.attributes == item.attributes) at = held;
        }
      }
      if (at.empty()) at = std::string(kCollection) + "/i" + std::to_string(++state.next_item);
      state.items[at] = std::move(item);
      return reply(message, g_variant_new("(oo)", at.c_str(), "/"));
    }
    if (interface == "org.freedesktop.Secret.Item") {
      auto found = state.items.find(path);
      if (found == state.items.end()) return error(message, "org.freedesktop.DBus.Error.UnknownObject", "no such item");
      if (state.locked) return error(message, kIsLocked, "The item is locked");
      if (member == "Delete") {
        state.items.erase(found);
        return reply(message, g_variant_new("(o)", "/"));
      }
      if (member == "GetSecret" && body != nullptr) {
        const gchar* session = nullptr;
        g_variant_get_child(body, 0, "&o", &session);
        return reply(message, g_variant_new("(@(oayays))", secret_of(found->second, session)));
      }
    }
    if (interface == "org.freedesktop.Secret.Prompt") {
      auto prompt = state.prompts.find(path);
      if (prompt == state.prompts.end()) return error(message, "org.freedesktop.DBus.Error.UnknownObject", "no prompt");
      if (member == "Prompt") {
        if (!prompt->second) show_prompt(shared, path);
        return reply(message, nullptr);
      }
      if (member == "Dismiss") {
        if (!prompt->second) {
          prompt->second = true;
          ++state.withdrawn;
          state.changed.notify_all();
          complete(state, path, true);
        }
        return reply(message, nullptr);
      }
    }
    return error(message, "org.freedesktop.DBus.Error.UnknownMethod", "not a method of this service");
  }

  // Runs on GDBus's worker thread: each call addressed to this connection is answered.
  static GDBusMessage* answer_calls(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                    gpointer shared) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      GDBusMessage* answered = answer(*static_cast<std::shared_ptr<State>*>(shared), message);
      g_dbus_connection_send_message(connection, answered, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(answered);
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  std::shared_ptr<State> state_;
  GDBusConnection* connection_ = nullptr;
  std::string failure_;
};

}  // namespace ombrel::testing
