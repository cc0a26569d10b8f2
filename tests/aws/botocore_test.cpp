// An independent reference: botocore (Debian's python3-botocore) signs the same requests the
// protocols send, and its Authorization header must equal ours. Skipped where botocore is missing.
#include "aws/sigv4.hpp"
#include "testing/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace ombrel::aws {
namespace {

constexpr const char* kScript = R"(
import sys, datetime, json
from unittest import mock
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
signing_input = json.load(open(sys.argv[1]))
creds = Credentials(signing_input["key"], signing_input["secret"], signing_input.get("token"))
req = AWSRequest(method=signing_input["method"], url=signing_input["url"], data=signing_input["body"].encode(), headers=dict(signing_input["headers"]))
cls = S3SigV4Auth if signing_input["service"] == "s3" else SigV4Auth
auth = cls(creds, signing_input["service"], signing_input["region"])
with mock.patch("botocore.auth.datetime") as m:
    m.datetime.utcnow.return_value = datetime.datetime(2026, 12, 17, 1, 2, 3)
    auth.add_auth(req)
print(req.headers["Authorization"], end="")
)";

std::optional<std::string> botocore_authorization(const nlohmann::json& signing_input,
                                                  const ombrel::testing::TempDir& dir) {
  std::ofstream(dir / "sign.py") << kScript;
  std::ofstream(dir / "input.json") << signing_input.dump();
  std::string command =
      "/usr/bin/python3 '" + (dir / "sign.py").string() + "' '" + (dir / "input.json").string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0 || out.empty()) return std::nullopt;
  return out;
}

TEST(SigV4Botocore, SameAuthorizationAsBotocore) {
  ombrel::testing::TempDir dir;
  if (!botocore_authorization({{"key", "A"},
                               {"secret", "S"},
                               {"service", "sqs"},
                               {"region", "us-east-1"},
                               {"method", "GET"},
                               {"url", "http://h/"},
                               {"body", ""},
                               {"headers", nlohmann::json::array()}},
                              dir))
    GTEST_SKIP() << "python3-botocore is not available";

  struct Case {
    std::string service;
    std::string method;
    std::string url;
    Headers headers;
    std::string body;
    std::optional<std::string> token;
  } cases[] = {
      {"s3",
       "GET",
       "http://127.0.0.1:9000/my.bucket/" + uri_encode_path("a b/c+d~e%f/../x"),
       {{"Range", "bytes=0-10"}},
       "",
       "TOKEN"},
      {"s3",
       "HEAD",
       "https://reports.s3.eu-west-1.amazonaws.com/" + uri_encode_path("2024/x y.json"),
       {},
       "",
       std::nullopt},
      {"sqs",
       "POST",
       "https://sqs.eu-west-1.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "AmazonSQS.ReceiveMessage"}},
       R"({"QueueUrl":"https://sqs.eu-west-1.amazonaws.com/1/q","WaitTimeSeconds":20})",
       "TOKEN"},
      {"sts",
       "POST",
       "http://localhost:4566/",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=GetCallerIdentity&Version=2011-06-15",
       std::nullopt},
      {"iam",
       "POST",
       "https://iam.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=ListRolePolicies&Version=2010-05-08&RoleName=Admin&Marker=" + uri_encode("m+1/=="),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.url);
    Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token, std::nullopt, "test"};
    SigningParams params;
    params.region = c.service == "iam" ? "us-east-1" : "eu-west-1";
    params.service = c.service;
    params.time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours(1) +
                  std::chrono::minutes(2) + std::chrono::seconds(3);
    params.normalize_path = c.service != "s3";
    params.add_content_sha256_header = c.service == "s3";
    Request request(c.method, c.url, c.headers, c.body);
    ASSERT_TRUE(sign_request(request, credentials, params).has_value());

    nlohmann::json signing_input = {{"key", credentials.access_key_id}, {"secret", credentials.secret_access_key},
                           {"service", c.service}, {"region", params.region}, {"method", c.method},
                           {"url", c.url}, {"body", c.body}, {"headers", nlohmann::json::array()}};
    if (c.token) signing_input["token"] = *c.token;
    for (const auto& [name, value] : c.headers) signing_input["headers"].push_back({name, value});
    auto expected = botocore_authorization(signing_input, dir);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(find_header(request.headers, "authorization"), *expected);
  }
}

}  // namespace
}  // namespace ombrel::aws
