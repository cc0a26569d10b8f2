// The pure parts of AWS service access: connection keys, failure classification, queue records
// from URLs, number parsing, message conversion, caller ARNs and policy document decoding.
#include "sqs_service/clients.hpp"
#include "sqs_service/errors.hpp"
#include "sqs_service/identity.hpp"
#include "sqs_service/messages.hpp"
#include "sqs_service/parse.hpp"
#include "sqs_service/s3_objects.hpp"
#include "sqs_service/service.hpp"

#include <gtest/gtest.h>

namespace ombrel::sqs_service {
namespace {

using records::AppError;
using records::AwsConfig;
using records::AwsErrorKind;

AwsConfig compatible(std::string endpoint, std::string region, std::string key, std::string secret = "s") {
  AwsConfig::AwsCompatible value;
  value.endpoint_url = std::move(endpoint);
  value.region = std::move(region);
  value.access_key_id = std::move(key);
  value.secret_access_key = std::move(secret);
  return AwsConfig{value};
}

TEST(ServiceCacheKey, FromTheConnectionChoiceAlone) {
  EXPECT_EQ(service_cache_key(AwsConfig::environment("eu-west-1")), "aws-env-eu-west-1");
  EXPECT_EQ(service_cache_key(AwsConfig::profile("dev", "us-east-1")), "aws-profile-dev-us-east-1");
  EXPECT_EQ(service_cache_key(compatible("http://e:1", "us-east-1", "AKIAABCDEFGHIJKLMNOP")),
            "aws-compatible-http://e:1-us-east-1-AKIAABCD");
  EXPECT_EQ(service_cache_key(compatible("E", "us-east-1", "AKIAX")), "aws-compatible-E-us-east-1-AKIAX");
  EXPECT_EQ(service_cache_key(compatible("E", "us-east-1", "")), "aws-compatible-E-us-east-1-");
  EXPECT_EQ(service_cache_key(compatible("E", "r", "AKIAABCDxxx", "one")),
            service_cache_key(compatible("E", "r", "AKIAABCDyyy", "two")));
  // A multi-byte character across the eighth byte is cut back to the last whole character.
  EXPECT_EQ(service_cache_key(compatible("E", "r", "AKIAABC\xC3\xA9Z")), "aws-compatible-E-r-AKIAABC");
}

TEST(ClientBuilders, EndpointRegionAndAddressing) {
  auto aws_config = AwsConfig::environment("eu-central-1");
  auto aws_settings = records::AwsConnectionSettings::from_config(aws_config);
  auto sdk = load_sdk_config(aws_config);
  auto iam = build_iam_client(*sdk, aws_settings);
  ASSERT_TRUE(iam.core()->endpoint().has_value());
  // AWS_ENDPOINT_URL in the test's environment would override these; the tests run without it.
  if (!iam.core()->endpoint()->custom) {
    EXPECT_EQ(iam.core()->endpoint()->signing_region, "us-east-1");
    EXPECT_EQ(iam.core()->endpoint()->url.host, "iam.amazonaws.com");
  }
  auto s3 = build_s3_client(*sdk, aws_settings);
  EXPECT_FALSE(s3.core()->config().force_path_style);

  auto local = compatible("http://localhost:4566", "eu-central-1", "AKID");
  std::get<AwsConfig::AwsCompatible>(local.value).preset = records::AwsCompatiblePreset::LocalStack;
  auto local_settings = records::AwsConnectionSettings::from_config(local);
  auto local_sdk = load_sdk_config(local);
  auto local_iam = build_iam_client(*local_sdk, local_settings);
  EXPECT_EQ(local_iam.core()->endpoint()->signing_region, "eu-central-1");
  EXPECT_EQ(local_iam.core()->endpoint()->url.port, 4566u);
  EXPECT_TRUE(build_s3_client(*local_sdk, local_settings).core()->config().force_path_style);
  auto plain = compatible("http://localhost:4566", "eu-central-1", "AKID");
  auto plain_settings = records::AwsConnectionSettings::from_config(plain);
  auto plain_s3 = build_s3_client(*load_sdk_config(plain), plain_settings);
  EXPECT_FALSE(plain_s3.core()->config().force_path_style);
  EXPECT_EQ(plain_s3.core()->endpoint()->url.host, "localhost");
}

TEST(ClassifyAwsError, KindsByCodeThenMessage) {
  struct Case {
    std::optional<std::string> code;
    bool network;
    std::string message;
    AwsErrorKind kind;
  } cases[] = {
      {"AWS.SimpleQueueService.NonExistentQueue", false, "m", AwsErrorKind::NotFound},
      {"ThrottlingException", false, "m", AwsErrorKind::Throttled},
      {"RequestThrottled", false, "m", AwsErrorKind::Throttled},
      {"SlowDown", false, "m", AwsErrorKind::Throttled},
      {"PleaseSlowDownNow", false, "m", AwsErrorKind::Other},
      {"RequestLimitExceeded", false, "m", AwsErrorKind::Throttled},
      {"ExpiredToken", false, "m", AwsErrorKind::Credentials},
      {"InvalidClientTokenId", false, "m", AwsErrorKind::Credentials},
      {"UnrecognizedClientException", false, "m", AwsErrorKind::Credentials},
      {"InvalidAccessKeyId", false, "m", AwsErrorKind::Credentials},
      {"AccessDenied", false, "m", AwsErrorKind::AccessDenied},
      {"AccessDeniedException", false, "m", AwsErrorKind::AccessDenied},
      {"NotAuthorized", false, "m", AwsErrorKind::AccessDenied},
      {"ExpiredTokenAccessDenied", false, "m", AwsErrorKind::Credentials},
      {"NoSuchKey", false, "m", AwsErrorKind::NotFound},
      {"Weird", false, "access denied", AwsErrorKind::Other},
      {std::nullopt, true, "request has timed out: no credentials", AwsErrorKind::Network},
      {std::nullopt, false, "x failed for y: failed to construct request: No Credentials here",
       AwsErrorKind::Credentials},
      {std::nullopt, false, "failed to load credentials: profile missing", AwsErrorKind::Credentials},
      {std::nullopt, false, "The security token included in the request is expired", AwsErrorKind::Credentials},
      {std::nullopt, false, "User is not authorized", AwsErrorKind::AccessDenied},
      {std::nullopt, false, "Access Denied by policy", AwsErrorKind::AccessDenied},
      {std::nullopt, false, "something else", AwsErrorKind::Other},
  };
  for (const auto& c : cases) {
    auto error = classify_aws_error("sqs:ListQueues", "us-east-1", c.code, c.network, c.message);
    const auto* call = error.get_if<AppError::AwsCall>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->kind, c.kind) << c.code.value_or("<none>") << " / " << c.message;
    EXPECT_EQ(call->code, c.code);
    EXPECT_EQ(call->message, c.message);
  }
}

TEST(ClassifyAwsError, KmsActionByCodeAndAction) {
  struct Case {
    std::string action;
    std::string code;
    AwsErrorKind kind;
    std::optional<std::string> kms;
  } cases[] = {
      {"sqs:ReceiveMessage", "KmsAccessDenied", AwsErrorKind::AccessDenied, "kms:Decrypt"},
      {"sqs:SendMessage", "KmsThrottled", AwsErrorKind::Throttled, "kms:GenerateDataKey"},
      {"sqs:SendMessage", "KmsNotFound", AwsErrorKind::Other, "kms:GenerateDataKey"},
      {"sqs:DeleteMessage", "KmsDisabled", AwsErrorKind::Other, std::nullopt},
      {"sqs:sendmessage", "KmsDisabled", AwsErrorKind::Other, std::nullopt},
  };
  for (const auto& c : cases) {
    auto error = classify_aws_error(c.action, "q", c.code, false, "m");
    ASSERT_NE(error.get_if<AppError::AwsCall>(), nullptr);
    EXPECT_EQ(error.get_if<AppError::AwsCall>()->kind, c.kind) << c.code;
    EXPECT_EQ(error.get_if<AppError::AwsCall>()->kms_action, c.kms) << c.code;
  }
  auto timeout = classify_aws_error("sqs:ReceiveMessage", "q", std::nullopt, true, "m");
  EXPECT_FALSE(timeout.get_if<AppError::AwsCall>()->kms_action.has_value());
}

TEST(MapAwsError, FormsGiveCodeNetworkFlagAndText) {
  aws::AwsError service;
  service.form = aws::AwsErrorForm::service;
  service.code = "AWS.SimpleQueueService.NonExistentQueue";
  service.display = "QueueDoesNotExist: The specified queue does not exist.";
  auto mapped_error = map_get_queue_attributes_error("http://q/1/a", service);
  auto mapped = mapped_error.get_if<AppError::AwsCall>();
  EXPECT_EQ(mapped->kind, AwsErrorKind::NotFound);
  EXPECT_EQ(mapped->operation, "sqs:GetQueueAttributes");
  EXPECT_EQ(mapped->resource, "http://q/1/a");
  EXPECT_EQ(mapped->message,
            "sqs:GetQueueAttributes failed for http://q/1/a: QueueDoesNotExist: The specified queue does not exist.");

  aws::AwsError timeout;
  timeout.form = aws::AwsErrorForm::timeout;
  timeout.display = "request has timed out";
  timeout.causes = {"Operation timed out"};
  auto network_error = map_list_queues_error("us-east-1", timeout);
  auto network = network_error.get_if<AppError::AwsCall>();
  EXPECT_EQ(network->kind, AwsErrorKind::Network);
  EXPECT_FALSE(network->code.has_value());
  EXPECT_EQ(network->message, "sqs:ListQueues failed for us-east-1: request has timed out: Operation timed out");

  auto credentials = aws::construction_error("failed to load credentials: the profile dev is not defined");
  auto cred_error = map_list_queues_error("us-east-1", credentials);
  auto cred = cred_error.get_if<AppError::AwsCall>();
  EXPECT_EQ(cred->kind, AwsErrorKind::Credentials);
  EXPECT_TRUE(cred->message.starts_with(
      "sqs:ListQueues failed for us-east-1: failed to construct request: failed to load credentials"));

  auto visibility = map_change_message_visibility_error("u", timeout);
  EXPECT_EQ(visibility.get_if<AppError::AwsCall>()->operation, "sqs:ChangeMessageVisibility");
  auto head = map_head_object_error("reports", timeout);
  EXPECT_EQ(head.get_if<AppError::AwsCall>()->operation, "s3:GetObject");
}

TEST(AddSsoLoginHint, OnlyChangesAnAwsCallMessage) {
  auto error =
      classify_aws_error("sqs:ListQueues", "us-east-1", std::nullopt, false, "sqs:ListQueues failed for us-east-1: x");
  auto hinted = add_sso_login_hint(error, "dev");
  auto call = hinted.get_if<AppError::AwsCall>();
  EXPECT_EQ(call->message,
            "sqs:ListQueues failed for us-east-1: x. Profile 'dev' uses AWS SSO and its session may have expired "
            "\u2014 run `aws sso login --profile dev` in a terminal, then retry.");
  EXPECT_EQ(call->kind, error.get_if<AppError::AwsCall>()->kind);
  auto configuration = AppError::configuration("c");
  EXPECT_EQ(add_sso_login_hint(configuration, "dev"), configuration);
}

TEST(QueueFromUrl, NameAndType) {
  struct Case {
    std::string url, name, type;
  } cases[] = {
      {"https://sqs.us-east-1.amazonaws.com/1/orders.fifo", "orders.fifo", "FIFO"},
      {"https://sqs.us-east-1.amazonaws.com/1/orders.FIFO", "orders.FIFO", "Standard"},
      {"https://q/1/.fifo", ".fifo", "FIFO"},
      {"https://q/1/fifo", "fifo", "Standard"},
      {"https://q/1/", "", "Standard"},
      {"plainname", "plainname", "Standard"},
  };
  for (const auto& c : cases) {
    auto record = queue_from_url("eu-west-1", c.url);
    EXPECT_EQ(record.name, c.name);
    EXPECT_EQ(record.queue_type, c.type);
    EXPECT_EQ(record.url, c.url);
    EXPECT_EQ(record.region, "eu-west-1");
    EXPECT_EQ(record.id, "");
    EXPECT_FALSE(record.queue_arn.has_value());
  }
}

TEST(ParseDecimal, WholeTextSignAndRange) {
  using detail::parse_decimal;
  EXPECT_EQ(parse_decimal<std::int32_t>("30"), 30);
  EXPECT_EQ(parse_decimal<std::int32_t>("+30"), 30);
  EXPECT_EQ(parse_decimal<std::int32_t>("-30"), -30);
  EXPECT_EQ(parse_decimal<std::int32_t>("0030"), 30);
  for (auto bad : {"30 ", "30s", "+", "-", "", "+-3", "-+3", " 3", "3.0", "1e3", "2147483648"})
    EXPECT_FALSE(parse_decimal<std::int32_t>(bad).has_value()) << bad;
  EXPECT_EQ(parse_decimal<std::int64_t>("2147483648"), 2147483648LL);
  EXPECT_FALSE(parse_decimal<std::int64_t>("9223372036854775808").has_value());
  EXPECT_EQ(detail::parse_flag("1"), true);
  EXPECT_EQ(detail::parse_flag("0"), false);
  EXPECT_FALSE(detail::parse_flag("TRUE").has_value());
  EXPECT_FALSE(detail::parse_flag("").has_value());
}

aws::SqsMessage message_with(std::map<std::string, std::string> attributes) {
  aws::SqsMessage message;
  message.message_id = "m-1";
  message.receipt_handle = "rh";
  message.attributes = std::move(attributes);
  return message;
}

TEST(ConvertReceivedMessage, IdentityBodyAndSkips) {
  aws::SqsMessage no_id;
  no_id.receipt_handle = "rh";
  EXPECT_FALSE(convert_received_message(no_id).has_value());
  aws::SqsMessage no_handle;
  no_handle.message_id = "m";
  EXPECT_FALSE(convert_received_message(no_handle).has_value());
  aws::SqsMessage bare;
  bare.message_id = "";
  bare.receipt_handle = "";
  auto converted = convert_received_message(bare);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->body, "");
  EXPECT_EQ(converted->approximate_receive_count, 0);
  EXPECT_TRUE(converted->system_attributes.empty());
  EXPECT_LE(std::chrono::system_clock::now() - converted->sent_timestamp, std::chrono::seconds(5));
}

TEST(ConvertReceivedMessage, SentTimestampAndReceiveCount) {
  using namespace std::chrono;
  auto at = [](std::string sent) {
    return convert_received_message(message_with({{"SentTimestamp", sent}}))->sent_timestamp;
  };
  EXPECT_EQ(at("1700000000123"), support::UtcTime(milliseconds(1700000000123)));
  EXPECT_EQ(at("+1700000000123"), support::UtcTime(milliseconds(1700000000123)));
  EXPECT_EQ(at("-1"), support::UtcTime(milliseconds(-1)));
  for (auto bad : {"-", "1e3", " 1", "1.5", "99999999999999999999", ""})
    EXPECT_LE(system_clock::now() - at(bad), seconds(5)) << bad;
  auto count = [](std::string value) {
    return convert_received_message(message_with({{"ApproximateReceiveCount", value}}))->approximate_receive_count;
  };
  EXPECT_EQ(count("3"), 3);
  EXPECT_EQ(count("+3"), 3);
  EXPECT_EQ(count("-2"), -2);
  EXPECT_EQ(count("1.0"), 0);
  EXPECT_EQ(count(""), 0);
  EXPECT_EQ(count("2147483648"), 0);
}

TEST(ConvertReceivedMessage, AttributesAndTheirTextMap) {
  auto message = message_with({{"SenderId", "AIDA"}, {"SomeFutureAttribute", "x"}});
  message.message_attributes = std::map<std::string, aws::SqsMessageAttributeValue>{
      {"SenderId", {"String", std::string("override"), std::nullopt, {}, {}}},
      {"Blob", {"Binary", std::nullopt, std::string("\x00\xFF", 2), {}, {}}},
      {"ListOnly", {"String", std::nullopt, std::nullopt, {"a", "b"}, {}}},
  };
  auto converted = convert_received_message(message);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->system_attributes.at("SenderId"), "AIDA");
  EXPECT_EQ(converted->system_attributes.at("SomeFutureAttribute"), "x");
  EXPECT_EQ(converted->attributes.at("SenderId"), "override");
  EXPECT_EQ(converted->message_attributes.at("Blob").binary_value_base64, "AP8=");
  EXPECT_FALSE(converted->message_attributes.at("Blob").string_value.has_value());
  EXPECT_EQ(converted->attributes.at("Blob"), "AP8=");
  EXPECT_EQ(converted->message_attributes.at("ListOnly").data_type, "String");
  EXPECT_FALSE(converted->attributes.contains("ListOnly"));
}

TEST(BuildMessageAttribute, CanonicalBase64Only) {
  auto built = build_message_attribute({"Binary", std::nullopt, std::string("AP8=")});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->binary_value, std::string("\x00\xFF", 2));
  for (auto bad : {"AP8", "AP9=", "AP8=\n"}) {
    auto refused = build_message_attribute({"Binary", std::nullopt, std::string(bad)});
    ASSERT_FALSE(refused.has_value()) << bad;
    ASSERT_NE(refused.error().get_if<AppError::Serialization>(), nullptr);
    EXPECT_TRUE(
        refused.error().get_if<AppError::Serialization>()->message.starts_with("Invalid base64 message attribute: "));
  }
  auto plain = build_message_attribute({"String", std::nullopt, std::nullopt});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->data_type, "String");
  EXPECT_FALSE(plain->string_value || plain->binary_value);
}

TEST(ParseCallerArn, PrincipalsFromTheResourcePart) {
  struct Case {
    std::string arn;
    std::string type;
    std::optional<std::string> name;
    CallerPrincipal::Kind kind;
  } cases[] = {
      {"arn:aws:sts::1:assumed-role/Admin/alice", "assumed_role", "Admin", CallerPrincipal::Kind::role},
      {"arn:aws:iam::1:role/service-role/Builder", "role", "Builder", CallerPrincipal::Kind::role},
      {"arn:aws:iam::1:user/ops/alice", "user", "alice", CallerPrincipal::Kind::user},
      {"arn:aws:iam::1:user/a:b", "user", "a:b", CallerPrincipal::Kind::user},
      {"arn:aws:iam::1:root", "root", std::nullopt, CallerPrincipal::Kind::other},
      {"arn:aws:sts::1:federated-user/bob", "federated_user", std::nullopt, CallerPrincipal::Kind::other},
      {"arn:aws:sts::1:assumed-role/Admin", "unknown", std::nullopt, CallerPrincipal::Kind::other},
      {"arn:aws:iam::1:role/Admin/", "role", "", CallerPrincipal::Kind::role},
      {"arn:aws:iam::1:", "unknown", std::nullopt, CallerPrincipal::Kind::other},
      {"arn:aws:iam:1", "unknown", std::nullopt, CallerPrincipal::Kind::other},
      {"", "unknown", std::nullopt, CallerPrincipal::Kind::other},
      {"arn:aws:iam::1:group/x", "unknown", std::nullopt, CallerPrincipal::Kind::other},
  };
  for (const auto& c : cases) {
    auto principal = parse_caller_arn(c.arn);
    EXPECT_EQ(principal.principal_type, c.type) << c.arn;
    EXPECT_EQ(principal.principal_name, c.name) << c.arn;
    EXPECT_EQ(principal.kind, c.kind) << c.arn;
  }
}

TEST(DecodePolicyDocument, LenientPercentDecoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%7B%22Version%22%3A%222012-10-17%22%7D", "{\"Version\":\"2012-10-17\"}"},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4%41", "%4A"},
      {"%e9", "%e9"},
      {"x%E9y", "x%E9y"},
      {"%c3%A9", "\xC3\xA9"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_policy_document(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ombrel::sqs_service
