#include "testing/forwarding_proxy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace ombrel::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Headers that belong to one hop, not to the request or answer carried over it.
bool hop_header(std::string_view name) {
  for (std::string_view hop : {"host", "content-length", "connection", "transfer-encoding", "expect", "keep-alive"}) {
    if (same_name(name, hop)) return true;
  }
  return false;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* headers = static_cast<StubHeaders*>(out);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // an interim answer's headers are not the final one's
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    std::string name(line.substr(0, colon));
    if (!hop_header(name)) headers->emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

}  // namespace

StubResponse forward_request(const std::string& upstream, const StubRequest& request) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return StubResponse(500, "proxy: curl_easy_init failed");
  const std::string url = upstream + request.target;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!hop_header(name)) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  StubResponse response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method != "GET" && request.method != "HEAD") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return StubResponse(500, std::string("proxy: ") + curl_easy_strerror(code));
  response.status = static_cast<int>(status);
  return response;
}

std::string sqs_operation_of(const StubRequest& request) {
  const std::string target = request.header("X-Amz-Target").value_or("");
  return target.starts_with("AmazonSQS.") ? target.substr(std::string_view("AmazonSQS.").size()) : std::string();
}

ForwardingProxy::ForwardingProxy(std::string upstream, Pick hang_up)
    : upstream_(std::move(upstream)),
      hang_up_(std::move(hang_up)),
      stub_([this](const StubRequest& request) { return handle(request); }) {}

StubResponse ForwardingProxy::handle(const StubRequest& request) {
  note(ProxyEvent::Kind::Arrived, request);
  Instead instead;
  {
    std::lock_guard lock(mutex_);
    instead = instead_;
  }
  if (instead) {
    if (auto own = instead(request)) return std::move(*own);
  }
  StubResponse answer = forward_request(upstream_, request);
  if (hang_up_ && hang_up_(request)) {
    ++hang_ups_;
    return StubResponse::hang_up();
  }
  Hold hold;
  {
    std::lock_guard lock(mutex_);
    hold = hold_;
  }
  std::function<bool()> kept = hold ? hold(request) : std::function<bool()>();
  // Asked until it gives false, just before the answer is written: the answer leaves then.
  answer.hold_while = [this, request, kept = std::move(kept)] {
    if (kept && kept()) return true;
    note(ProxyEvent::Kind::Answered, request);
    return false;
  };
  return answer;
}

void ForwardingProxy::note(ProxyEvent::Kind kind, const StubRequest& request) {
  std::lock_guard lock(mutex_);
  log_.push_back(ProxyEvent{kind, request});
}

void ForwardingProxy::answer_instead(Instead instead) {
  std::lock_guard lock(mutex_);
  instead_ = std::move(instead);
}

void ForwardingProxy::hold_answers(Hold hold) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(hold);
}

std::vector<ProxyEvent> ForwardingProxy::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t ForwardingProxy::calls_of(std::string_view operation) const {
  const auto requests = stub_.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const StubRequest& request) {
    return sqs_operation_of(request) == operation;
  }));
}

ForwardingProxy::Pick sqs_calls_on_a_used_connection(std::string operation) {
  return [operation = std::move(operation)](const StubRequest& request) {
    return request.connection_use > 1 && sqs_operation_of(request) == operation;
  };
}

}  // namespace ombrel::testing
