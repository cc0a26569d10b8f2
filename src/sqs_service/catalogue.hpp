#pragma once
// The queue catalogue and message move (redrive) calls of a region's SQS service: the queue URLs of
// the region, the source queues of a dead-letter queue, and starting, listing and cancelling move
// tasks. Every failure is mapped to AppError::AwsCall with the IAM action that governs the call.
#include "records/app_error.hpp"
#include "records/queues.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::sqs_service {

// Paged listings stop after this many pages, and at once when a page hands back a token that was
// already sent: a server that keeps answering with a next page can never hold a command forever.
inline constexpr std::size_t kMaxListPages = 1000;

// Every queue URL of the service's region, 1,000 per page, in the order SQS gives them. A prefix,
// when given, is sent as it is (the empty text included). Each page's call ends within kCheckLimit
// (check_limit.hpp), else the listing fails with `no_answer_error`.
support::awaitable<std::expected<std::vector<std::string>, records::AppError>> list_queue_urls(
    SqsService service, std::optional<std::string> queue_name_prefix, std::size_t max_pages = kMaxListPages);

// The URLs of the queues whose redrive policy names `queue_url`, page after page. A failed page
// fails the whole listing.
support::awaitable<std::expected<std::vector<std::string>, records::AppError>> list_dead_letter_source_queues(
    SqsService service, std::string queue_url, std::size_t max_pages = kMaxListPages);

// Starts a move task from the source ARN, to the destination ARN when given (else back to each
// message's original source), at the given rate when given (1 to 500 per second). Gives the handle.
support::awaitable<std::expected<std::string, records::AppError>> start_message_move_task(
    SqsService service, std::string source_arn, std::optional<std::string> destination_arn,
    std::optional<std::int32_t> max_number_of_messages_per_second);

// The source's move tasks as SQS reports them (at most 10, SQS's order).
support::awaitable<std::expected<std::vector<records::MessageMoveTask>, records::AppError>> list_message_move_tasks(
    SqsService service, std::string source_arn);

// Cancels a task by its handle; gives how many messages it had moved.
support::awaitable<std::expected<std::int64_t, records::AppError>> cancel_message_move_task(SqsService service,
                                                                                           std::string task_handle);

}  // namespace ombrel::sqs_service
