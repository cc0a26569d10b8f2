#include "sqs_service/hydration.hpp"

#include "support/fan_out.hpp"

#include <memory>
#include <optional>

namespace ombrel::sqs_service {

support::awaitable<void> hydrate_summaries(SqsService service, std::vector<std::string> queue_urls,
                                           support::CancellationToken token, std::size_t limit,
                                           SummaryHandler handler) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The handler sees one result at a time; a read's place is given to the next read only once its
  // result has been handled.
  struct Delivery {
    explicit Delivery(support::Executor executor, SummaryHandler handler)
        : lock(std::move(executor)), handler(std::move(handler)) {}
    support::AsyncMutex lock;
    SummaryHandler handler;
    bool stopped = false;  // a read reported the cancellation: nothing more is delivered
  };
  auto delivery = std::make_shared<Delivery>(executor, std::move(handler));
  auto read_one = [service = std::move(service), token, delivery](std::string queue_url) -> support::awaitable<void> {
    // The HTTP call itself is cancelled with the token, and a read that failed once the token was
    // cancelled counts as cancelled.
    std::optional<SummaryResult> result;
    if (!token.is_cancelled()) {
      auto read = co_await get_queue_summary(service, queue_url, token);
      if (read || !token.is_cancelled()) result = std::move(read);
    }
    auto guard = co_await delivery->lock.lock();
    if (delivery->stopped) co_return;
    if (!result) {
      delivery->stopped = true;
      co_return;
    }
    co_await delivery->handler(std::move(queue_url), std::move(*result));
  };
  co_await support::for_each_bounded(executor, std::move(queue_urls), limit, token, std::move(read_one));
}

}  // namespace ombrel::sqs_service
