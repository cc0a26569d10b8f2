#pragma once
// Drives the real ombrel program through WebKitWebDriver (W3C WebDriver over HTTP on 127.0.0.1).
// The driver runs in a process group of its own with a throw-away HOME and XDG folders; the
// session's end and the destructor stop the program, the driver and everything they started.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"

namespace ombrel::e2e {

class WebDriverSession {
 public:
  // Starts WebKitWebDriver on a free loopback port and opens a session on `program --automation`.
  explicit WebDriverSession(const std::filesystem::path& program);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Runs a synchronous script in the page; returns the script's value.
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Runs an asynchronous script; the script calls its last argument with the result.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

  // Invokes a command from the page through window.webkit.messageHandlers.ombrel and returns the
  // parsed reply envelope ({"ok": …} or {"err": …}).
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // Waits until the page has loaded from the program's own scheme.
  void wait_for_page(std::chrono::seconds timeout = std::chrono::seconds(30));

  // The throw-away home folder of the program under test.
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body,
                         long timeout_seconds = 60);
  void stop();

  testing::TempDir home_;
  int port_ = 0;
  pid_t driver_ = -1;
  std::string session_;
};

}  // namespace ombrel::e2e
