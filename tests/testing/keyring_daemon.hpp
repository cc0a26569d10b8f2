#pragma once
// The gnome-keyring-daemon of a private D-Bus session (tests/app_state/with_keyring.sh), ended and
// started again, as a desktop's keyring restarts (an update, a crash, a session manager): see
// restart_keyring.sh, whose path with_keyring.sh exports.
#include <cstdlib>
#include <string>

namespace ombrel::testing {

// Empty when the daemon was restarted, else what went wrong (the script says more on standard error).
// `how` is passed to the script: "--stop" stops the daemon only, "--kill" kills it (stopped or not).
inline std::string restart_keyring_daemon(const std::string& how = "") {
  const char* script = std::getenv("OMBREL_TEST_RESTART_KEYRING");
  if (script == nullptr) return "run through with_keyring.sh";
  if (std::system((std::string("'") + script + "' " + how).c_str()) != 0) {
    return "the keyring daemon could not be restarted";
  }
  return {};
}

}  // namespace ombrel::testing
