#pragma once
// The order in which the commands' answers and events leave the core. The commands that take a
// place in a queue's order or in every queue's (see app_state::WorkRegistry::QueueTurn) are entered
// here as they arrive, and their answers pass through `AnswerOrder`. A command among every queue's
// (the release of everything held, a connection change, a purge) acts once the earlier commands
// have acted, but their answers may still be on their way: a fetch it stopped answers once its
// receives end, a clear once its own release has ended. What such a command says (its events, the
// stops of the tails it ends, its own answer) therefore leaves only after the answers of every
// command entered before it, so the page and ombrel-cmd's output never hear of a later command's
// work before an earlier command's answer. What it says meanwhile waits here, in the order said;
// the command itself goes on. The commands of one queue say what they say at once: they hold back
// no queue (a tail started during a fetch of its queue shows its messages as they come).
#include "support/command_bridge.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel::application {

class AnswerOrder : public std::enable_shared_from_this<AnswerOrder> {
 public:
  explicit AnswerOrder(std::shared_ptr<support::EventSink> events) : events_(std::move(events)) {}

  // What one entered command answers and emits through.
  struct Entered {
    std::shared_ptr<support::Responder> responder;
    std::shared_ptr<support::EventSink> events;
  };

  // Enters the command whose place is numbered `arrival` (the order of the places in the work
  // registry, which a command among every queue's also waits in for the earlier ones' answers):
  // its answer goes through the responder
  // given back, which hands it to `responder` and then calls `answered` (outside any lock of this
  // order). With `follows_earlier`, its answer and events leave only after the answers of every
  // command entered before it; otherwise the events given back are the sink given at construction.
  // A responder given back and dropped without an answer counts as answered.
  Entered enter(std::uint64_t arrival, bool follows_earlier, std::shared_ptr<support::Responder> responder,
                std::function<void()> answered);

 private:
  class OrderedResponder;
  class OrderedEvents;
  struct Event {
    std::string name;
    std::string payload;
  };
  // An answer to hand over: the handing over and what follows it.
  struct Answer {
    std::function<void()> hand_over;
  };
  using Item = std::variant<Event, Answer>;

  // Whether a command entered before this one has not answered yet.
  bool waits(std::uint64_t arrival) const;
  // Lets out what the commands that no longer wait hold, in the order of their arrival.
  void drain(std::vector<std::function<void()>>& after);
  // Hands the answer over, or holds it while the command waits; then lets out what may leave.
  void answer(std::uint64_t arrival, std::function<void()> hand_over);

  std::shared_ptr<support::EventSink> events_;
  std::mutex mutex_;
  // The entered commands that have not answered yet.
  std::set<std::uint64_t> unanswered_;
  // The commands that follow the earlier ones and still wait, with what they said meanwhile.
  std::map<std::uint64_t, std::deque<Item>> held_;
  // The answered callbacks of the commands whose answer left while the lock was held.
  std::map<std::uint64_t, std::function<void()>> on_answered_;
};

}  // namespace ombrel::application
