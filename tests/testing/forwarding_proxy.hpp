#pragma once
// A proxy on 127.0.0.1 in front of an HTTP endpoint (the emulator): each request goes on to the
// endpoint as it came (its own Host aside) and the endpoint's answer comes back. A test may pick
// requests that are forwarded and then answered by closing the connection: the call took effect,
// but the caller never learns it.
#include "testing/http_stub.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ombrel::testing {

// Sends `request` on to `upstream` ("http://127.0.0.1:<port>") and gives its answer (a 500 naming
// the failure when there is none).
StubResponse forward_request(const std::string& upstream, const StubRequest& request);

// The SQS operation a request of the JSON protocol calls ("SendMessage"), empty for any other.
std::string sqs_operation_of(const StubRequest& request);

class ForwardingProxy {
 public:
  using Pick = std::function<bool(const StubRequest&)>;

  // Forwards every request; those `hang_up` picks are forwarded, then the connection is closed.
  explicit ForwardingProxy(std::string upstream, Pick hang_up = {});
  ForwardingProxy(const ForwardingProxy&) = delete;
  ForwardingProxy& operator=(const ForwardingProxy&) = delete;

  std::string url() const { return stub_.url(); }
  // How many calls of the SQS operation reached the proxy.
  std::size_t calls_of(std::string_view operation) const;
  // How many requests the proxy forwarded and then left unanswered.
  std::size_t hang_ups() const { return hang_ups_; }

 private:
  std::string upstream_;
  Pick hang_up_;
  std::atomic<std::size_t> hang_ups_{0};
  // Last: its thread stops before what the handler uses goes away.
  HttpStub stub_;
};

// Picks the calls of an SQS operation that come on a connection already used by an earlier request
// (the connections a client keeps and uses again).
ForwardingProxy::Pick sqs_calls_on_a_used_connection(std::string operation);

}  // namespace ombrel::testing
