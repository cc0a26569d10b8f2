// Typed reads and writes of the app_settings key/value table.
#include "database/database.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace ombrel::database {

namespace {

// An optional sign, then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_integer_setting(std::string_view text) {
  // std::from_chars takes a leading minus but not a plus, so the plus is removed here: "+5" is
  // parsed as "5".
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // A minus is skipped for the digit check only when no plus came before it. "+-5" therefore
  // reaches the check as "-5" and is refused, though std::from_chars alone would read it.
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  // Refuses the empty text, a lone sign and leading blanks.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  // Parses `text`, not `digits`, so the minus counts and the lowest 64-bit value still fits. A
  // number out of range sets `ec`; trailing characters, as in "12a", leave `end` short of the
  // text's end.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One JSON array of strings, JSON whitespace allowed around it.
std::optional<std::vector<std::string>> parse_string_list_setting(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> values;
  values.reserve(parsed.size());
  for (auto& element : parsed) {
    // One element of another type refuses the whole list; "[]" passes and gives an empty list.
    if (!element.is_string()) return std::nullopt;
    values.push_back(element.get<std::string>());
  }
  return values;
}

// The conflict clause relies on `key` being unique in the table; `excluded.value` is the value the
// refused insert carried.
constexpr std::string_view upsert_setting_sql =
    "INSERT INTO app_settings (key, value, updated_at)\n"
    "VALUES (?, ?, CURRENT_TIMESTAMP)\n"
    "ON CONFLICT(key) DO UPDATE SET\n"
    "value = excluded.value,\n"
    "updated_at = CURRENT_TIMESTAMP";

// Every settings write: the key's row takes the text, inserted or replaced, with the current time.
DbResult<void> upsert_setting(Connection& c, const std::string& key, const std::string& text) {
  OMBREL_TRY_VOID(c.execute(upsert_setting_sql, {key, text}));
  return {};
}

// The stored text of a key: none when there is no row or its value is not text.
DbResult<std::optional<std::string>> read_setting_text(Connection& c, const std::string& key) {
  auto row = OMBREL_TRY(c.fetch_optional("SELECT value FROM app_settings WHERE key = ?", {key}));
  if (!row) return std::optional<std::string>();
  // A NULL, number or blob makes `text` return an error, which is dropped here, so the getters
  // fall back without a warning. A failed query, by contrast, is passed on by the line that runs
  // it.
  auto value = row->text("value");
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*value));
}

}  // namespace

// A database error goes to the caller; only a missing or unusable value gives the fallback. `key`
// is read again after the wait, for the warning, so it must outlive the coroutine.
asio::awaitable<DbResult<std::int64_t>> Database::get_integer_setting(const std::string& key, std::int64_t fallback) {
  auto job = [key](Connection& c) { return read_setting_text(c, key); };
  OMBREL_CO_TRY(const auto stored, co_await run_on_connection(std::move(job)));
  if (!stored) co_return fallback;
  if (auto value = parse_integer_setting(*stored)) co_return *value;
  support::log::warn(log_target, "app setting is not a valid integer; using the shipped default key={} stored={}", key,
                     *stored);
  co_return fallback;
}

// `fallback` is a reference copied only after the wait, so the caller keeps it alive until the
// result is there. A stored "[]" is a valid value and comes back as an empty list, not as the
// fallback.
asio::awaitable<DbResult<std::vector<std::string>>> Database::get_string_list_setting(
    const std::string& key, const std::vector<std::string>& fallback) {
  auto job = [key](Connection& c) { return read_setting_text(c, key); };
  OMBREL_CO_TRY(const auto stored, co_await run_on_connection(std::move(job)));
  if (!stored) co_return fallback;
  if (auto values = parse_string_list_setting(*stored)) co_return std::move(*values);
  support::log::warn(log_target, "app setting is not a valid string list; using the shipped default key={} stored={}",
                     key, *stored);
  co_return fallback;
}

asio::awaitable<DbResult<void>> Database::set_setting(const std::string& key, std::int64_t value) {
  // Stored as decimal text, the form `parse_integer_setting` reads back. The job owns both
  // strings, so it needs nothing from the caller's frame.
  auto job = [key, text = std::to_string(value)](Connection& c) { return upsert_setting(c, key, text); };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<void>> Database::delete_setting(const std::string& key) {
  auto job = [key](Connection& c) -> DbResult<void> {
    // The count of deleted rows is dropped: deleting a key that has no row succeeds too.
    OMBREL_TRY_VOID(c.execute("DELETE FROM app_settings WHERE key = ?", {key}));
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<void>> Database::set_string_list_setting(const std::string& key,
                                                                  const std::vector<std::string>& values) {
  // An asio awaitable starts suspended, so `values` is turned into JSON when the coroutine is
  // first awaited, not at the call; both references must still be valid then.
  auto job = [key, text = records::to_json(values)](Connection& c) { return upsert_setting(c, key, text); };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<records::PolicyAcceptanceStatus>> Database::get_policy_acceptance() {
  auto job = [](Connection& c) { return read_setting_text(c, "policy_acceptance"); };
  OMBREL_CO_TRY(const auto stored, co_await run_on_connection(std::move(job)));
  std::optional<records::StoredPolicyAcceptance> acceptance;
  // A record that does not parse counts as no record, silently.
  if (stored) {
    if (auto parsed = records::from_json<records::StoredPolicyAcceptance>(*stored)) acceptance = std::move(*parsed);
  }
  // Runs without a record too: the empty optional is turned into a status, not an error.
  co_return records::policy_acceptance_status(acceptance);
}

asio::awaitable<DbResult<void>> Database::record_policy_acceptance(const records::StoredPolicyAcceptance& acceptance) {
  // The one row under this key is replaced, so only the latest acceptance is kept.
  auto job = [text = records::to_json(acceptance)](Connection& c) {
    return upsert_setting(c, "policy_acceptance", text);
  };
  co_return co_await run_in_transaction(std::move(job));
}

}  // namespace ombrel::database
