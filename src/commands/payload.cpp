// The commands of S3-held payloads: reading and saving the retrieval settings
// ("get_payload_retrieval_settings", "set_payload_retrieval_settings") and retrieving one cached
// message's payload by hand ("retrieve_message_payload").
#include "commands/handlers.hpp"
#include "external_payload_retrieval/retrieval.hpp"
#include "external_payload_retrieval/settings.hpp"
#include "records/fetch.hpp"
#include "records/messages.hpp"

namespace ombrel::commands {

// Each handler here awaits one call into external_payload_retrieval and turns its result into the
// Outcome: an error is moved out into failed, a value is answered as JSON, and a save that
// succeeds answers null because it has nothing to hand back. None of them keeps state between
// calls.
support::awaitable<Outcome> get_payload_retrieval_settings(Context context) {
  auto settings = co_await external_payload_retrieval::read_payload_settings(*context.state->database);
  if (!settings) co_return failed(std::move(settings).error());
  co_return records::to_json(*settings);
}

support::awaitable<Outcome> set_payload_retrieval_settings(Context context,
                                                           records::SetPayloadRetrievalSettingsRequest request) {
  // The request is a by-value parameter, so it lives in this coroutine's frame until the awaited
  // store has finished.
  auto stored = co_await external_payload_retrieval::store_payload_settings(*context.state->database, request);
  if (!stored) co_return failed(std::move(stored).error());
  co_return ok_null();
}

support::awaitable<Outcome> retrieve_message_payload(Context context, records::RetrieveMessagePayloadRequest request) {
  // The request is moved away here and must not be read afterwards.
  auto message = co_await external_payload_retrieval::retrieve_message_payload(
      context.state->database, context.state->connection, std::move(request));
  if (!message) co_return failed(std::move(message).error());
  co_return records::to_json(*message);
}

}  // namespace ombrel::commands
