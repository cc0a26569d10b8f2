#pragma once
// The checks every staged action passes before it is written, and the record that is written.
// None of them writes anything; a refusal is AppError::Configuration with a fixed text (the
// started-action refusal names the message and what to do instead), a failed read is the store's
// AppError::Database.
#include "database/database.hpp"
#include "records/app_error.hpp"
#include "records/staged.hpp"
#include "support/async.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ombrel::commands {

using Checked = std::expected<void, records::AppError>;

// The rules on the request alone: a send needs its destination; an edit-and-send needs an edited
// body that is one JSON text within SQS's body rule, and at most 10 edited attributes.
Checked validate_staged_action(const records::UpsertStagedActionRequest& request);

// SQS's rule on a message body: 1 byte to 1 MiB of UTF-8, and only the characters SQS accepts.
Checked validate_sqs_body(std::string_view body);

// The request against the local cache: the source queue as staged, the destination queue (when
// named) with the same type and region, the cached message, and a plain send's cached body.
support::awaitable<Checked> revalidate_staged_action(database::Database& database,
                                                     const records::UpsertStagedActionRequest& request);

// Refuses a message whose staged action already started executing, with what to do instead.
support::awaitable<Checked> ensure_action_not_started(database::Database& database, const std::string& queue_id,
                                                      const std::string& message_id);

// The new pending action: fresh id, and a fresh operation id that is also its deduplication id.
// The store sets created_at and updated_at.
records::StagedAction build_staged_action(records::UpsertStagedActionRequest request);

}  // namespace ombrel::commands
