#pragma once
// Steps of the staging, publishing, release and settings journeys: the workspace's viewer modes,
// the message rows' menu, the publish dialog, and the program's exit as a user's quit ends it (the
// program runs under a small wrapper that writes its exit status into a file).
#include <string>

#include <nlohmann/json.hpp>

#include "journey.hpp"

namespace ombrel::e2e {

class StagingJourney : public Journey {
 protected:
  void SetUp() override;

  // Brings the element to the middle of its scrolled area, then clicks it: a control low on a page
  // with a sticky bar at its foot is otherwise scrolled in just under that bar.
  void press(const Locator& locator);
  // An element's text as drawn.
  std::string shown_text(const Locator& locator) { return page().text_of(page().find(locator)); }

  // The staged actions' number on the "Staged" viewer mode.
  std::string staged_badge();
  void wait_for_staged_badge(const std::string& wanted);
  // Switches the workspace to a viewer mode ("Inspect" or "Staged").
  void choose_mode(const std::string& mode);
  // Opens row `row` (1 for the first)'s menu through its "More actions" button and chooses `item`.
  void choose_row_action(int row, const std::string& item);
  // The publish dialog from the Staged workspace's toolbar, its confirmation, and the results view.
  void publish_staged_actions(int count);

  // Stops the program and leaves behind, in its cache, a send of the only cached message of the
  // queue "orders" (at `source`) to "orders-archive" (at `destination`) that a run left under way
  // ("sending"), as a run that ended mid-send does; the action's id is "seeded-action". The next
  // start recovers it as a send of unknown outcome.
  void leave_a_send_under_way(const std::string& source, const std::string& destination);

  // The message body the cache holds for `message_id`.
  std::string cached_body(const std::string& message_id) const;
};

}  // namespace ombrel::e2e
