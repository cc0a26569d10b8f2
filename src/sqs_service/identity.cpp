/*
 * Asks STS who is calling AWS, then gathers the IAM policies or the account alias that belong to
 * that caller. load_identity_policy_context hands the returned ARN to parse_caller_arn, and the
 * resulting kind decides between the role loader, the user loader and a plain warning. Both
 * loaders run one paged routine with a different table of IAM calls, and policy texts pass through
 * decode_policy_document before they are stored. Policies and warnings collect in vectors owned by
 * the context, so a refused IAM read leaves a partial result, while a failed identity call leaves
 * none. Two of the entry points limit the time by cancelling the token they hand down.
 */
#include "sqs_service/identity.hpp"

#include "sqs_service/check_limit.hpp"
#include "sqs_service/errors.hpp"
#include "records/json_writer.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>


#include <algorithm>
#include <tuple>

namespace ombrel::sqs_service {
namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::sqs_service";

// A text with no slash comes back whole, so names with and without an IAM path end up alike:
// "team/app/Deploy" and "Deploy" both give "Deploy".
std::string last_segment(std::string_view text) {
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// The role and user policy APIs differ only in names; one loader serves both.
struct PrincipalApis {
  const char* source;  // "role" or "user"
  // The member pointer types come from the role calls, so the user calls in the second table must
  // have the very same signatures to compile.
  decltype(&aws::IamClient::list_role_policies) list_inline;
  decltype(&aws::IamClient::get_role_policy) get_inline;
  decltype(&aws::IamClient::list_attached_role_policies) list_attached;
  // These are format strings read at run time, so the compiler does not check their placeholders.
  // The two listing warnings and the ARN warning take two arguments, the read warning three, in
  // the order load_policies passes them; a placeholder with no argument makes fmt throw.
  const char* list_inline_warning;
  const char* read_inline_warning;
  const char* list_attached_warning;
  const char* missing_arn_warning;
};

// The initialisers are positional: two warnings in swapped places would still compile and then
// report the wrong step.
const PrincipalApis kRoleApis{"role",
                              &aws::IamClient::list_role_policies,
                              &aws::IamClient::get_role_policy,
                              &aws::IamClient::list_attached_role_policies,
                              "Unable to list inline role policies for {}: {}",
                              "Unable to read inline role policy {} on {}: {}",
                              "Unable to list managed role policies for {}: {}",
                              "Managed role policy {} on {} did not return a policy ARN."};

const PrincipalApis kUserApis{"user",
                              &aws::IamClient::list_user_policies,
                              &aws::IamClient::get_user_policy,
                              &aws::IamClient::list_attached_user_policies,
                              "Unable to list inline user policies for {}: {}",
                              "Unable to read inline user policy {} on {}: {}",
                              "Unable to list managed user policies for {}: {}",
                              "Managed user policy {} on {} did not return a policy ARN."};

// Runs two paged listings one after the other, inline policies and then attached ones, appending
// to the caller's vectors. A listing that fails ends there, but what it had gathered stays and the
// other listing still runs. Both vectors are held by reference across suspensions, so they must
// outlive the awaited call.
support::awaitable<void> load_policies(const PrincipalApis& apis, aws::IamClient iam, std::string name,
                                       std::vector<records::IdentityPolicy>& policies,
                                       std::vector<std::string>& warnings, support::CancellationToken cancel) {
  std::optional<std::string> marker;
  for (;;) {
    auto page = co_await (iam.*apis.list_inline)(name, marker, cancel);
    if (!page) {
      warnings.push_back(fmt::format(fmt::runtime(apis.list_inline_warning), name, page.error().short_description()));
      break;
    }
    for (const auto& policy_name : page->names) {
      // The listing gives names alone, so each inline document takes a request of its own.
      auto policy = co_await (iam.*apis.get_inline)(name, policy_name, cancel);
      if (!policy) {
        warnings.push_back(
            fmt::format(fmt::runtime(apis.read_inline_warning), policy_name, name, policy.error().short_description()));
        // An inline policy that cannot be read is left out of the list, and the names after it are
        // still tried.
        continue;
      }
      policies.push_back(
          {policy_name, "inline", apis.source, std::nullopt, decode_policy_document(policy->policy_document)});
    }
    // Both tests are needed: a truncated page without a marker would send an empty marker again,
    // which asks for the first page and would repeat it without end.
    if (!page->is_truncated || !page->marker) break;
    marker = page->marker;
  }

  // After several inline pages the marker still holds a position in that listing, which means
  // nothing to the attached one.
  marker.reset();
  for (;;) {
    auto page = co_await (iam.*apis.list_attached)(name, marker, cancel);
    if (!page) {
      warnings.push_back(fmt::format(fmt::runtime(apis.list_attached_warning), name, page.error().short_description()));
      break;
    }
    for (const auto& attached : page->policies) {
      std::string policy_name = attached.policy_name.value_or("unknown");
      if (!attached.policy_arn) {
        warnings.push_back(fmt::format(fmt::runtime(apis.missing_arn_warning), policy_name, name));
        // Without an ARN there is nothing to read the document by, but the entry is kept so that
        // the attachment still shows.
        policies.push_back({policy_name, "managed", apis.source, std::nullopt, std::nullopt});
        continue;
      }
      // Unlike an unreadable inline policy, a managed one stays in the list when its document is
      // absent, because its name and ARN are already known.
      auto document = co_await read_managed_policy(iam, *attached.policy_arn, warnings, cancel);
      policies.push_back({policy_name, "managed", apis.source, attached.policy_arn, std::move(document)});
    }
    if (!page->is_truncated || !page->marker) break;
    marker = page->marker;
  }
}

}  // namespace

// Splits off the resource part of the ARN and matches its prefix. The role and user kinds are
// returned with a name set, which load_identity_policy_context relies on when it dereferences the
// name; the other kind carries none.
CallerPrincipal parse_caller_arn(std::string_view arn) {
  auto unknown = CallerPrincipal{CallerPrincipal::Kind::other, "unknown", std::nullopt};
  std::size_t position = 0;
  // The resource follows the fifth colon. In "arn:aws:iam::123456789012:user/team/ana" the empty
  // region still counts as a field, and the rest is "user/team/ana". Fewer than five colons, as in
  // an empty ARN, gives "unknown".
  for (int colons = 0; colons < 5; ++colons) {
    auto colon = arn.find(':', position);
    if (colon == std::string_view::npos) return unknown;
    position = colon + 1;
  }
  std::string_view resource = arn.substr(position);
  if (resource.empty()) return unknown;
  if (resource.starts_with("assumed-role/")) {
    // The prefix is 13 characters long, so "assumed-role/Deploy/session1" leaves
    // "Deploy/session1". Cutting at the last slash drops the session name and leaves the role
    // "Deploy"; with no session part the principal is "unknown".
    auto rest = resource.substr(13);
    auto last = rest.rfind('/');
    if (last == std::string_view::npos) return unknown;
    auto role = last_segment(rest.substr(0, last));
    return {CallerPrincipal::Kind::role, "assumed_role", role};
  }
  if (resource.starts_with("role/")) return {CallerPrincipal::Kind::role, "role", last_segment(resource.substr(5))};
  if (resource.starts_with("user/")) return {CallerPrincipal::Kind::user, "user", last_segment(resource.substr(5))};
  if (resource.starts_with("federated-user/")) return {CallerPrincipal::Kind::other, "federated_user", std::nullopt};
  if (resource == "root") return {CallerPrincipal::Kind::other, "root", std::nullopt};
  return unknown;
}

std::string decode_policy_document(std::string_view text) {
  // With no percent sign there is nothing to decode, and the text is copied without the UTF-8
  // check below.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    // Only the percent sign is consumed here, because the next character may begin an escape
    // itself: "%%41" becomes "%A".
    if (i + 1 >= text.size() || support::hex_digit_value(text[i + 1]) < 0) {
      out.push_back('%');
      ++i;
      continue;
    }
    // The character after the percent sign is a hex digit at this point, so it cannot start an
    // escape and is copied along with it: "%4z" stays "%4z".
    if (i + 2 >= text.size() || support::hex_digit_value(text[i + 2]) < 0) {
      out.push_back('%');
      out.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    // "%7B" gives 7 * 16 + 11 = 123, the character "{". A plus sign is not an escape here and
    // stays a plus sign.
    out.push_back(
        static_cast<char>(support::hex_digit_value(text[i + 1]) * 16 + support::hex_digit_value(text[i + 2])));
    i += 3;
  }
  // Escapes can spell bytes that are not text: "%FF" decodes to a byte that UTF-8 does not use, so
  // the caller gets "%FF" back as it came.
  if (!records::json::is_valid_utf8(out)) return std::string(text);
  return out;
}

support::awaitable<void> load_role_policies(aws::IamClient iam, std::string role_name,
                                            std::vector<records::IdentityPolicy>& policies,
                                            std::vector<std::string>& warnings, support::CancellationToken cancel) {
  co_await load_policies(kRoleApis, std::move(iam), std::move(role_name), policies, warnings, std::move(cancel));
}

support::awaitable<void> load_user_policies(aws::IamClient iam, std::string user_name,
                                            std::vector<records::IdentityPolicy>& policies,
                                            std::vector<std::string>& warnings, support::CancellationToken cancel) {
  co_await load_policies(kUserApis, std::move(iam), std::move(user_name), policies, warnings, std::move(cancel));
}

// Takes two requests, since IAM keeps the document with a policy version: the first finds the
// default version id, the second reads that version.
support::awaitable<std::optional<std::string>> read_managed_policy(aws::IamClient iam, std::string policy_arn,
                                                                   std::vector<std::string>& warnings,
                                                                   support::CancellationToken cancel) {
  auto policy = co_await iam.get_policy(policy_arn, cancel);
  if (!policy) {
    warnings.push_back(fmt::format("Unable to read managed policy metadata for {}: {}", policy_arn,
                                   policy.error().short_description()));
    co_return std::nullopt;
  }
  // The result has two layers: the request may succeed and still bring no policy, so the outer
  // value is tested before the inner one.
  if (!*policy || !(*policy)->default_version_id) {
    warnings.push_back(fmt::format("Managed policy {} did not return a default version id.", policy_arn));
    co_return std::nullopt;
  }
  auto version = co_await iam.get_policy_version(policy_arn, *(*policy)->default_version_id, cancel);
  if (!version) {
    warnings.push_back(fmt::format("Unable to read managed policy version for {}: {}", policy_arn,
                                   version.error().short_description()));
    co_return std::nullopt;
  }
  // A version that arrives without a document ends in an absent result with no warning, unlike the
  // cases above.
  if (!*version || !(*version)->document) co_return std::nullopt;
  co_return decode_policy_document(*(*version)->document);
}

support::awaitable<std::expected<records::IdentityPolicyContext, records::AppError>> load_identity_policy_context(
    SdkConfigPtr sdk_config, records::AwsConfig aws_config, support::CancellationToken cancel) {
  auto settings = records::AwsConnectionSettings::from_config(aws_config);
  auto sts = build_sts_client(*sdk_config, settings);
  auto iam = build_iam_client(*sdk_config, settings);
  auto identity = co_await sts.get_caller_identity(cancel);
  if (!identity) co_return std::unexpected(map_get_caller_identity_error(settings.region, identity.error()));

  records::IdentityPolicyContext context;
  context.account_id = identity->account.value_or("");
  // A missing ARN becomes an empty string, which parses as "unknown" and ends in the warning
  // branch below, not in an error.
  context.identity_arn = identity->arn.value_or("");
  auto principal = parse_caller_arn(context.identity_arn);
  context.principal_type = principal.principal_type;
  context.principal_name = principal.principal_name;
  switch (principal.kind) {
    case CallerPrincipal::Kind::role:
      co_await load_role_policies(iam, *principal.principal_name, context.policies, context.warnings, cancel);
      break;
    case CallerPrincipal::Kind::user:
      co_await load_user_policies(iam, *principal.principal_name, context.policies, context.warnings, cancel);
      break;
    case CallerPrincipal::Kind::other:
      context.warnings.push_back(fmt::format("Identity principal type '{}' does not map to IAM role/user policy APIs.",
                                             principal.principal_type));
      break;
  }
  // Orders by type, then source, then name, so "inline" entries come before "managed" ones.
  // Entries equal in all three keep the order in which IAM listed them.
  std::stable_sort(context.policies.begin(), context.policies.end(), [](const auto& a, const auto& b) {
    return std::tie(a.policy_type, a.source, a.name) < std::tie(b.policy_type, b.source, b.name);
  });
  co_return context;
}

support::awaitable<std::optional<std::string>> fetch_account_alias(aws::IamClient iam,
                                                                   support::CancellationToken cancel) {
  // Sends one request with no marker, so the alias is looked for on the first page.
  auto aliases = co_await iam.list_account_aliases(std::nullopt, std::move(cancel));
  if (!aliases) {
    support::log::warn(kLogTarget, "Failed to fetch AWS account alias: {}", aliases.error().short_description());
    co_return std::nullopt;
  }
  for (const auto& alias : aliases->names) {
    auto trimmed = support::trim_white_space(alias);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  co_return std::nullopt;
}

support::awaitable<std::expected<records::CallerIdentity, records::AppError>> load_caller_identity(
    SdkConfigPtr sdk_config, records::AwsConfig aws_config) {
  auto settings = records::AwsConnectionSettings::from_config(aws_config);
  auto sts = build_sts_client(*sdk_config, settings);
  auto iam = build_iam_client(*sdk_config, settings);
  // A check that a person waits for: the identity and the alias together end within the limit.
  const CheckDeadline deadline(co_await boost::asio::this_coro::executor);
  auto identity = co_await sts.get_caller_identity(deadline.token());
  // The failure is tested first, so an identity that arrives just as the deadline passes is still
  // used; a failure after the deadline is reported as no answer, whatever error the cancelled
  // request gave.
  if (!identity && deadline.passed())
    co_return std::unexpected(no_answer_error("sts:GetCallerIdentity", settings.region));
  if (!identity) co_return std::unexpected(map_get_caller_identity_error(settings.region, identity.error()));
  records::CallerIdentity caller;
  caller.account_id = identity->account.value_or("");
  caller.arn = identity->arn.value_or("");
  caller.user_id = identity->user_id.value_or("");
  // An alias not read in time is none, as an alias IAM refuses.
  caller.account_name = co_await fetch_account_alias(std::move(iam), deadline.token());
  co_return caller;
}

support::awaitable<std::expected<records::IdentityPolicyContext, records::AppError>>
load_identity_policy_context_with_timeout(SdkConfigPtr sdk_config, records::AwsConfig aws_config,
                                          std::chrono::steady_clock::duration limit) {
  // The deadline cancels every request the operation has under way or would still send; only the
  // deadline cancels this token, so a cancelled token after the operation means it timed out.
  support::CancellationToken cancel;
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, limit);
  deadline.async_wait([cancel](const boost::system::error_code& error) {
    // Cancelling the timer also runs this handler, with an error set; without the test, finishing
    // in time would cancel the token too.
    if (!error) cancel.cancel();
  });
  auto context = co_await load_identity_policy_context(std::move(sdk_config), std::move(aws_config), cancel);
  deadline.cancel();
  // The token is asked, not the result: cancelled IAM reads turn into warnings, so a run cut short
  // can still return a context that looks complete.
  if (cancel.is_cancelled()) {
    co_return std::unexpected(records::AppError::configuration("Timed out loading identity policy context."));
  }
  co_return context;
}

}  // namespace ombrel::sqs_service
