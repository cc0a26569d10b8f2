#pragma once
// Helpers for tests of the AWS layer and its users: build client configurations for a loopback
// endpoint, and make raw calls the product never makes (creating queues and objects in the emulator).
#include "aws/client.hpp"
#include "aws/credentials/provider.hpp"
#include "support/async.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace ombrel::aws::testing {

// A configuration for `endpoint` with a throw-away key pair, fast retries and no environment.
inline ClientConfig loopback_config(const std::string& endpoint, const std::string& region = "us-east-1") {
  ClientConfig config;
  config.region = region;
  config.endpoint_url = endpoint;
  config.credentials = make_static_provider("AKIDTESTEXAMPLE", "test-secret-key");
  config.env = Environment();
  config.retry.base_delay = std::chrono::milliseconds(5);
  config.retry.max_backoff = std::chrono::milliseconds(20);
  return config;
}

// One SQS JSON call through the real client core; throws on failure (test set-up only).
inline support::awaitable<nlohmann::json> sqs_json(ServiceClientPtr core, std::string operation, nlohmann::json body) {
  OperationRequest request;
  request.name = operation;
  request.headers = {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "AmazonSQS." + operation}};
  request.body = body.dump();
  auto response = co_await core->send(std::move(request), parse_json_error, {});
  if (!response) throw std::runtime_error(operation + " failed: " + response.error().chain_text());
  co_return response->body.empty() ? nlohmann::json::object() : nlohmann::json::parse(response->body);
}

// A raw S3 request (bucket creation, object upload) through the real client core.
inline support::awaitable<Response> s3_raw(ServiceClientPtr core, std::string method, std::string path,
                                           std::string body = {}, Headers headers = {}) {
  OperationRequest request;
  request.name = "S3" + method;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  request.headers = std::move(headers);
  auto response = co_await core->send(std::move(request), parse_xml_error, {});
  if (!response) throw std::runtime_error("S3 set-up call failed: " + response.error().chain_text());
  co_return std::move(*response);
}

}  // namespace ombrel::aws::testing
