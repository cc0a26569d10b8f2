#include "webdriver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/base64.hpp"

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

// Finds elements in the page: CSS or XPath; "text" and "named" keep only shown elements (with a
// layout box, outside inert content), "named" those whose accessible name is the given one.
constexpr const char* kFindScript = R"(
const [kind, selector, name] = arguments;
const collapse = (text) => (text ?? '').replace(/\s+/g, ' ').trim();
const shown = (e) => e.getClientRects().length > 0 && e.closest('[inert]') === null;
function accessibleName(e) {
  const labelledBy = e.getAttribute('aria-labelledby');
  if (labelledBy) return collapse(labelledBy.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' '));
  if (e.hasAttribute('aria-label')) return collapse(e.getAttribute('aria-label'));
  if (e.labels && e.labels.length > 0) return collapse([...e.labels].map((label) => label.textContent).join(' '));
  if (e instanceof HTMLInputElement || e instanceof HTMLTextAreaElement) return collapse(e.title || e.placeholder);
  return collapse(e.textContent) || collapse(e.title);
}
let found;
if (kind === 'css' || kind === 'named') {
  found = [...document.querySelectorAll(selector)];
} else {
  const snapshot = document.evaluate(selector, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  found = [];
  for (let i = 0; i < snapshot.snapshotLength; i++) found.push(snapshot.snapshotItem(i));
}
if (kind === 'named') found = found.filter((e) => shown(e) && accessibleName(e) === name);
if (kind === 'text') found = found.filter(shown);
return found;
)";

// Whether the element would take a pointer's input now: brought into view, the topmost element at
// the centre of its box is the element itself or something inside it (not an overlay, nor a
// neighbour while the element is still folded away by a transition).
constexpr const char* kTakesInputScript = R"(
const e = arguments[0];
if (!e.isConnected || e.closest('[inert]') !== null || e.getClientRects().length === 0) return false;
let box = e.getBoundingClientRect();
if (box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth) {
  e.scrollIntoView({block: 'nearest', inline: 'nearest'});
  box = e.getBoundingClientRect();
}
if (box.width === 0 || box.height === 0) return false;
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
return hit !== null && (hit === e || e.contains(hit));
)";

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Runs a tool with its arguments, without a shell; its exit status and standard output.
std::pair<int, std::string> run_tool(std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return {127, {}};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, output};
}

bool on_path(const std::string& tool) {
  return run_tool({"sh", "-c", "command -v " + tool + " >/dev/null"}).first == 0;
}

}  // namespace

std::string xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto [status, output] = run_tool(std::move(argv));
  if (status != 0)
    throw std::runtime_error("xdotool " + arguments.front() + " failed (status " + std::to_string(status) + ")");
  return output;
}

std::string clipboard_text() {
  auto [status, output] = run_tool({"xclip", "-o", "-selection", "clipboard"});
  if (status == 127) throw std::runtime_error("xclip is needed to read the clipboard (scripts/setup installs it)");
  if (status != 0)
    throw std::runtime_error("xclip could not read the clipboard (status " + std::to_string(status) + ")");
  return output;
}

void set_clipboard_text(const std::string& text) {
  // xclip stays behind to serve the clipboard; it must not hold the pipe run_tool reads to its end.
  const testing::TempDir folder;
  const auto file = folder.path() / "clipboard";
  std::ofstream(file, std::ios::binary) << text;
  const auto [status, output] =
      run_tool({"sh", "-c", "xclip -selection clipboard -in \"$0\" </dev/null >/dev/null 2>&1", file.string()});
  if (status != 0)
    throw std::runtime_error("xclip could not set the clipboard (status " + std::to_string(status) + ")");
  // The clipboard may still answer from its earlier owner for a moment after xclip has exited.
  for (const auto until = std::chrono::steady_clock::now() + 2s; clipboard_text() != text;) {
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("the clipboard does not hold the text xclip was given");
    std::this_thread::sleep_for(50ms);
  }
}

std::string clipboard_after(WebDriverSession& page, const std::function<void()>& copy) {
  const std::string before = "held before the copy";
  set_clipboard_text(before);
  copy();
  std::string copied;
  try {
    page.wait_until(
        "the copy",
        [&](std::string& seen) {
          copied = clipboard_text();
          seen = std::to_string(copied.size()) + " bytes";
          return copied != before;
        },
        3s);
  } catch (const std::exception&) {
  }
  return copied;
}

json Element::reference() const { return json{{kElementKey, id}}; }

std::string Locator::describe() const {
  switch (kind) {
    case Kind::Css:
      return "css " + selector;
    case Kind::XPath:
      return "xpath " + selector;
    case Kind::Text:
      return "text \"" + name + "\"";
    case Kind::Named:
      return "\"" + name + "\" (" + selector + ")";
  }
  return selector;
}

Locator css(std::string selector) { return {Locator::Kind::Css, std::move(selector), {}}; }
Locator xpath(std::string expression) { return {Locator::Kind::XPath, std::move(expression), {}}; }
Locator text(const std::string& text) {
  const std::string literal = xpath_literal(text);
  return {Locator::Kind::Text, "//*[normalize-space(.)=" + literal + "][not(*[normalize-space(.)=" + literal + "])]",
          text};
}
Locator text_containing(const std::string& text) {
  const std::string literal = xpath_literal(text);
  return {Locator::Kind::Text,
          "//*[contains(normalize-space(.)," + literal + ")][not(*[contains(normalize-space(.)," + literal + ")])]",
          "… " + text + " …"};
}
Locator named(std::string selector, std::string name) {
  return {Locator::Kind::Named, std::move(selector), std::move(name)};
}
Locator button(std::string name) { return named("button, [role=button]", std::move(name)); }
Locator field(std::string name) { return named("input, textarea, select", std::move(name)); }
Locator tab(std::string name) { return named("[role=tab]", std::move(name)); }

std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  std::string out = "concat(";
  std::size_t start = 0;
  for (;;) {
    const std::size_t quote = text.find('\'', start);
    out += "'" + text.substr(start, quote - start) + "'";
    if (quote == std::string::npos) break;
    out += ", \"'\", ";
    start = quote + 1;
  }
  return out + ")";
}

WebDriverSession::WebDriverSession(const std::filesystem::path& program)
    : WebDriverSession(ProgramOptions{program, {}, {}}) {}

WebDriverSession::WebDriverSession(ProgramOptions options) {
  if (options.home.empty()) {
    own_home_ = std::make_unique<testing::TempDir>();
    options.home = own_home_->path();
  }
  home_ = options.home;
  port_ = free_loopback_port();
  const std::filesystem::path home = home_;

  // The driver (and with it the program) sees only the throw-away folders.
  std::vector<std::string> environment;
  // The session's own variables replace the inherited ones of the same name.
  auto set_by_options = [&](const std::string& text) {
    const std::string name = text.substr(0, text.find('=') + 1);
    return std::ranges::any_of(options.environment, [&](const std::string& entry) { return entry.starts_with(name); });
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("HOME=") || text.starts_with("XDG_") || text.starts_with("ASAN_OPTIONS=")) continue;
    if (set_by_options(text)) continue;
    environment.push_back(text);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
  environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  environment.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  // GTK and WebKit keep caches for the life of the process, which LeakSanitizer reports at exit.
  environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  for (const std::string& entry : options.environment) environment.push_back(entry);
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

  const json capabilities = {{"capabilities",
                              {{"alwaysMatch",
                                {{"webkitgtk:browserOptions",
                                  {{"binary", options.program.string()}, {"args", json::array({"--automation"})}}}}}}}};
  const json created = request("POST", "/session", capabilities, 120);
  if (!created["value"].contains("sessionId")) {
    stop();
    throw std::runtime_error("no session: " + created.dump());
  }
  session_ = created["value"]["sessionId"].get<std::string>();
}

WebDriverSession::~WebDriverSession() { stop(); }

void WebDriverSession::end_session() {
  if (session_.empty()) return;
  try {
    request("DELETE", "/session/" + session_, nullptr, 30);
  } catch (const std::exception&) {
  }
  session_.clear();
}

void WebDriverSession::stop() {
  end_session();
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

json WebDriverSession::command(const std::string& method, const std::string& path, const json& body) {
  json answer = request(method, "/session/" + session_ + path, method == "GET" ? json(nullptr) : body);
  if (answer["value"].is_object() && answer["value"].contains("error")) {
    throw std::runtime_error(method + " " + path + ": " + answer["value"].value("error", "") + ": " +
                             answer["value"].value("message", ""));
  }
  return answer["value"];
}

std::vector<Element> WebDriverSession::find_all(const Locator& locator) {
  static constexpr const char* kinds[] = {"css", "xpath", "text", "named"};
  const json found =
      execute(kFindScript, json::array({kinds[static_cast<int>(locator.kind)], locator.selector, locator.name}));
  std::vector<Element> elements;
  for (const json& reference : found) elements.push_back(Element{reference.at(kElementKey).get<std::string>()});
  return elements;
}

std::optional<Element> WebDriverSession::try_find(const Locator& locator) {
  auto elements = find_all(locator);
  if (elements.empty()) return std::nullopt;
  return elements.front();
}

Element WebDriverSession::find(const Locator& locator) {
  if (auto element = try_find(locator)) return *element;
  throw std::runtime_error("no element " + locator.describe() + " in the page, which reads:\n" + page_text());
}

Element WebDriverSession::wait_for(const Locator& locator, std::chrono::milliseconds timeout) {
  std::optional<Element> found;
  wait_until(
      "an element " + locator.describe(),
      [&](std::string& seen) {
        found = try_find(locator);
        if (!found) seen = "the page's text:\n" + page_text();
        return found.has_value();
      },
      timeout);
  return *found;
}

Element WebDriverSession::wait_for_input(const Locator& locator, std::chrono::milliseconds timeout) {
  std::optional<Element> found;
  wait_until(
      "an element " + locator.describe() + " that takes input",
      [&](std::string& seen) {
        found.reset();
        for (const Element& element : find_all(locator)) {
          if (execute(kTakesInputScript, json::array({element.reference()})) == true) {
            found = element;
            return true;
          }
        }
        seen = "the page's text:\n" + page_text();
        return false;
      },
      timeout);
  return *found;
}

void WebDriverSession::wait_for_absence(const Locator& locator, std::chrono::milliseconds timeout) {
  wait_until(
      "no element " + locator.describe(),
      [&](std::string& seen) {
        const auto found = try_find(locator);
        if (found) seen = "still there: " + text_of(*found);
        return !found;
      },
      timeout);
}

Element WebDriverSession::wait_for_text(const std::string& wanted, std::chrono::milliseconds timeout) {
  return wait_for(text(wanted), timeout);
}

void WebDriverSession::click(const Element& element) { command("POST", "/element/" + element.id + "/click"); }

void WebDriverSession::clear(const Element& element) { command("POST", "/element/" + element.id + "/clear"); }

void WebDriverSession::send_keys(const Element& element, const std::string& keys) {
  command("POST", "/element/" + element.id + "/value", {{"text", keys}});
}

void WebDriverSession::type_into(const Element& element, const std::string& value) {
  // Emptied as a user does, with keys (select all, then delete): WebDriver's own clear changes the
  // value without the input events by which a page that keeps the field in its state learns of it.
  if (property(element, "value") != "") send_keys(element, "\uE009a\uE000\uE003");
  if (property(element, "value") != "") clear(element);
  if (!value.empty()) send_keys(element, value);
}

std::string WebDriverSession::text_of(const Element& element) {
  // The rendered text (innerText), as the page's own page_text(): the driver's element text leaves
  // out shown text inside some clipping boxes (an ellipsised title, a queue's name in the rail).
  const json text = execute("return arguments[0].innerText.trim();", json::array({element.reference()}));
  return text.is_string() ? text.get<std::string>() : std::string();
}

std::optional<std::string> WebDriverSession::attribute(const Element& element, const std::string& name) {
  const json value = command("GET", "/element/" + element.id + "/attribute/" + name);
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

json WebDriverSession::property(const Element& element, const std::string& name) {
  return command("GET", "/element/" + element.id + "/property/" + name);
}

bool WebDriverSession::enabled(const Element& element) {
  return command("GET", "/element/" + element.id + "/enabled").get<bool>();
}

void WebDriverSession::wait_for_enabled(const Locator& locator, bool wanted, std::chrono::milliseconds timeout) {
  wait_until(
      locator.describe() + (wanted ? " to be enabled" : " to be disabled"),
      [&](std::string& seen) {
        const auto element = try_find(locator);
        seen = !element ? "not there" : enabled(*element) ? "enabled" : "disabled";
        return element && enabled(*element) == wanted;
      },
      timeout);
}

std::string WebDriverSession::page_text() {
  const json value = execute("return document.body ? document.body.innerText : '';");
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void WebDriverSession::wait_until(const std::string& what, const std::function<bool(std::string&)>& condition,
                                  std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string seen;
  for (;;) {
    try {
      if (condition(seen)) return;
    } catch (const std::exception& e) {
      seen = e.what();
    }
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("gave up after " + std::to_string(timeout.count()) + " ms waiting for " + what +
                               "; last seen: " + (seen.empty() ? std::string("nothing") : seen));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void WebDriverSession::watch_for_text(const std::string& wanted) {
  execute(R"(
const wanted = arguments[0];
const seen = (window.__e2eShownTexts ??= {});
const look = () => { if (document.body.textContent.includes(wanted)) seen[wanted] = true; };
seen[wanted] = false;
look();
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
)",
          json::array({wanted}));
}

bool WebDriverSession::text_was_shown(const std::string& wanted) {
  return execute("return window.__e2eShownTexts?.[arguments[0]] === true;", json::array({wanted})) == true;
}

// Resolves once the page has painted twice more: under Xvfb a change can take a while to reach the
// screen, and a screenshot taken at once may show the frame before it.
constexpr const char* kAfterTwoPaintsScript = R"(
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
)";

std::filesystem::path WebDriverSession::screenshot(const std::string& name) {
  execute_async(kAfterTwoPaintsScript);
  const json value = command("GET", "/screenshot");
  auto png = support::base64_decode(value.get<std::string>());
  if (!png) throw std::runtime_error("unreadable screenshot: " + png.error());
  const auto folder = testing::binary_dir() / "test-artifacts" / "e2e";
  std::filesystem::create_directories(folder);
  const auto file = folder / (name + ".png");
  std::ofstream(file, std::ios::binary) << *png;
  return file;
}

namespace {

// The program's window, by its X id. Its title is the program's name; only the program under test
// has a shown one. The search reads every window of the display, and one that closes meanwhile (the
// window of an xclip that reads or serves the clipboard, a menu's, a tooltip's) ends it with an X
// error and no answer, so a search that finds nothing is made again a few times.
std::string program_window() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto [status, windows] = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Ombrel$"});
    const std::string window = windows.substr(0, windows.find('\n'));
    if (status == 0 && !window.empty()) return window;
  }
  throw std::runtime_error("xdotool found no shown window named Ombrel");
}

}  // namespace

void WebDriverSession::press_keys(const std::string& keys) {
  const std::string window = program_window();
  // Space-separated chords are pressed one after another.
  std::vector<std::string> command{"xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers"};
  for (std::size_t at = 0; at < keys.size();) {
    const std::size_t end = std::min(keys.find(' ', at), keys.size());
    if (end > at) command.push_back(keys.substr(at, end - at));
    at = end + 1;
  }
  const auto [pressed, output] = run_tool(command);
  if (pressed != 0)
    throw std::runtime_error("xdotool could not press " + keys + " (status " + std::to_string(pressed) + ")");
}

WebDriverSession::PageOnScreen WebDriverSession::page_on_screen() {
  PageOnScreen place{program_window(), 0, 0};
  // The page fills the window below the menu bar, across its whole width.
  const json viewport = execute("return [window.innerWidth, window.innerHeight];");
  const std::string geometry = xdotool({"getwindowgeometry", "--shell", place.window});
  auto number = [&](const std::string& name) {
    const auto at = geometry.find(name + "=");
    if (at == std::string::npos) throw std::runtime_error("xdotool gave no " + name + " of the window");
    return std::stod(geometry.substr(at + name.size() + 1));
  };
  place.left = number("WIDTH") - viewport[0].get<double>();
  place.top = number("HEIGHT") - viewport[1].get<double>();
  return place;
}

std::vector<std::string> WebDriverSession::PageOnScreen::move_to(double x, double y) const {
  return {"mousemove",
          "--window",
          window,
          "--sync",
          std::to_string(static_cast<int>(left + x)),
          std::to_string(static_cast<int>(top + y))};
}

void WebDriverSession::click_at(double x, double y, int clicks, const std::string& held) {
  const PageOnScreen place = page_on_screen();
  xdotool({"windowactivate", "--sync", place.window});
  std::vector<std::string> command = place.move_to(x, y);
  if (!held.empty()) command.insert(command.end(), {"keydown", held});
  command.insert(command.end(), {"click", "--repeat", std::to_string(clicks), "--delay", "80", "1"});
  if (!held.empty()) command.insert(command.end(), {"keyup", held});
  xdotool(command);
}

void WebDriverSession::drag(double from_x, double from_y, double to_x, double to_y) {
  const PageOnScreen place = page_on_screen();
  xdotool({"windowactivate", "--sync", place.window});
  std::vector<std::string> command = place.move_to(from_x, from_y);
  command.insert(command.end(), {"mousedown", "1"});
  // The pointer moves in a few steps, as a hand moves it, so the page sees the drag go on.
  constexpr int kSteps = 4;
  for (int step = 1; step <= kSteps; ++step) {
    const auto move = place.move_to(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
    command.insert(command.end(), move.begin(), move.end());
    command.insert(command.end(), {"sleep", "0.05"});
  }
  command.insert(command.end(), {"mouseup", "1"});
  xdotool(command);
}

bool RealKeys::tools_installed() { return on_path("xdotool") && on_path("openbox"); }

RealKeys::RealKeys() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !tools_installed()) return;
  // A window manager that follows the desktop conventions answers how many desktops there are.
  auto manager_running = [] { return run_tool({"xdotool", "get_num_desktops"}).first == 0; };
  if (!manager_running()) {
    std::string path = "openbox";
    std::string flag = "--sm-disable";
    char* argv[] = {path.data(), flag.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&window_manager_, path.c_str(), nullptr, &attributes, argv, environ) != 0) window_manager_ = -1;
    posix_spawnattr_destroy(&attributes);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!manager_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  available_ = manager_running();
}

RealKeys::~RealKeys() {
  if (window_manager_ > 0) {
    ::kill(-window_manager_, SIGTERM);
    if (!wait_for_exit(window_manager_, std::chrono::seconds(5))) {
      ::kill(-window_manager_, SIGKILL);
      wait_for_exit(window_manager_, std::chrono::seconds(5));
    }
  }
}

}  // namespace ombrel::e2e
