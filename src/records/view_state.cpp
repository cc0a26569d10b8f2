/*
 * Turns window state into file text, and creates and checks policy acceptances against the version
 * this build presents.
 */
#include "records/view_state.hpp"

namespace ombrel::records {

std::string window_state_to_file_text(const PersistedWindowState& state) {
  return codec::to_text(state, json::Layout::Pretty);
}

StoredPolicyAcceptance accept_current_policy(support::UtcTime now) {
  return {std::string(kCurrentPolicyVersion), support::format_rfc3339(now, support::UtcDesignator::Offset)};
}

PolicyAcceptanceStatus policy_acceptance_status(const std::optional<StoredPolicyAcceptance>& stored) {
  PolicyAcceptanceStatus status;
  // An acceptance of another version is treated like none: accepted stays false and accepted_at
  // stays empty.
  if (stored && stored->version == kCurrentPolicyVersion) {
    status.accepted = true;
    status.accepted_at = stored->accepted_at;
  }
  return status;
}

}  // namespace ombrel::records
