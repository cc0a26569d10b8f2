#pragma once
// The main window's saved geometry (window-state.json), the policy acceptance (stored value and the
// status reported to the page), and each queue's view state.
#include "records/codec.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::records {

// The content of window-state.json; all six keys required. `window_state_to_file_text` writes the
// pretty file text, `from_json<PersistedWindowState>(text)` reads it (object or 6-element array).
struct PersistedWindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const PersistedWindowState&) const = default;
};

std::string window_state_to_file_text(const PersistedWindowState& state);

// The version of the policy documents this build presents.
inline constexpr std::string_view kCurrentPolicyVersion = "2026-08-28";

// The settings value "policy_acceptance": compact JSON text (`to_json`), read with
// `from_json<StoredPolicyAcceptance>(text)`.
struct StoredPolicyAcceptance {
  std::string version{};
  std::string accepted_at{};  // RFC 3339, UTC, offset written "+00:00"
  bool operator==(const StoredPolicyAcceptance&) const = default;
};

// An acceptance of the current version at `now`.
StoredPolicyAcceptance accept_current_policy(support::UtcTime now);

// The result of "record_policy_acceptance" and "get_policy_acceptance" (camelCase keys).
struct PolicyAcceptanceStatus {
  std::string current_version{kCurrentPolicyVersion};
  bool accepted = false;
  std::optional<std::string> accepted_at{};
  bool operator==(const PolicyAcceptanceStatus&) const = default;
};

// Accepted exactly when a stored acceptance of the current version exists.
PolicyAcceptanceStatus policy_acceptance_status(const std::optional<StoredPolicyAcceptance>& stored);

// One row of queue_ui_state: the result of "get_queue_ui_state".
struct QueueUiState {
  std::string queue_id{};
  std::string active_mode{};
  std::optional<std::string> search_term{};
  std::optional<std::string> attribute_filter{};
  std::optional<std::string> date_range_start{};
  std::optional<std::string> date_range_end{};
  std::optional<std::string> selected_message_id{};
  bool inspector_open = false;
  bool facet_filter_open = false;
  std::optional<double> inspector_width{};
  std::optional<double> facet_filter_width{};
  std::string updated_at{};
  bool operator==(const QueueUiState&) const = default;
};

// The argument "request" of "get_queue_ui_state".
struct GetQueueUiStateRequest {
  std::string queue_id{};
  bool operator==(const GetQueueUiStateRequest&) const = default;
};

// The argument "request" of "save_queue_ui_state": the first eleven keys of QueueUiState.
struct SaveQueueUiStateRequest {
  std::string queue_id{};
  std::string active_mode{};
  std::optional<std::string> search_term{};
  std::optional<std::string> attribute_filter{};
  std::optional<std::string> date_range_start{};
  std::optional<std::string> date_range_end{};
  std::optional<std::string> selected_message_id{};
  bool inspector_open = false;
  bool facet_filter_open = false;
  std::optional<double> inspector_width{};
  std::optional<double> facet_filter_width{};
  bool operator==(const SaveQueueUiStateRequest&) const = default;
};

}  // namespace ombrel::records

namespace ombrel::records::codec {

template <>
struct RecordTraits<PersistedWindowState> {
  using R = PersistedWindowState;
  static constexpr std::string_view expecting = "struct PersistedWindowState";
  static constexpr auto fields =
      std::tuple{field("x", &R::x),         field("y", &R::y),
                 field("width", &R::width), field("height", &R::height),
                 field("maximized", &R::maximized), field("fullscreen", &R::fullscreen)};
};

template <>
struct RecordTraits<StoredPolicyAcceptance> {
  using R = StoredPolicyAcceptance;
  static constexpr std::string_view expecting = "struct StoredPolicyAcceptance";
  static constexpr auto fields = std::tuple{field("version", &R::version), field("accepted_at", &R::accepted_at)};
};

template <>
struct RecordTraits<PolicyAcceptanceStatus> {
  using R = PolicyAcceptanceStatus;
  static constexpr std::string_view expecting = "struct PolicyAcceptanceStatus";
  static constexpr auto fields = std::tuple{field("currentVersion", &R::current_version),
                                            field("accepted", &R::accepted), field("acceptedAt", &R::accepted_at)};
};

template <>
struct RecordTraits<QueueUiState> {
  using R = QueueUiState;
  static constexpr std::string_view expecting = "struct QueueUiState";
  static constexpr auto fields = std::tuple{
      field("queue_id", &R::queue_id),
      field("active_mode", &R::active_mode),
      field("search_term", &R::search_term),
      field("attribute_filter", &R::attribute_filter),
      field("date_range_start", &R::date_range_start),
      field("date_range_end", &R::date_range_end),
      field("selected_message_id", &R::selected_message_id),
      field("inspector_open", &R::inspector_open),
      field("facet_filter_open", &R::facet_filter_open),
      field("inspector_width", &R::inspector_width),
      field("facet_filter_width", &R::facet_filter_width),
      field("updated_at", &R::updated_at),
  };
};

template <>
struct RecordTraits<GetQueueUiStateRequest> {
  static constexpr std::string_view expecting = "struct GetQueueUiStateRequest";
  static constexpr auto fields = std::tuple{field("queue_id", &GetQueueUiStateRequest::queue_id)};
};

template <>
struct RecordTraits<SaveQueueUiStateRequest> {
  using R = SaveQueueUiStateRequest;
  static constexpr std::string_view expecting = "struct SaveQueueUiStateRequest";
  static constexpr auto fields = std::tuple{
      field("queue_id", &R::queue_id),
      field("active_mode", &R::active_mode),
      field("search_term", &R::search_term),
      field("attribute_filter", &R::attribute_filter),
      field("date_range_start", &R::date_range_start),
      field("date_range_end", &R::date_range_end),
      field("selected_message_id", &R::selected_message_id),
      field("inspector_open", &R::inspector_open),
      field("facet_filter_open", &R::facet_filter_open),
      field("inspector_width", &R::inspector_width),
      field("facet_filter_width", &R::facet_filter_width),
  };
};

}  // namespace ombrel::records::codec
