#pragma once
// The gnome-keyring-daemon of a private D-Bus session (tests/app_state/with_keyring.sh), ended and
// started again, as a desktop's keyring restarts (an update, a crash, a session manager): the new
// daemon unlocks the same login keyring file in the throw-away HOME with the same password, so the
// items stored before are there again, but no session opened before exists in it.
#include <gio/gio.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace ombrel::testing {

namespace keyring_daemon_detail {

inline GVariant* ask_the_bus(const char* method, GVariant* parameters, const GVariantType* reply) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  parameters, reply, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  return answer;
}

inline bool secret_service_owned() {
  GVariant* answer =
      ask_the_bus("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"));
  if (answer == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned != FALSE;
}

// Polls `done` every 50 ms, at most 10 s in all.
template <class Done>
bool comes_to_pass(Done done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace keyring_daemon_detail

// Ends the daemon that owns org.freedesktop.secrets and starts another, unlocked; empty when done,
// else what went wrong. No other client asks the keyring meanwhile (D-Bus would start a daemon of
// its own, locked).
inline std::string restart_keyring_daemon() {
  namespace detail = keyring_daemon_detail;
  const char* password = std::getenv("OMBREL_TEST_KEYRING_PASSWORD");
  if (password == nullptr) return "run through with_keyring.sh";
  GVariant* owner = detail::ask_the_bus("GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                        G_VARIANT_TYPE("(u)"));
  if (owner == nullptr) return "no keyring daemon owns org.freedesktop.secrets";
  guint32 pid = 0;
  g_variant_get(owner, "(u)", &pid);
  g_variant_unref(owner);
  if (pid == 0 || kill(static_cast<pid_t>(pid), SIGTERM) != 0) return "could not end the keyring daemon";
  if (!detail::comes_to_pass(
          [&] { return kill(static_cast<pid_t>(pid), 0) != 0 && !detail::secret_service_owned(); })) {
    return "the keyring daemon did not end";
  }
  // Started as with_keyring.sh starts it: without a display, the password on its input.
  const std::string start = std::string("printf '%s' '") + password +
                            "' | env -u DISPLAY -u WAYLAND_DISPLAY gnome-keyring-daemon --unlock --components=secrets "
                            ">/dev/null";
  if (std::system(start.c_str()) != 0) return "could not start the keyring daemon";
  if (!detail::comes_to_pass(detail::secret_service_owned)) return "the new keyring daemon did not take its name";
  return {};
}

}  // namespace ombrel::testing
