#pragma once
// The one bound of the checks a person waits for at the connection dialog and the start screen:
// the proof of a connection (the ListQueues of `connect`: Test Connection, a save before it stores
// the choice, the test of the current connection and every service build), each page of a queue
// listing, and the caller identity. However the endpoint behaves (a tunnel whose far end is down
// accepts the connection and never answers, a server starting up), such a check ends within
// kCheckLimit, its attempts, back-offs and credential loading included, and says that the endpoint
// did not answer. The calls of long work (a long-poll receive, a release, a publish) keep the HTTP
// client's limits.
#include "records/app_error.hpp"
#include "support/async.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string_view>

namespace ombrel::sqs_service {

inline constexpr std::chrono::seconds kCheckLimit{30};

// A token that is cancelled once `limit` has passed, for as long as this lives; the calls given
// the token are then abandoned and none is sent after that moment.
class CheckDeadline {
 public:
  explicit CheckDeadline(support::Executor executor, std::chrono::steady_clock::duration limit = kCheckLimit);
  ~CheckDeadline();
  CheckDeadline(const CheckDeadline&) = delete;
  CheckDeadline& operator=(const CheckDeadline&) = delete;

  const support::CancellationToken& token() const { return token_; }
  // Whether the limit passed (only the deadline cancels the token).
  bool passed() const { return token_.is_cancelled(); }

 private:
  support::CancellationToken token_;
  boost::asio::steady_timer timer_;
};

// The failure of a check whose endpoint did not answer within kCheckLimit: an AwsCall of kind
// Network, "{action} failed for {resource}: the endpoint did not answer within 30 s".
records::AppError no_answer_error(std::string_view action, std::string_view resource);

}  // namespace ombrel::sqs_service
