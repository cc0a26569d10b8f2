/*
 * Turns a timer into a cancellation token for AWS calls and builds the error for a check that ran
 * out of time.
 */
#include "sqs_service/check_limit.hpp"

#include "sqs_service/errors.hpp"
#include "support/text.hpp"

#include <fmt/format.h>

namespace ombrel::sqs_service {

CheckDeadline::CheckDeadline(support::Executor executor, std::chrono::steady_clock::duration limit)
    : timer_(std::move(executor), limit) {
  // The handler keeps its own token, as it may run after this object is gone; a cancelled wait
  // arrives with an error and cancels nothing.
  timer_.async_wait([token = token_](const boost::system::error_code& error) {
    if (!error) token.cancel();
  });
}

CheckDeadline::~CheckDeadline() { timer_.cancel(); }

records::AppError no_answer_error(std::string_view action, std::string_view resource) {
  return classify_aws_error(action, resource, std::nullopt, true,
                            fmt::format("{} failed for {}: the endpoint did not answer within {} s", action,
                                        support::shown_text(resource, support::kShownNameBytes), kCheckLimit.count()));
}

}  // namespace ombrel::sqs_service
