/*
 * Reads, edits and writes the JSON record of a data folder's keyring items, and clears its path
 * when something unusable stands there. Reading is strict: text that does not fit the record comes
 * back as an error, kept apart from the empty optional that means no file. `deletion` draws up
 * what may go and `without` takes that same list off the record; both work on copies, so the file
 * changes only when `write_keyring_record` is called with the result.
 */
#include "app_state/keyring_record.hpp"

#include "support/atomic_file.hpp"
#include "support/held_folder.hpp"
#include "support/small_file.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace ombrel::app_state {
namespace {

constexpr mode_t kRecordMode = 0600;
// How many names beside a file a folder standing at its name may be moved aside to.
constexpr int kMovedAsideNames = 1000;
using nlohmann::json;

// Null means none, but the key itself must be present, since `record_of` fetches it with `at`. A
// value that is neither null nor a string throws.
std::optional<std::string> optional_name(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

json key_json(const StoredSecretKey& key) {
  return json{{"endpoint_url", key.endpoint_url}, {"region", key.region}, {"access_key_id", key.access_key_id}};
}

// The size check and the three `at` calls together admit exactly these keys: a fourth fails the
// count, a misspelt one makes `at` throw.
StoredSecretKey key_of(const json& value) {
  if (!value.is_object() || value.size() != 3) throw std::invalid_argument("not a connection");
  return {value.at("endpoint_url").get<std::string>(), value.at("region").get<std::string>(),
          value.at("access_key_id").get<std::string>()};
}

// The loop refuses names beyond these four, and `at` throws when one of them is missing. A field
// added to the record must be named here too, or the next read refuses what `write_keyring_record`
// wrote.
KeyringRecord record_of(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("not an object");
  for (const auto& [name, _] : value.items()) {
    if (name != "saved" && name != "saving" && name != "owed" && name != "owed_older") {
      throw std::invalid_argument("unknown key");
    }
  }
  KeyringRecord record;
  record.saved = optional_name(value.at("saved"));
  record.saving = optional_name(value.at("saving"));
  for (const json& name : value.at("owed")) record.owed.push_back(name.get<std::string>());
  for (const json& key : value.at("owed_older")) record.owed_older.push_back(key_of(key));
  return record;
}

}  // namespace

std::filesystem::path keyring_record_path(const std::filesystem::path& preferences_path) {
  return preferences_path.parent_path() / "keyring-items.json";
}

std::expected<std::optional<KeyringRecord>, std::string> read_keyring_record(const std::filesystem::path& path) {
  auto text = support::read_small_file(path, {.tighten_mode = kRecordMode, .follow_links = false});
  if (!text) {
    if (text.error().fault == support::SmallFileFault::missing) return std::optional<KeyringRecord>();
    return std::unexpected(std::move(text.error().text));
  }
  // With exceptions turned off, malformed text yields a discarded value; the `try` below is for
  // valid JSON of the wrong shape.
  const json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
  try {
    return std::optional<KeyringRecord>(record_of(value));
  } catch (const std::exception&) {
    return std::unexpected(std::string("not a record of keyring items"));
  }
}

SecretDeletion KeyringRecord::deletion(const std::optional<StoredSecretKey>& choice) const {
  SecretDeletion deletion{owed, owed_older};
  // With `owed_older` holding A and B, choice A and no `saved`, only B is listed; once `saved` is
  // set, both are.
  if (choice && !saved) std::erase(deletion.older, *choice);
  return deletion;
}

KeyringRecord KeyringRecord::without(const SecretDeletion& deletion) const {
  KeyringRecord record = *this;
  // Matched by value against the list that was carried out, so a name that list lacks, such as a
  // spared older connection below, stays owed.
  std::erase_if(record.owed, [&](const std::string& name) {
    return std::ranges::find(deletion.saves, name) != deletion.saves.end();
  });
  std::erase_if(record.owed_older, [&](const StoredSecretKey& key) {
    return std::ranges::find(deletion.older, key) != deletion.older.end();
  });
  return record;
}

std::expected<std::optional<std::filesystem::path>, std::string> move_folder_aside(const std::filesystem::path& path) {
  using Moved = std::optional<std::filesystem::path>;
  // Reads `errno` when called, so it must directly follow the failed call, before anything else
  // can overwrite it.
  const auto failure = [] { return std::unexpected(std::string(std::strerror(errno))); };
  struct stat metadata {};
  if (support::held_files::lstat(path.c_str(), &metadata) != 0) {
    if (errno == ENOENT) return Moved();
    return failure();
  }
  // `lstat` describes a link itself, so a link to a folder also ends here and is left in place.
  if (!S_ISDIR(metadata.st_mode)) return Moved();
  // `rmdir` doubles as the test for emptiness: it removes only an empty folder, and POSIX lets it
  // report a filled one as either ENOTEMPTY or EEXIST.
  if (support::held_files::rmdir(path.c_str()) == 0) return Moved();
  if (errno != ENOTEMPTY && errno != EEXIST) return failure();
  // Nothing proves its files unwanted. The first free name beside it is looked for in a folder
  // that this process alone writes (its lock), so none appears meanwhile.
  for (int n = 1; n <= kMovedAsideNames; ++n) {
    const std::filesystem::path aside =
        path.parent_path() / (path.filename().string() + ".unreadable-" + std::to_string(n));
    // Whatever has the name counts as taken, even a dangling link. With
    // `keyring-items.json.unreadable-1` present, the folder goes to
    // `keyring-items.json.unreadable-2`.
    if (support::held_files::lstat(aside.c_str(), &metadata) == 0) continue;
    if (errno != ENOENT) return failure();
    if (support::held_files::rename(path.c_str(), aside.c_str()) != 0) return failure();
    return Moved(aside);
  }
  return std::unexpected(std::string("no free name beside it to move it to"));
}

std::expected<std::optional<std::filesystem::path>, std::string> remove_keyring_record(
    const std::filesystem::path& path) {
  if (support::held_files::unlink(path.c_str()) == 0 || errno == ENOENT) return std::optional<std::filesystem::path>();
  // Linux answers EISDIR when `unlink` meets a folder; only then is the path handed on to be
  // emptied or moved.
  if (errno != EISDIR) return std::unexpected(std::string(std::strerror(errno)));
  return move_folder_aside(path);
}

std::expected<void, std::string> write_keyring_record(const std::filesystem::path& path, const KeyringRecord& record) {
  json owed_older = json::array();
  for (const auto& key : record.owed_older) owed_older.push_back(key_json(key));
  // All four keys are written even when there is nothing to hold, as null or an empty array,
  // because `record_of` refuses a record that lacks one.
  const json value = {{"saved", record.saved ? json(*record.saved) : json(nullptr)},
                      {"saving", record.saving ? json(*record.saving) : json(nullptr)},
                      {"owed", record.owed},
                      {"owed_older", std::move(owed_older)}};
  return support::write_file_atomically(path, value.dump(2), kRecordMode);
}

void add_name(std::vector<std::string>& names, const std::optional<std::string>& name) {
  if (name && std::ranges::find(names, *name) == names.end()) names.push_back(*name);
}

}  // namespace ombrel::app_state
