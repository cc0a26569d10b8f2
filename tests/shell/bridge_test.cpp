// The bridge's handling of the page's messages, without a window.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::shell {
namespace {

using nlohmann::json;

// One reply as the page would receive it: the envelope text.
class RecordingResponder final : public support::Responder {
 public:
  // Holds a reference to the caller's vector, which must outlive the responder.
  explicit RecordingResponder(std::vector<std::string>& replies) : replies_(replies) {}
  // The text is already JSON and goes into the envelope as it stands: "false" becomes
  // {"ok":false}. An error arrives as a JSON value instead.
  void resolve(std::string json_text) override { replies_.push_back(ok_envelope(json_text)); }
  void reject(json error) override { replies_.push_back(err_envelope(error)); }

 private:
  std::vector<std::string>& replies_;
};

// Stands in for the real window by recording calls: show() counts, and visible() is derived from
// that count. Tests flip local to play a page from another origin.
class StillWindow final : public WindowControl {
 public:
  bool page_is_local() const override { return local; }
  void show() override { ++shown; }
  void focus() override {}
  bool visible() const override { return shown > 0; }
  // Answers before returning, as if the user had declined, so the reply is already recorded when
  // the bridge's handle() comes back.
  void ask(const MessageDialogRequest& request, std::shared_ptr<support::Responder> responder) override {
    asked.push_back(request);
    responder->resolve("false");
  }
  void restart() override {}

  bool local = true;
  int shown = 0;
  std::vector<MessageDialogRequest> asked;
};

// Members are initialised in the order they are declared, so context_ and window_ must stay above
// bridge_, which is constructed from both. The bridge keeps looking at window_ afterwards: a
// change to window_.local takes effect on the next message.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : context_(*build_app_context(AssetTable{}, AssetTable{})), bridge_(context_, window_, "/nonexistent") {}

  // Sends one message text; returns the envelope the page received.
  std::string send(std::string_view text) {
    replies_.clear();
    // The second argument is a factory the bridge calls to get a responder; its string parameter
    // is not needed here.
    bridge_.handle(text, [&](const std::string&) { return std::make_shared<RecordingResponder>(replies_); });
    // Exactly one reply must have arrived by the time handle() returns. The message is cut to 200
    // characters in the failure text because some tests send 200,000 brackets.
    EXPECT_EQ(replies_.size(), 1u) << text.substr(0, 200);
    // EXPECT_EQ does not stop the test, and front() on an empty vector is undefined, hence the
    // check.
    return replies_.empty() ? std::string() : replies_.front();
  }

  AppContext context_;
  StillWindow window_;
  Bridge bridge_;
  std::vector<std::string> replies_;
};

// Builds depth arrays inside one another, the innermost empty: a depth of 2 gives "[[]]" between
// prefix and suffix.
std::string nested(std::string_view prefix, int depth, std::string_view suffix) {
  return std::string(prefix) + std::string(depth, '[') + std::string(depth, ']') + std::string(suffix);
}

// 128 levels are accepted. The prefix is 34 characters long, so the refused bracket stands at
// column 34 + 128 = 162. The answer is the same for each depth, since parsing stops at the first
// bracket too many and never reaches the rest.
TEST_F(BridgeTest, DeeplyNestedMessagesAreRefusedWithTheirPosition) {
  const std::string prefix = R"({"cmd":"get_log_directory","args":)";
  // The object is the first level, so the 128th bracket is the first one past the limit.
  const std::string refusal = R"({"err":"Invalid command message: recursion limit exceeded at line 1 column )" +
                              std::to_string(prefix.size() + 128) + "\"}";
  for (int depth : {128, 5'000, 100'000}) {
    EXPECT_EQ(send(nested(prefix, depth, "}")), refusal) << depth;
  }
  // Without the enclosing object the brackets alone count, so the 129th is the first past the
  // limit.
  EXPECT_EQ(send(nested("", 129, "")),
            R"({"err":"Invalid command message: recursion limit exceeded at line 1 column 129"})");
}

TEST_F(BridgeTest, ArgumentsReachTheHandlerWhole) {
  json received;
  bridge_.set_handler([&](support::Invocation invocation) {
    // std::get throws if the invocation carries its arguments in another form than parsed JSON.
    received = std::get<json>(std::move(invocation.arguments));
    invocation.responder->resolve("null");
  });
  // The object and 127 arrays make exactly the 128 levels allowed.
  const std::string deepest_allowed = nested(R"({"cmd":"get_log_directory","args":)", 127, "}");
  EXPECT_EQ(send(deepest_allowed), R"({"ok":null})");
  int depth = 0;
  // Steps into the first element until it meets an empty array, so it counts the arrays that
  // contain another one: 127 - 1 = 126.
  for (const json* at = &received; at->is_array() && !at->empty(); at = &(*at)[0]) ++depth;
  EXPECT_EQ(depth, 126);  // the innermost array is empty
  EXPECT_EQ(send(R"({"cmd":"get_log_directory","args":{"a":[1,"x"]}})"), R"({"ok":null})");
  // The inner {1, "x"} becomes an array because its first element is not a string; the outer pair
  // has a string first and becomes an object member.
  EXPECT_EQ(received, (json{{"a", {1, "x"}}}));
  EXPECT_EQ(send(R"({"cmd":"get_log_directory"})"), R"({"ok":null})");
  // Left-out arguments reach the handler as an empty object, not as null.
  EXPECT_EQ(received, json::object());
}

TEST_F(BridgeTest, AnswersMalformedUnknownAndUngrantedCommands) {
  // The backslashes are part of the expected text: replies are compared as serialised JSON, where
  // quotes inside a string are escaped.
  const std::string shape = R"(Invalid command message: expected {\"cmd\": name, \"args\": object})";
  // The cases move through the stages of a message: parsing, shape, command name, permission, then
  // arguments. A "rid" of "1" is refused as the wrong type, while 7 has the right type but names
  // nothing that is held.
  const struct {
    std::string_view message;
    std::string reply;
  } cases[] = {
      {"null", R"({"err":")" + shape + "\"}"},
      {R"({"cmd":5})", R"({"err":")" + shape + "\"}"},
      {R"(["cmd"])", R"({"err":")" + shape + "\"}"},
      {R"({"cmd":)", R"({"err":"Invalid command message: invalid JSON"})"},
      {R"({"cmd":"no_such_command"})", R"({"err":"Command no_such_command not found"})"},
      {R"({"cmd":"plugin:window|close"})", R"({"err":"Command plugin:window|close not allowed by ACL"})"},
      {R"({"cmd":"plugin:app|version"})", R"({"ok":"1.2.3"})"},
      {R"({"cmd":"plugin:updater|check"})",
       R"({"err":"Updates are not available: the update service cannot be reached from this build"})"},
      {R"({"cmd":"plugin:updater|download_and_install","args":{"rid":"1"}})",
       R"({"err":"invalid args `rid` for command `plugin:updater|download_and_install`"})"},
      {R"({"cmd":"plugin:updater|download_and_install","args":{"rid":7}})",
       R"({"err":"No update is held under handle 7"})"},
      {R"({"cmd":"plugin:resources|close","args":{"rid":7}})", R"({"err":"No resource is held under id 7"})"},
      {R"({"cmd":"plugin:event|listen","args":{}})",
       R"({"err":"invalid args `event` for command `plugin:event|listen`"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.message), c.reply) << c.message;
}

TEST_F(BridgeTest, AnotherPageIsRefusedEveryShellOperation) {
  window_.local = false;
  EXPECT_EQ(send(R"({"cmd":"plugin:window|show"})"), R"({"err":"Command plugin:window|show not allowed by ACL"})");
  // The refusal alone would not prove that the operation was skipped; the count does.
  EXPECT_EQ(window_.shown, 0);
}

// The first listener gets id 1, and unlisten needs that id together with the event's name.
// forget_listeners() drops a listener without being given its id.
TEST_F(BridgeTest, ListenersComeAndGo) {
  EXPECT_FALSE(bridge_.listens("close-requested"));
  const std::string id = send(R"({"cmd":"plugin:event|listen","args":{"event":"close-requested"}})");
  EXPECT_EQ(id, R"({"ok":1})");
  EXPECT_TRUE(bridge_.listens("close-requested"));
  EXPECT_EQ(send(R"({"cmd":"plugin:event|unlisten","args":{"event":"close-requested","eventId":1}})"),
            R"({"ok":null})");
  EXPECT_FALSE(bridge_.listens("close-requested"));
  send(R"({"cmd":"plugin:event|listen","args":{"event":"menu-command"}})");
  bridge_.forget_listeners();
  EXPECT_FALSE(bridge_.listens("menu-command"));
}

TEST_F(BridgeTest, TheQuestionBoxGetsItsTextsAndDefaults) {
  // The false in the reply is the answer StillWindow gives. The title and cancel label are left
  // out of the message, so the values checked below are defaults.
  EXPECT_EQ(send(R"({"cmd":"plugin:dialog|message","args":{"message":"Purge?","kind":"warning","okLabel":"Purge"}})"),
            R"({"ok":false})");
  ASSERT_EQ(window_.asked.size(), 1u);
  EXPECT_EQ(window_.asked[0].kind, "warning");
  EXPECT_EQ(window_.asked[0].title, "Ombrel");
  EXPECT_EQ(window_.asked[0].message, "Purge?");
  EXPECT_EQ(window_.asked[0].ok_label, "Purge");
  EXPECT_EQ(window_.asked[0].cancel_label, "Cancel");
}

TEST(StartupFallback, ShowsAHiddenWindowOnceAndLeavesAShownOneAlone) {
  StillWindow window;
  show_if_still_hidden(window);
  EXPECT_EQ(window.shown, 1);
  show_if_still_hidden(window);  // already shown, by the page or by the first call
  EXPECT_EQ(window.shown, 1);
}

}  // namespace
}  // namespace ombrel::shell
