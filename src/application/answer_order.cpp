/*
 * Delivers commands' answers and events, holding back those of a command that must follow earlier
 * ones. Each command gets a responder tagged with its arrival number, and one that follows also
 * gets such an event sink; both report to one shared order. An entry in held_ means the command
 * still waits, and what it says is appended there until an earlier answer lets drain release it.
 * One mutex covers this state and the deliveries, while the answered callbacks run after it is
 * released.
 */
#include "application/answer_order.hpp"

#include <atomic>

namespace ombrel::application {

// The command's responder: hands its one answer over through the order.
class AnswerOrder::OrderedResponder final : public support::Responder {
 public:
  OrderedResponder(std::shared_ptr<AnswerOrder> order, std::uint64_t arrival,
                   std::shared_ptr<support::Responder> responder)
      : order_(std::move(order)), arrival_(arrival), responder_(std::move(responder)) {}

  ~OrderedResponder() override {
    // Never answered: later commands must not wait for it.
    if (!answered_.exchange(true)) order_->answer(arrival_, {});
  }

  void resolve(std::string json_text) override {
    // The first of resolve, reject and the destructor to flip the flag answers; the others do
    // nothing. The closure keeps the inner responder, not this object, so a held answer can
    // outlive it.
    if (answered_.exchange(true)) return;
    order_->answer(
        arrival_, [responder = responder_, text = std::move(json_text)]() mutable { responder->resolve(std::move(text)); });
  }

  void reject(nlohmann::json error) override {
    if (answered_.exchange(true)) return;
    order_->answer(
        arrival_, [responder = responder_, error = std::move(error)]() mutable { responder->reject(std::move(error)); });
  }

 private:
  std::shared_ptr<AnswerOrder> order_;
  std::uint64_t arrival_;
  std::shared_ptr<support::Responder> responder_;
  std::atomic<bool> answered_{false};
};

// The events of a command that follows the earlier ones.
class AnswerOrder::OrderedEvents final : public support::EventSink {
 public:
  OrderedEvents(std::shared_ptr<AnswerOrder> order, std::uint64_t arrival)
      : order_(std::move(order)), arrival_(arrival) {}

  // An event held back counts as delivered: it leaves, in its place, once the earlier answers have.
  bool emit(std::string_view event, std::string payload_json) override {
    std::vector<std::function<void()>> after;
    bool delivered = true;
    {
      // The direct emit also stays under the lock, so an event cannot overtake held items that
      // another thread is letting out.
      std::lock_guard lock(order_->mutex_);
      if (order_->held_.contains(arrival_)) {
        order_->held_[arrival_].push_back(Event{std::string(event), std::move(payload_json)});
        order_->drain(after);
      } else {
        delivered = order_->events_->emit(event, std::move(payload_json));
      }
    }
    for (auto& callback : after) callback();
    return delivered;
  }

 private:
  std::shared_ptr<AnswerOrder> order_;
  std::uint64_t arrival_;
};

AnswerOrder::Entered AnswerOrder::enter(std::uint64_t arrival, bool follows_earlier,
                                        std::shared_ptr<support::Responder> responder,
                                        std::function<void()> answered) {
  {
    std::lock_guard lock(mutex_);
    unanswered_.insert(arrival);
    if (answered) on_answered_[arrival] = std::move(answered);
    // The empty entry itself marks the command as waiting.
    if (follows_earlier && waits(arrival)) held_[arrival];
  }
  Entered entered;
  entered.responder = std::make_shared<OrderedResponder>(shared_from_this(), arrival, std::move(responder));
  entered.events = follows_earlier ? std::shared_ptr<support::EventSink>(
                                         std::make_shared<OrderedEvents>(shared_from_this(), arrival))
                                   : events_;
  return entered;
}

bool AnswerOrder::waits(std::uint64_t arrival) const {
  // The set is sorted, so its smallest number decides: with 3 and 5 unanswered, 5 waits and 3 does
  // not.
  return !unanswered_.empty() && *unanswered_.begin() < arrival;
}

void AnswerOrder::answer(std::uint64_t arrival, std::function<void()> hand_over) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mutex_);
    if (held_.contains(arrival)) {
      held_[arrival].push_back(Answer{std::move(hand_over)});
    } else {
      // Handed over before the number is erased, so nothing held for a later command leaves first.
      // An empty function, from a dropped responder, still counts as answered.
      if (hand_over) hand_over();
      unanswered_.erase(arrival);
      if (auto it = on_answered_.find(arrival); it != on_answered_.end()) {
        after.push_back(std::move(it->second));
        on_answered_.erase(it);
      }
    }
    drain(after);
  }
  for (auto& callback : after) callback();
}

void AnswerOrder::drain(std::vector<std::function<void()>>& after) {
  // In the order of arrival: letting one command's answer out may let the next one's out.
  for (auto it = held_.begin(); it != held_.end() && !waits(it->first);) {
    const std::uint64_t arrival = it->first;
    for (Item& item : it->second) {
      if (auto* event = std::get_if<Event>(&item)) {
        events_->emit(event->name, std::move(event->payload));
        continue;
      }
      auto& answer = std::get<Answer>(item);
      if (answer.hand_over) answer.hand_over();
      unanswered_.erase(arrival);
      if (auto found = on_answered_.find(arrival); found != on_answered_.end()) {
        after.push_back(std::move(found->second));
        on_answered_.erase(found);
      }
    }
    // Without its entry, the command's later events and answer go straight out.
    it = held_.erase(it);
  }
}

}  // namespace ombrel::application
