/*
 * Sends the region's queue listing and redrive calls as coroutines and turns each client failure
 * into an AppError through the mappings of errors.hpp. The two listings share one loop: fetch a
 * page, move its URLs into the result, then let follow_page decide whether the page's token goes
 * into the next request. The sent tokens and the page count are local to one listing, so listings
 * running side by side do not disturb each other. The move task functions make one client call
 * each and reshape its answer.
 */
#include "sqs_service/catalogue.hpp"

#include "sqs_service/check_limit.hpp"
#include "sqs_service/errors.hpp"
#include "support/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <set>

namespace ombrel::sqs_service {
namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::sqs_service";

// Whether a listing goes on to the page of `token`: a token is followed once, and only while the
// page limit allows. Logs why a listing stops early.
bool follow_page(std::string_view listing, std::string_view resource, const std::optional<std::string>& token,
                 std::set<std::string>& sent, std::size_t pages, std::size_t max_pages) {
  // A missing and an empty token both mean the last page: the normal end, so nothing is logged.
  if (!token || token->empty()) return false;
  // The insert both tests and records the token. Checking against all tokens sent, not just the
  // previous one, also ends a cycle: with A, B, A the second A stops it.
  if (!sent.insert(*token).second) {
    support::log::warn(kLogTarget, "{} for {} stopped: SQS repeated a page token", listing, resource);
    return false;
  }
  // `pages` includes the page just fetched. With max_pages 2, page 1 goes on (1 >= 2 is false) and
  // page 2 stops; with 0, one page is still fetched, because the test comes after it.
  if (pages >= max_pages) {
    support::log::warn(kLogTarget, "{} for {} stopped after {} pages", listing, resource, pages);
    return false;
  }
  return true;
}

}  // namespace

// The parameters are taken by value so that the coroutine owns them while it is suspended. A
// listing that follow_page cuts short still succeeds with the URLs gathered so far; only the log
// tells.
support::awaitable<std::expected<std::vector<std::string>, records::AppError>> list_queue_urls(
    SqsService service, std::optional<std::string> queue_name_prefix, std::size_t max_pages) {
  std::vector<std::string> urls;
  std::set<std::string> sent;
  aws::ListQueuesInput input;
  input.queue_name_prefix = std::move(queue_name_prefix);
  input.max_results = 1000;
  for (std::size_t pages = 1;; ++pages) {
    // Each page is a check that a person waits for; a listing of many pages may take longer.
    const CheckDeadline deadline(co_await boost::asio::this_coro::executor);
    auto page = co_await service.sqs.list_queues(input, deadline.token());
    // A call cut off by the deadline fails like any other, so the deadline is asked about first. A
    // page that did arrive is kept even if the limit has passed meanwhile.
    if (!page && deadline.passed()) co_return std::unexpected(no_answer_error("sqs:ListQueues", service.region));
    if (!page) co_return std::unexpected(map_list_queues_error(service.region, page.error()));
    urls.insert(urls.end(), std::make_move_iterator(page->queue_urls.begin()),
                std::make_move_iterator(page->queue_urls.end()));
    if (!follow_page("Queue listing", service.region, page->next_token, sent, pages, max_pages)) break;
    // The token can be moved out because follow_page has put its own copy in `sent`.
    input.next_token = std::move(page->next_token);
  }
  co_return urls;
}

support::awaitable<std::expected<std::vector<std::string>, records::AppError>> list_dead_letter_source_queues(
    SqsService service, std::string queue_url, std::size_t max_pages) {
  std::vector<std::string> urls;
  std::set<std::string> sent;
  std::optional<std::string> token;
  for (std::size_t pages = 1;; ++pages) {
    // `token` is empty on the first round, which asks for the first page. This call gets no
    // CheckDeadline, unlike list_queue_urls.
    auto page = co_await service.sqs.list_dead_letter_source_queues(queue_url, token, 1000);
    if (!page) co_return std::unexpected(map_list_dead_letter_source_queues_error(queue_url, page.error()));
    urls.insert(urls.end(), std::make_move_iterator(page->queue_urls.begin()),
                std::make_move_iterator(page->queue_urls.end()));
    if (!follow_page("Dead-letter source listing", queue_url, page->next_token, sent, pages, max_pages)) break;
    token = std::move(page->next_token);
  }
  co_return urls;
}

support::awaitable<std::expected<std::string, records::AppError>> start_message_move_task(
    SqsService service, std::string source_arn, std::optional<std::string> destination_arn,
    std::optional<std::int32_t> max_number_of_messages_per_second) {
  // Checked before anything is sent: 1 and 500 pass, 0 and 501 are refused, and an absent rate
  // skips the test.
  if (max_number_of_messages_per_second &&
      (*max_number_of_messages_per_second < 1 || *max_number_of_messages_per_second > 500)) {
    co_return std::unexpected(
        records::AppError::configuration("Redrive velocity must be between 1 and 500 messages per second"));
  }
  // source_arn is not moved, since the error mapping below still names it as the resource.
  aws::StartMessageMoveTaskInput input{source_arn, std::move(destination_arn), max_number_of_messages_per_second};
  auto handle = co_await service.sqs.start_message_move_task(std::move(input));
  if (!handle) co_return std::unexpected(map_start_message_move_task_error(source_arn, handle.error()));
  // Without a handle the caller could not cancel the task, so an empty one counts as a failure.
  if (handle->empty()) {
    co_return std::unexpected(records::AppError::aws_sdk("StartMessageMoveTask succeeded without a task handle"));
  }
  co_return std::move(*handle);
}

support::awaitable<std::expected<std::vector<records::MessageMoveTask>, records::AppError>> list_message_move_tasks(
    SqsService service, std::string source_arn) {
  auto listed = co_await service.sqs.list_message_move_tasks(source_arn, 10);
  if (!listed) co_return std::unexpected(map_list_message_move_tasks_error(source_arn, listed.error()));
  std::vector<records::MessageMoveTask> tasks;
  tasks.reserve(listed->size());
  for (auto& entry : *listed) {
    // SQS always reports both counts; should one be missing, 0 stands in for it.
    tasks.push_back(records::MessageMoveTask{
        std::move(entry.task_handle), std::move(entry.status), std::move(entry.source_arn),
        std::move(entry.destination_arn), entry.max_number_of_messages_per_second,
        entry.approximate_number_of_messages_moved.value_or(0), entry.approximate_number_of_messages_to_move,
        std::move(entry.failure_reason), entry.started_timestamp.value_or(0)});
  }
  co_return tasks;
}

support::awaitable<std::expected<std::int64_t, records::AppError>> cancel_message_move_task(SqsService service,
                                                                                           std::string task_handle) {
  auto moved = co_await service.sqs.cancel_message_move_task(task_handle);
  if (!moved) co_return std::unexpected(map_cancel_message_move_task_error(task_handle, moved.error()));
  // An answer without a count is reported as 0 messages moved, not as an error.
  co_return moved->value_or(0);
}

}  // namespace ombrel::sqs_service
