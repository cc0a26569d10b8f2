#include "webdriver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrel::e2e {
namespace {

using nlohmann::json;

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || done < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The page-side call of one command, answered with the reply text (or a marked bridge failure).
constexpr const char* kInvokeScript = R"(
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.ombrel.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))
  .then((reply) => done(reply), (error) => done(JSON.stringify({bridge_failure: String(error)})));
)";

}  // namespace

WebDriverSession::WebDriverSession(const std::filesystem::path& program) {
  port_ = free_loopback_port();
  const std::filesystem::path home = home_.path();

  // The driver (and with it the program) sees only the throw-away folders.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("HOME=") || text.starts_with("XDG_") || text.starts_with("ASAN_OPTIONS=")) continue;
    environment.push_back(text);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
  environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  environment.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  // GTK and WebKit keep caches for the life of the process, which LeakSanitizer reports at exit.
  environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string port_argument = "--port=" + std::to_string(port_);
  std::string host_argument = "--host=127.0.0.1";
  std::string driver_path = "/usr/bin/WebKitWebDriver";
  char* argv[] = {driver_path.data(), port_argument.data(), host_argument.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = posix_spawn(&driver_, driver_path.c_str(), nullptr, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start WebKitWebDriver");

  // Wait until the driver answers.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    try {
      if (request("GET", "/status", nullptr, 2)["value"].value("ready", false)) break;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() > until) {
      stop();
      throw std::runtime_error("WebKitWebDriver did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", json::array({"--automation"})}}}}}}}};
  const json created = request("POST", "/session", capabilities, 120);
  if (!created["value"].contains("sessionId")) {
    stop();
    throw std::runtime_error("no session: " + created.dump());
  }
  session_ = created["value"]["sessionId"].get<std::string>();
}

WebDriverSession::~WebDriverSession() { stop(); }

void WebDriverSession::stop() {
  if (!session_.empty()) {
    try {
      request("DELETE", "/session/" + session_, nullptr, 30);
    } catch (const std::exception&) {
    }
    session_.clear();
  }
  if (driver_ > 0) {
    // Everything the driver started shares its process group.
    ::kill(-driver_, SIGTERM);
    if (!wait_for_exit(driver_, std::chrono::seconds(5))) {
      ::kill(-driver_, SIGKILL);
      wait_for_exit(driver_, std::chrono::seconds(5));
    }
    ::kill(-driver_, SIGKILL);  // stragglers (web processes) of the group
    driver_ = -1;
  }
}

json WebDriverSession::request(const std::string& method, const std::string& path, const json& body,
                               long timeout_seconds) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string response;
  std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(result));
  json parsed = json::parse(response, nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error(method + " " + path + ": unreadable answer " + response);
  return parsed;
}

json WebDriverSession::execute(const std::string& script, const json& args) {
  json answer = request("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
  if (answer["value"].is_object() && answer["value"].contains("error")) {
    throw std::runtime_error("script failed: " + answer.dump() + " for " + script.substr(0, 60));
  }
  return answer["value"];
}

json WebDriverSession::execute_async(const std::string& script, const json& args) {
  json answer = request("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
  if (answer["value"].is_object() && answer["value"].contains("error")) {
    throw std::runtime_error("script failed: " + answer.dump() + " for " + script.substr(0, 60));
  }
  return answer["value"];
}

json WebDriverSession::invoke(const std::string& command, const json& args) {
  const json reply = execute_async(kInvokeScript, json::array({command, args}));
  if (!reply.is_string()) throw std::runtime_error("the bridge answered a non-text value: " + reply.dump());
  return json::parse(reply.get<std::string>());
}

void WebDriverSession::wait_for_page(std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    // While the first document is being replaced, a script may fail; that only means "not yet".
    try {
      const json state = execute("return [document.readyState, location.href];");
      if (state[0] == "complete" && state[1].get<std::string>().starts_with("ombrel://localhost/")) return;
      last = state.dump();
    } catch (const std::exception& e) {
      last = e.what();
    }
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the page did not load: " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ombrel::e2e
