#pragma once
// A proxy on 127.0.0.1 in front of an HTTP endpoint (the emulator): each request goes on to the
// endpoint as it came (its own Host aside) and the endpoint's answer comes back. A test may pick
// requests that are forwarded and then answered by closing the connection (the call took effect,
// but the caller never learns it), or keep answers back for a while. The proxy logs when each
// request arrived and when each answer left.
#include "testing/http_stub.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::testing {

// Sends `request` on to `upstream` ("http://127.0.0.1:<port>") and gives its answer (a 500 naming
// the failure when there is none).
StubResponse forward_request(const std::string& upstream, const StubRequest& request);

// The SQS operation a request of the JSON protocol calls ("SendMessage"), empty for any other.
std::string sqs_operation_of(const StubRequest& request);

// One line of the proxy's log: a request arrived, or its answer left.
struct ProxyEvent {
  enum class Kind { Arrived, Answered };
  Kind kind;
  StubRequest request;
};

class ForwardingProxy {
 public:
  using Pick = std::function<bool(const StubRequest&)>;
  // For a request whose answer is kept back: the condition it is kept back while (asked every
  // millisecond, other connections served meanwhile); empty: answered at once.
  using Hold = std::function<std::function<bool()>(const StubRequest&)>;

  // Forwards every request; those `hang_up` picks are forwarded, then the connection is closed.
  explicit ForwardingProxy(std::string upstream, Pick hang_up = {});
  ForwardingProxy(const ForwardingProxy&) = delete;
  ForwardingProxy& operator=(const ForwardingProxy&) = delete;

  std::string url() const { return stub_.url(); }
  // How many calls of the SQS operation reached the proxy.
  std::size_t calls_of(std::string_view operation) const;
  // How many requests the proxy forwarded and then left unanswered.
  std::size_t hang_ups() const { return hang_ups_; }

  // For a request the endpoint must not see: the answer the proxy gives in its place (an error
  // status, or `StubResponse::hang_up()`); none: forwarded.
  using Instead = std::function<std::optional<StubResponse>(const StubRequest&)>;
  // From now on the requests `instead` answers never reach the endpoint; empty: every one does.
  void answer_instead(Instead instead);

  // From now on each request is forwarded at once and its answer kept back as `hold` says.
  void hold_answers(Hold hold);
  // Every request's arrival and every answer's leaving, in the order they happened.
  std::vector<ProxyEvent> log() const;

 private:
  StubResponse handle(const StubRequest& request);
  void note(ProxyEvent::Kind kind, const StubRequest& request);

  std::string upstream_;
  Pick hang_up_;
  std::atomic<std::size_t> hang_ups_{0};
  mutable std::mutex mutex_;
  Hold hold_;
  Instead instead_;
  std::vector<ProxyEvent> log_;
  // Last: its thread stops before what the handler uses goes away.
  HttpStub stub_;
};

// Picks the calls of an SQS operation that come on a connection already used by an earlier request
// (the connections a client keeps and uses again).
ForwardingProxy::Pick sqs_calls_on_a_used_connection(std::string operation);

}  // namespace ombrel::testing
