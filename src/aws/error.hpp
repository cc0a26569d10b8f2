#pragma once
// How an AWS call fails, in the five forms callers classify: the request could not be built
// (missing credentials included), it timed out, it could not be dispatched, its answer could not be
// read, or the service answered with an error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::aws {

enum class AwsErrorForm { construction, timeout, dispatch, response, service };

struct AwsError {
  AwsErrorForm form = AwsErrorForm::dispatch;
  // Service errors only: the error code ("AWS.SimpleQueueService.NonExistentQueue", "AccessDenied")
  // and the service's message, when it gave them.
  std::optional<std::string> code;
  std::optional<std::string> message;
  // The failure's own text: for a service error "Name: message" (or the name alone), else the
  // short description of its form.
  std::string display;
  // The texts of its causes, nearest first ("failed to load credentials: ...", "Connection refused").
  std::vector<std::string> causes;
  // Of the error response; for a timeout or dispatch failure, of a response whose body broke off
  // (0 when no response had begun).
  long http_status = 0;
  bool cancelled = false;  // the caller cancelled the call
  std::string request_id;

  // The form's fixed phrase: "failed to construct request", "request has timed out",
  // "dispatch failure", "response error" or "service error".
  std::string short_description() const;
  // display, then ": cause" for every cause not already quoted in the text so far.
  std::string chain_text() const;
};

// Text a peer sent (an error code, message or request id) made fit for logs and the page: control
// characters (C0, DEL and C1) are dropped, except that a tab or line break becomes a space, and
// bytes that are not UTF-8 become U+FFFD. A terminal escape sequence thus loses its ESC.
std::string clean_peer_text(std::string_view text);

AwsError construction_error(std::string cause);
AwsError response_error(std::string cause, long http_status = 0);

}  // namespace ombrel::aws
