#pragma once
// A start of the shared state on a data folder, waited out to its end: the start's keyring clean-up
// runs on after it answers and keeps the state (and the folder's lock) until it ends; waiting for
// the connection change waits it out, so the state goes with its last pointer and a later start on
// the folder is not refused as a second program.
#include "app_state/app_state.hpp"

#include "testing/run.hpp"

#include <filesystem>

namespace ombrel::testing {

inline std::expected<app_state::AppStatePtr, records::AppError> start_state(support::Runtime& runtime,
                                                                           const std::filesystem::path& dir) {
  auto state = run_to_end(runtime, app_state::AppState::create(runtime.executor(), dir));
  if (state) run_to_end(runtime, (*state)->connection_change.lock()).unlock();
  return state;
}

}  // namespace ombrel::testing
