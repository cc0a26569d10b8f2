/*
 * Builds the SQS and S3 clients of a region, proves the connection with a ListQueues call, and
 * turns queue URLs and attribute answers into queue records. Connecting and validating credentials
 * share one proof and differ in what they make of its failure. Both attribute reads start from the
 * record derived from the URL and fill a common set of fields; the full read then adds the rest.
 * Attributes arrive as a map of strings, and one that is missing leaves its field absent instead
 * of failing the read.
 */
#include "sqs_service/service.hpp"

#include "sqs_service/check_limit.hpp"
#include "sqs_service/errors.hpp"
#include "sqs_service/parse.hpp"
#include "sqs_service/profiles.hpp"
#include "support/json_depth.hpp"
#include "support/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <map>

namespace ombrel::sqs_service {
namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::sqs_service";
using Attributes = std::map<std::string, std::string>;

// An absent attribute gives nullopt, which stays distinct from one that is present but empty.
std::optional<std::string> text(const Attributes& attributes, const char* name) {
  auto it = attributes.find(name);
  if (it == attributes.end()) return std::nullopt;
  return it->second;
}

template <class T>
std::optional<T> number(const Attributes& attributes, const char* name) {
  auto it = attributes.find(name);
  if (it == attributes.end()) return std::nullopt;
  return detail::parse_decimal<T>(it->second);
}

// Absent stays apart from false, so a record can show that the queue did not report the setting.
std::optional<bool> flag(const Attributes& attributes, const char* name) {
  auto it = attributes.find(name);
  if (it == attributes.end()) return std::nullopt;
  return detail::parse_flag(it->second);
}

// The dead-letter queue's name: the text after the last ':' of the policy's deadLetterTargetArn.
std::optional<std::string> dead_letter_queue_name(const std::optional<std::string>& redrive_policy) {
  if (!redrive_policy) return std::nullopt;
  auto policy = support::parse_json_within_depth(*redrive_policy);
  // A policy that does not parse or is not an object only leaves the name absent; the raw text
  // stays in the record.
  if (!policy || !policy->is_object()) return std::nullopt;
  auto it = policy->find("deadLetterTargetArn");
  if (it == policy->end() || !it->is_string()) return std::nullopt;
  auto arn = it->get<std::string>();
  auto colon = arn.rfind(':');
  // For example "arn:aws:sqs:eu-west-1:111122223333:orders-dlq" gives "orders-dlq"; a text without
  // a colon is returned whole.
  return colon == std::string::npos ? arn : arn.substr(colon + 1);
}

std::optional<std::int32_t> retention_days(const Attributes& attributes) {
  auto seconds = number<std::int32_t>(attributes, "MessageRetentionPeriod");
  if (!seconds) return std::nullopt;
  // Whole days, rounded down: 345600 seconds give 4, 100000 give 1, and anything under a day gives
  // 0.
  return *seconds / 86400;
}

// Fills the fields both reads share. The redrive policy must be stored before the dead-letter
// name, which is parsed from the stored field.
void fill_summary(records::QueueRecord& record, const Attributes& attributes) {
  record.queue_arn = text(attributes, "QueueArn");
  record.redrive_policy_json = text(attributes, "RedrivePolicy");
  record.dead_letter_queue = dead_letter_queue_name(record.redrive_policy_json);
  record.approximate_message_count = number<std::int64_t>(attributes, "ApproximateNumberOfMessages");
  record.visibility_timeout = number<std::int32_t>(attributes, "VisibilityTimeout");
  record.message_retention_period = retention_days(attributes);
}

}  // namespace

namespace {

// A service proved, or why not; `unanswered` when the endpoint did not answer within kCheckLimit.
struct Proof {
  std::expected<SqsService, records::AppError> service;
  // Kept beside the error so that validate_credentials can tell silence from a refusal without
  // inspecting the error itself.
  bool unanswered = false;
};

// Both clients are built from the same settings, but only SQS is called, so success says nothing
// about access to S3.
support::awaitable<Proof> prove(records::AwsConfig aws_config, SdkConfigPtr sdk_config) {
  auto settings = records::AwsConnectionSettings::from_config(aws_config);
  SqsService service{settings.region, build_sqs_client(*sdk_config, settings), build_s3_client(*sdk_config, settings)};
  // The deadline's token is what ends the probe, so the deadline has to live until the call
  // returns.
  const CheckDeadline deadline(co_await boost::asio::this_coro::executor);
  auto probe = co_await service.sqs.list_queues(aws::ListQueuesInput{}, deadline.token());
  // Success is tested before the deadline, so an answer that arrived counts even if the time has
  // run out by now.
  if (probe) co_return Proof{std::move(service)};
  // Once the deadline has passed, the call's own error may be just the effect of the cancellation,
  // so it is replaced and not mapped.
  if (deadline.passed()) co_return Proof{std::unexpected(no_answer_error("sqs:ListQueues", settings.region)), true};
  auto error = map_list_queues_error(settings.region, probe.error());
  // The profile is looked up only after a failure, since profile_uses_sso reads the configuration
  // file on each call. Choices without a named profile keep the mapped error as it is.
  if (const auto* aws = aws_config.aws()) {
    if (const auto* profile = aws->credential_type.profile_name(); profile && profile_uses_sso(*profile))
      error = add_sso_login_hint(std::move(error), *profile);
  }
  co_return Proof{std::unexpected(std::move(error))};
}

}  // namespace

support::awaitable<std::expected<SqsService, records::AppError>> connect(records::AwsConfig aws_config,
                                                                         SdkConfigPtr sdk_config) {
  auto proof = co_await prove(std::move(aws_config), std::move(sdk_config));
  // The unanswered flag is dropped here; a caller still gets the no-answer error itself.
  co_return std::move(proof.service);
}

support::awaitable<std::expected<bool, records::AppError>> validate_credentials(records::AwsConfig aws_config) {
  auto sdk_config = load_sdk_config(aws_config);
  auto proof = co_await prove(aws_config, sdk_config);
  if (proof.service) co_return true;
  // Logged before the next step, which moves the error out of the proof.
  support::log::warn(kLogTarget, "AWS credential validation failed: {}", proof.service.error().display_text());
  // An endpoint that stayed silent has not judged the credentials, so this is an error and not
  // false.
  if (proof.unanswered) co_return std::unexpected(std::move(proof.service).error());
  co_return false;
}

records::QueueRecord queue_from_url(std::string_view region, std::string_view queue_url) {
  records::QueueRecord record;
  auto slash = queue_url.rfind('/');
  // A text without a slash becomes the name whole, and a URL ending in a slash gives an empty
  // name.
  record.name = std::string(slash == std::string_view::npos ? queue_url : queue_url.substr(slash + 1));
  record.url = std::string(queue_url);
  record.region = std::string(region);
  // The suffix test is case-sensitive: "orders.fifo" is FIFO, "orders.FIFO" is Standard.
  record.queue_type = record.name.size() >= 5 && record.name.ends_with(".fifo") ? "FIFO" : "Standard";
  return record;
}

support::awaitable<std::expected<records::QueueRecord, records::AppError>> get_queue_attributes(
    SqsService service, std::string queue_url, support::CancellationToken cancel) {
  std::vector<std::string> names{"All"};
  // The URL is passed without a move because the error mapping and the record below still need it.
  auto response = co_await service.sqs.get_queue_attributes(queue_url, std::move(names), std::move(cancel));
  if (!response) co_return std::unexpected(map_get_queue_attributes_error(queue_url, response.error()));
  // An answer without attributes counts as an empty map: the record then holds just what the URL
  // gives.
  Attributes attributes = response->attributes.value_or(Attributes{});
  auto record = queue_from_url(service.region, queue_url);
  fill_summary(record, attributes);
  record.policy_json = text(attributes, "Policy");
  record.kms_master_key_id = text(attributes, "KmsMasterKeyId");
  record.sqs_managed_sse_enabled = flag(attributes, "SqsManagedSseEnabled");
  record.delay_seconds = number<std::int32_t>(attributes, "DelaySeconds");
  record.receive_message_wait_time_seconds = number<std::int32_t>(attributes, "ReceiveMessageWaitTimeSeconds");
  record.max_message_size = number<std::int32_t>(attributes, "MaximumMessageSize");
  record.content_based_deduplication = flag(attributes, "ContentBasedDeduplication");
  record.deduplication_scope = text(attributes, "DeduplicationScope");
  record.fifo_throughput_limit = text(attributes, "FifoThroughputLimit");
  // Used for the log line alone. Zero stands in for a missing count there, while the record's own
  // count stays absent.
  auto in_flight = number<std::int64_t>(attributes, "ApproximateNumberOfMessagesNotVisible").value_or(0);
  support::log::info(kLogTarget, "Queue '{}' has {} available messages and {} in-flight messages", record.name,
                     record.approximate_message_count.value_or(0), in_flight);
  co_return record;
}

support::awaitable<std::expected<records::QueueRecord, records::AppError>> get_queue_summary(
    SqsService service, std::string queue_url, support::CancellationToken cancel) {
  auto record = queue_from_url(service.region, queue_url);
  // These must match what fill_summary reads: an attribute read there but not requested here would
  // be filled by the full read and stay absent in the summary.
  std::vector<std::string> names{"QueueArn", "ApproximateNumberOfMessages", "VisibilityTimeout",
                                 "MessageRetentionPeriod", "RedrivePolicy"};
  auto response = co_await service.sqs.get_queue_attributes(queue_url, std::move(names), std::move(cancel));
  if (!response) co_return std::unexpected(map_get_queue_attributes_error(queue_url, response.error()));
  fill_summary(record, response->attributes.value_or(Attributes{}));
  co_return record;
}

}  // namespace ombrel::sqs_service
