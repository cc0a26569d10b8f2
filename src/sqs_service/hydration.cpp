#include "sqs_service/hydration.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

#include <optional>

namespace ombrel::sqs_service {
namespace {

namespace asio = boost::asio;

// One finished per-queue read; an absent result means the read was cancelled.
struct Outcome {
  std::string queue_url;
  std::optional<SummaryResult> result;
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

// Races the read against the token: the HTTP call itself is cancelled with the token, and a read
// that failed once the token was cancelled counts as cancelled.
support::awaitable<void> hydrate_one_queue(std::shared_ptr<OutcomeChannel> results, SqsService service,
                                           std::string queue_url, support::CancellationToken token) {
  Outcome outcome{queue_url, std::nullopt};
  if (!token.is_cancelled()) {
    auto result = co_await get_queue_summary(std::move(service), queue_url, token);
    if (result || !token.is_cancelled()) outcome.result = std::move(result);
  }
  // The channel holds one place per running read, so this never has to wait.
  results->try_send(boost::system::error_code{}, std::move(outcome));
}

}  // namespace

support::awaitable<void> hydrate_summaries(SqsService service, std::vector<std::string> queue_urls,
                                           support::CancellationToken token, std::size_t limit,
                                           SummaryHandler handler) {
  if (limit == 0) limit = 1;
  auto executor = co_await asio::this_coro::executor;
  // Shared with the reads: one still running when the run ends early reports into it unread.
  auto results = std::make_shared<OutcomeChannel>(executor, limit);
  std::size_t next = 0;
  std::size_t running = 0;
  bool feed_ended = false;
  for (;;) {
    while (running < limit && !feed_ended) {
      if (next >= queue_urls.size()) {
        feed_ended = true;
        break;
      }
      std::string url = std::move(queue_urls[next++]);
      if (token.is_cancelled()) {
        feed_ended = true;
        break;
      }
      asio::co_spawn(executor, hydrate_one_queue(results, service, std::move(url), token), asio::detached);
      ++running;
    }
    if (running == 0) co_return;
    boost::system::error_code ec;
    Outcome outcome = co_await results->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    --running;
    if (!outcome.result) co_return;
    co_await handler(std::move(outcome.queue_url), std::move(*outcome.result));
  }
}

}  // namespace ombrel::sqs_service
