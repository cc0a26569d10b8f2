#pragma once
// A Secret Service that never answers: it owns org.freedesktop.secrets on the session bus, on a
// connection of its own, and drops every call made to it, as a hung keyring daemon would. Given a
// failure text, it answers every call at once with that error instead, as a broken one might. Used
// only on the private bus of `with_keyring.sh --no-keyring`.
#include <gio/gio.h>

#include <optional>
#include <string>

namespace ombrel::testing {

class SilentSecretService {
 public:
  explicit SilentSecretService(std::optional<std::string> answered_failure = std::nullopt) {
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
    auto* failure = answered_failure ? new std::string(std::move(*answered_failure)) : nullptr;
    g_dbus_connection_add_filter(connection_, &drop_calls, failure,
                                 [](gpointer text) { delete static_cast<std::string*>(text); });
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
  static std::string take(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return text;
  }

  // Runs on GDBus's worker thread: a call addressed to this connection is dropped unanswered, or
  // answered with the failure text when there is one.
  static GDBusMessage* drop_calls(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                  gpointer failure) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      if (failure != nullptr) {
        GDBusMessage* reply = g_dbus_message_new_method_error_literal(
            message, "org.freedesktop.DBus.Error.Failed", static_cast<std::string*>(failure)->c_str());
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
      }
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  std::string failure_;
};

}  // namespace ombrel::testing
