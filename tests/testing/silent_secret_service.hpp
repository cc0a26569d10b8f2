#pragma once
// A Secret Service that never answers: it owns org.freedesktop.secrets on the session bus, on a
// connection of its own, and drops every call made to it, as a hung keyring daemon would. Given a
// failure text, it answers every call at once with that error instead, as a broken one might. Made
// with `kAnswersPropertyReads`, it answers the reads of its properties (an empty list of
// collections) and drops every call of the Secret Service's own interfaces, as a daemon whose
// D-Bus side runs while its storage hangs would. Used only on the private bus of
// `with_keyring.sh --no-keyring`.
#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>

namespace ombrel::testing {

struct AnswersPropertyReads {};
inline constexpr AnswersPropertyReads kAnswersPropertyReads{};

class SilentSecretService {
 public:
  explicit SilentSecretService(std::optional<std::string> answered_failure = std::nullopt)
      : SilentSecretService(Behaviour{std::move(answered_failure), false}) {}
  explicit SilentSecretService(AnswersPropertyReads) : SilentSecretService(Behaviour{std::nullopt, true}) {}

  ~SilentSecretService() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  // Empty once the name is owned; otherwise why it is not.
  const std::string& failure() const { return failure_; }

 private:
  struct Behaviour {
    std::optional<std::string> failure;  // the text every call is answered with
    bool properties = false;             // the reads of properties are answered
  };

  explicit SilentSecretService(Behaviour behaviour) {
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
    // The filter runs on GDBus's worker thread and may outlive its removal: it owns its copy.
    g_dbus_connection_add_filter(connection_, &drop_calls, new Behaviour(std::move(behaviour)),
                                 [](gpointer copy) { delete static_cast<Behaviour*>(copy); });
    constexpr guint32 kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (reply == nullptr) {
      failure_ = take(error);
      return;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    constexpr guint32 kPrimaryOwner = 1;
    if (answer != kPrimaryOwner) failure_ = "org.freedesktop.secrets already has an owner";
  }

  static std::string take(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return text;
  }

  // Runs on GDBus's worker thread: a call addressed to this connection is dropped unanswered, or
  // answered with the failure text when there is one; a read of properties is answered when asked.
  static GDBusMessage* drop_calls(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const auto& behaviour = *static_cast<const Behaviour*>(data);
      GDBusMessage* reply = nullptr;
      if (behaviour.failure) {
        reply = g_dbus_message_new_method_error_literal(message, "org.freedesktop.DBus.Error.Failed",
                                                        behaviour.failure->c_str());
      } else if (behaviour.properties) {
        reply = properties_read(message);
      }
      if (reply != nullptr) {
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
      }
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  // The answer to a read of properties (every property is an empty list of objects), or none.
  static GDBusMessage* properties_read(GDBusMessage* message) {
    if (g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Properties") != 0) return nullptr;
    const char* member = g_dbus_message_get_member(message);
    GDBusMessage* reply = nullptr;
    if (g_strcmp0(member, "Get") == 0) {
      reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, g_variant_new("(v)", g_variant_new_objv(nullptr, 0)));
    } else if (g_strcmp0(member, "GetAll") == 0) {
      reply = g_dbus_message_new_method_reply(message);
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&all, "{sv}", "Collections", g_variant_new_objv(nullptr, 0));
      g_dbus_message_set_body(reply, g_variant_new("(a{sv})", &all));
    }
    return reply;
  }

  GDBusConnection* connection_ = nullptr;
  std::string failure_;
};

}  // namespace ombrel::testing
