#include "aws/error.hpp"

namespace ombrel::aws {

std::string AwsError::short_description() const {
  switch (form) {
    case AwsErrorForm::construction: return "failed to construct request";
    case AwsErrorForm::timeout: return "request has timed out";
    case AwsErrorForm::dispatch: return "dispatch failure";
    case AwsErrorForm::response: return "response error";
    case AwsErrorForm::service: return "service error";
  }
  return "service error";
}

std::string AwsError::chain_text() const {
  std::string text = display;
  for (const auto& cause : causes) {
    if (cause.empty() || text.find(cause) != std::string::npos) continue;
    text += ": " + cause;
  }
  return text;
}

AwsError construction_error(std::string cause) {
  AwsError error;
  error.form = AwsErrorForm::construction;
  error.display = error.short_description();
  error.causes.push_back(std::move(cause));
  return error;
}

AwsError response_error(std::string cause, long http_status) {
  AwsError error;
  error.form = AwsErrorForm::response;
  error.display = error.short_description();
  error.causes.push_back(std::move(cause));
  error.http_status = http_status;
  return error;
}

}  // namespace ombrel::aws
