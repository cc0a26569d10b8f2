// The page's copy of the records (ui/src/bridge/records.ts, written by hand) against the records
// here: every interface there names a record, both declare the same keys, and the page's type of
// each field takes what crosses the boundary. For a record the page reads, a key the writer leaves
// out when none is optional on the page and a null the writer writes is nullable there; for a record
// the page sends, a key it may leave out is one the reader does not require and a null it may send
// is one the reader takes. The page may be more lenient than that (a key it never misses declared
// optional, a null it never gets declared nullable).
#include "records/app_error.hpp"
#include "records/browsing.hpp"
#include "records/connection.hpp"
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/messages.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"
#include "testing/paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ombrel::records;
namespace codec = ombrel::records::codec;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// The page's side: the interfaces of records.ts.

struct PageField {
  bool optional = false;  // `key?:`
  bool nullable = false;  // `| null` in its type
};

struct PageInterface {
  std::map<std::string, PageField> fields;
  bool open = false;  // has an index signature: more keys may come
};

// The text without its // and /* */ comments (records.ts has no comment markers inside strings).
std::string without_comments(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 2) == "//") {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (text.substr(i, 2) == "/*") {
      i = text.find("*/", i);
      if (i == std::string_view::npos) break;
      i += 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Splits `text` at each `separator` outside brackets, braces, parentheses and angle brackets.
std::vector<std::string> split_top_level(std::string_view text, char separator) {
  std::vector<std::string> parts;
  int depth = 0;
  std::string part;
  for (char c : text) {
    if (c == '{' || c == '[' || c == '(' || c == '<') ++depth;
    if (c == '}' || c == ']' || c == ')' || c == '>') --depth;
    if (c == separator && depth == 0) {
      parts.push_back(trimmed(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!trimmed(part).empty()) parts.push_back(trimmed(part));
  return parts;
}

std::map<std::string, PageInterface> page_interfaces(std::string_view source) {
  const std::string text = without_comments(source);
  std::map<std::string, PageInterface> interfaces;
  const std::string opening = "export interface ";
  for (auto at = text.find(opening); at != std::string::npos; at = text.find(opening, at)) {
    at += opening.size();
    const auto brace = text.find('{', at);
    const std::string name = trimmed(std::string_view(text).substr(at, brace - at));
    int depth = 1;
    std::size_t end = brace + 1;
    for (; end < text.size() && depth > 0; ++end) {
      if (text[end] == '{') ++depth;
      if (text[end] == '}') --depth;
    }
    PageInterface& interface = interfaces[name];
    for (const std::string& member : split_top_level(std::string_view(text).substr(brace + 1, end - brace - 2), ';')) {
      if (member.starts_with('[')) {
        interface.open = true;
        continue;
      }
      const auto colon = member.find(':');
      std::string key = trimmed(std::string_view(member).substr(0, colon));
      PageField field;
      if (key.ends_with('?')) {
        field.optional = true;
        key.pop_back();
      }
      for (const std::string& alternative : split_top_level(std::string_view(member).substr(colon + 1), '|')) {
        if (alternative == "null") field.nullable = true;
      }
      interface.fields[key] = field;
    }
    at = end;
  }
  return interfaces;
}

// ---------------------------------------------------------------------------------------------
// The records' side, and the comparison.

struct RecordField {
  std::string key;
  bool required = false;           // the reader refuses the record without it
  bool omitted_when_none = false;  // the writer leaves it out when none
  bool optional = false;           // a std::optional: read from null, written as null
};

template <class R>
std::vector<RecordField> record_fields() {
  std::vector<RecordField> fields;
  codec::for_each_field<R>([&](auto, const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::value_type;
    fields.push_back(RecordField{std::string(f.key), f.presence == codec::Presence::Required, f.omit_when_none,
                                 codec::is_optional_v<T>});
  });
  return fields;
}

enum class Direction {
  Read,  // the page only reads it: a command's result, an event's payload
  Sent,  // the page sends it as a command's argument
};

// What differs between the page's interface and the record, one line each.
std::vector<std::string> differences(const std::string& name, const PageInterface& page,
                                     const std::vector<RecordField>& record, Direction direction) {
  std::vector<std::string> out;
  std::set<std::string> declared;
  for (const RecordField& field : record) {
    declared.insert(field.key);
    const std::string where = name + "." + field.key + ": ";
    const auto it = page.fields.find(field.key);
    if (it == page.fields.end()) {
      if (!page.open) out.push_back(where + "a field of the record that the page does not declare");
      continue;
    }
    const PageField& mirror = it->second;
    if (direction == Direction::Read) {
      if (field.omitted_when_none && !mirror.optional) {
        out.push_back(where + "left out when none, but not optional on the page");
      }
      if (field.optional && !field.omitted_when_none && !mirror.nullable) {
        out.push_back(where + "written as null when none, but not nullable on the page");
      }
    } else {
      if (field.required && mirror.optional) out.push_back(where + "required by the reader, but optional on the page");
      if (!field.optional && mirror.nullable)
        out.push_back(where + "null is refused by the reader, but nullable on the page");
    }
  }
  for (const auto& [key, mirror] : page.fields) {
    if (!declared.contains(key)) out.push_back(name + "." + key + ": declared on the page, not a field of the record");
  }
  return out;
}

// One record an interface mirrors, and which way it crosses.
struct Pairing {
  std::vector<RecordField> fields;
  Direction direction;
};

template <class R>
std::vector<Pairing> read() {
  return {{record_fields<R>(), Direction::Read}};
}

template <class R>
std::vector<Pairing> sent() {
  return {{record_fields<R>(), Direction::Sent}};
}

TEST(PageRecords, EveryInterfaceOfThePageAgreesWithItsRecord) {
  const std::string source = ombrel::testing::read_file(ombrel::testing::source_dir() / "ui/src/bridge/records.ts");
  ASSERT_FALSE(source.empty());
  const auto interfaces = page_interfaces(source);

  // Each interface of records.ts, by name, with the record it mirrors.
  const std::map<std::string, std::vector<Pairing>> records{
      {"CredentialPreferences", read<CredentialPreferences>()},
      {"SessionOnlyConnection", read<SessionOnlyConnection>()},
      {"HeldMessagesStayHidden", read<HeldMessagesStayHidden>()},
      {"SecretLeftInKeyring", read<SecretLeftInKeyring>()},
      {"CallerIdentity", read<CallerIdentity>()},
      {"AwsProfile", read<AwsProfile>()},
      {"PolicyAcceptanceStatus", read<PolicyAcceptanceStatus>()},
      {"QueueRecord", read<QueueRecord>()},
      {"ReleaseConfirmation", read<ReleaseConfirmation>()},
      {"HeldMessageStatus", read<HeldMessageStatus>()},
      {"ReleaseProgress", read<ReleaseProgress>()},
      {"ReleaseStatus", read<ReleaseStatus>()},
      {"LeaveProgress", read<LeaveProgress>()},
      {"StartupProgress", read<StartupProgress>()},
      // Read from "get_payload_retrieval_settings" and sent back to "set_payload_retrieval_settings".
      {"PayloadRetrievalSettings",
       {read<PayloadRetrievalSettings>().front(), sent<SetPayloadRetrievalSettingsRequest>().front()}},
      {"IdentityPolicy", read<IdentityPolicy>()},
      {"IdentityPolicyContext", read<IdentityPolicyContext>()},
      {"FetchMessagesResponse", read<FetchMessagesResponse>()},
      {"CacheStats", read<CacheStats>()},
      {"MessageMoveTask", read<MessageMoveTask>()},
      {"MessageFacetFilter", sent<MessageFacetFilter>()},
      {"QueryCachedMessagesRequest", sent<QueryCachedMessagesRequest>()},
      {"MessageSummary", read<MessageSummary>()},
      {"QueryCachedMessagesResponse", read<QueryCachedMessagesResponse>()},
      {"FacetValue", read<FacetValue>()},
      {"FacetGroup", read<FacetGroup>()},
      {"MessageFacetsResponse", read<MessageFacetsResponse>()},
      {"SqsMessageAttribute", sent<SqsMessageAttribute>()},
      {"CachedMessage", read<CachedMessage>()},
      {"QueueUiState", read<QueueUiState>()},
      {"SaveQueueUiStateRequest", sent<SaveQueueUiStateRequest>()},
      {"StagedAction", read<StagedAction>()},
      {"UpsertStagedActionRequest", sent<UpsertStagedActionRequest>()},
      {"PublishSummary", read<PublishSummary>()},
      {"LiveMessageStatus", read<LiveMessageStatus>()},
      {"QueueSummaryUpdateEvent", read<QueueSummaryUpdateEvent>()},
      {"PublishProgress", read<PublishProgress>()},
      {"LiveTailUpdateEvent", read<LiveTailUpdateEvent>()},
      {"LiveTailStoppedEvent", read<LiveTailStoppedEvent>()},
  };

  for (const auto& [name, page] : interfaces) {
    if (name == "AwsCallErrorRecord") continue;  // written by AppError, compared below
    const auto it = records.find(name);
    if (it == records.end()) {
      ADD_FAILURE() << name << ": an interface of records.ts that names no record here";
      continue;
    }
    for (const Pairing& pairing : it->second) {
      for (const std::string& difference : differences(name, page, pairing.fields, pairing.direction)) {
        ADD_FAILURE() << difference;
      }
    }
  }
  for (const auto& [name, pairings] : records) {
    EXPECT_TRUE(interfaces.contains(name)) << name << ": no longer an interface of records.ts";
  }
}

// The AwsCall variant of AppError, as written, against AwsCallErrorRecord: every key, null for a
// code and KMS action that are none.
TEST(PageRecords, TheAwsCallErrorAgreesWithThePage) {
  const std::string source = ombrel::testing::read_file(ombrel::testing::source_dir() / "ui/src/bridge/records.ts");
  const auto interfaces = page_interfaces(source);
  ASSERT_TRUE(interfaces.contains("AwsCallErrorRecord"));
  const PageInterface& page = interfaces.at("AwsCallErrorRecord");

  AppError::AwsCall call;
  call.operation = "sqs:ListQueues";
  const json written = json::parse(AppError(call).to_json()).at("AwsCall");
  std::set<std::string> keys;
  for (const auto& [key, value] : written.items()) {
    keys.insert(key);
    ASSERT_TRUE(page.fields.contains(key)) << key;
    EXPECT_EQ(page.fields.at(key).nullable, value.is_null()) << key;
    EXPECT_FALSE(page.fields.at(key).optional) << key;
  }
  for (const auto& [key, field] : page.fields) EXPECT_TRUE(keys.contains(key)) << key;
}

}  // namespace
