#pragma once
// Every failed AWS call becomes AppError::AwsCall: the IAM action at fault, the resource, the kind
// of failure the front end branches on, the service's code, the KMS action when encryption is the
// cause, and "{action} failed for {resource}: {text}".
#include "aws/error.hpp"
#include "records/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::sqs_service {

// The failure's text with its chain of causes, each cause once.
std::string error_chain_text(const aws::AwsError& failure);

// Decides the kind (network flag first, then the code, then the message) and the KMS action. The
// resource and the message are shown as `support::shown_text` shows outside text (a name and a
// message: escaped, cut, without a URL's password).
records::AppError classify_aws_error(std::string_view action, std::string_view resource,
                                     const std::optional<std::string>& code, bool network, std::string message);

// The mapping of one call's failure; a service error without a code says its HTTP status.
records::AppError map_aws_error(std::string_view action, std::string_view resource, const aws::AwsError& failure);

// Appends the single-sign-on login hint (which names the profile, shown as a name) to an AwsCall's
// message; other errors pass unchanged.
records::AppError add_sso_login_hint(records::AppError error, std::string_view profile);

// The mapping for each call, with the IAM action that governs it.
inline records::AppError map_get_caller_identity_error(std::string_view region, const aws::AwsError& e) {
  return map_aws_error("sts:GetCallerIdentity", region, e);
}
inline records::AppError map_list_queues_error(std::string_view region, const aws::AwsError& e) {
  return map_aws_error("sqs:ListQueues", region, e);
}
inline records::AppError map_send_message_error(std::string_view queue_url, const aws::AwsError& e) {
  return map_aws_error("sqs:SendMessage", queue_url, e);
}
inline records::AppError map_delete_message_error(std::string_view queue_url, const aws::AwsError& e) {
  return map_aws_error("sqs:DeleteMessage", queue_url, e);
}
inline records::AppError map_receive_message_error(std::string_view queue_url, const aws::AwsError& e) {
  return map_aws_error("sqs:ReceiveMessage", queue_url, e);
}
inline records::AppError map_get_queue_attributes_error(std::string_view queue_url, const aws::AwsError& e) {
  return map_aws_error("sqs:GetQueueAttributes", queue_url, e);
}
inline records::AppError map_list_message_move_tasks_error(std::string_view source_arn, const aws::AwsError& e) {
  return map_aws_error("sqs:ListMessageMoveTasks", source_arn, e);
}
inline records::AppError map_start_message_move_task_error(std::string_view source_arn, const aws::AwsError& e) {
  return map_aws_error("sqs:StartMessageMoveTask", source_arn, e);
}
inline records::AppError map_cancel_message_move_task_error(std::string_view task_handle, const aws::AwsError& e) {
  return map_aws_error("sqs:CancelMessageMoveTask", task_handle, e);
}
inline records::AppError map_list_dead_letter_source_queues_error(std::string_view queue_url, const aws::AwsError& e) {
  return map_aws_error("sqs:ListDeadLetterSourceQueues", queue_url, e);
}
// ChangeMessageVisibilityBatch is governed by sqs:ChangeMessageVisibility.
inline records::AppError map_change_message_visibility_error(std::string_view queue_url, const aws::AwsError& e) {
  return map_aws_error("sqs:ChangeMessageVisibility", queue_url, e);
}
// Both S3 reads are governed by s3:GetObject; the resource is the bucket alone.
inline records::AppError map_get_object_error(std::string_view bucket, const aws::AwsError& e) {
  return map_aws_error("s3:GetObject", bucket, e);
}
inline records::AppError map_head_object_error(std::string_view bucket, const aws::AwsError& e) {
  return map_aws_error("s3:GetObject", bucket, e);
}

}  // namespace ombrel::sqs_service
