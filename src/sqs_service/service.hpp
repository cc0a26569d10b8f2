#pragma once
// A region's SQS service (its SQS and S3 clients), proved with one ListQueues call when it is built,
// and the queue reads: a record from a URL alone, every attribute of a queue, or the five the queue
// list shows.
#include "aws/s3.hpp"
#include "aws/sqs.hpp"
#include "records/app_error.hpp"
#include "records/connection.hpp"
#include "records/queues.hpp"
#include "sqs_service/clients.hpp"
#include "support/async.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace ombrel::sqs_service {

// Copies share the two clients.
struct SqsService {
  std::string region;
  aws::SqsClient sqs;
  aws::S3Client s3;
  // The endpoint the service's SQS calls go to, with the region they are signed for
  // (`connection_identity` of the choice it was built from; the program's Connection sets it): a
  // receipt received through this service is returned only through a service of the same identity.
  std::string connection{};
};

// Builds the clients and proves them with one parameterless ListQueues, bounded by kCheckLimit
// (check_limit.hpp); a failure is mapped (with the single-sign-on hint for a profile that uses it),
// an endpoint that did not answer in time is `no_answer_error`.
support::awaitable<std::expected<SqsService, records::AppError>> connect(records::AwsConfig aws_config,
                                                                         SdkConfigPtr sdk_config);

// Whether a connection choice works, on a freshly loaded configuration (the proof of `connect`):
// true or false, or the `no_answer_error` of an endpoint that did not answer within kCheckLimit.
// Logs the failure.
support::awaitable<std::expected<bool, records::AppError>> validate_credentials(records::AwsConfig aws_config);

// The record of a queue URL without any call: name after the last '/', type from the name.
records::QueueRecord queue_from_url(std::string_view region, std::string_view queue_url);

// Every attribute ("All").
support::awaitable<std::expected<records::QueueRecord, records::AppError>> get_queue_attributes(
    SqsService service, std::string queue_url, support::CancellationToken cancel = {});

// ARN, message count, visibility timeout, retention period and redrive policy only.
support::awaitable<std::expected<records::QueueRecord, records::AppError>> get_queue_summary(
    SqsService service, std::string queue_url, support::CancellationToken cancel = {});

}  // namespace ombrel::sqs_service
