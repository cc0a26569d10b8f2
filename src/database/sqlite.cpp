#include "database/sqlite.hpp"

#include "database/shared_map.hpp"

#include "support/log.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

namespace ombrel::database {

DbError DbError::sqlite(int code, std::string message) { return {Kind::Database, std::move(message), code, {}}; }

std::string DbError::display_text() const {
  switch (kind) {
    case Kind::Database:
      return fmt::format("error returned from database: ({}) {}", code, message);
    case Kind::Io:
      return fmt::format("error communicating with database: {}", message);
    case Kind::Configuration:
      return fmt::format("error with configuration: {}", message);
    case Kind::PoolTimedOut:
      return "pool timed out while waiting for an open connection";
    case Kind::ColumnNotFound:
      return fmt::format("no column found for name: {}", column);
    case Kind::ColumnDecode:
      return fmt::format("error occurred while decoding column \"{}\": {}", column, message);
    case Kind::Decode:
      return fmt::format("error occurred while decoding: {}", message);
    case Kind::Encode:
      return fmt::format("error occurred while encoding a value: {}", message);
    case Kind::InvalidData:
      return fmt::format("encountered unexpected or invalid data: {}", message);
    case Kind::RowNotFound:
      return "no rows returned by a query that expected to return at least one row";
    case Kind::FolderDeleted:
      return std::string(support::kFolderDeletedMessage);
  }
  return message;
}

DbError::operator records::AppError() const { return records::AppError::from_database_error(display_text()); }

// ---------------------------------------------------------------------------------------------
// Rows

namespace {

const char* type_name(const Value& value) {
  switch (value.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

DbError column_error(std::string_view column, std::string message) {
  return DbError{DbError::Kind::ColumnDecode, std::move(message), 0, std::string(column)};
}

DbError mismatch(std::string_view column, const Value& value, std::string_view wanted) {
  return column_error(column,
                      fmt::format("mismatched types; a {} value cannot be read as {}", type_name(value), wanted));
}

}  // namespace

DbResult<const Value*> Row::find(std::string_view column) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return &values_[i];
  }
  return std::unexpected(DbError{DbError::Kind::ColumnNotFound, {}, 0, std::string(column)});
}

DbResult<std::string> Row::text(std::string_view column) const {
  const Value* value = OMBREL_TRY(find(column));
  if (auto* text = std::get_if<std::string>(value)) return *text;
  return std::unexpected(mismatch(column, *value, "TEXT"));
}

DbResult<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  const Value* value = OMBREL_TRY(find(column));
  if (std::holds_alternative<Null>(*value)) return std::optional<std::string>();
  if (auto* text = std::get_if<std::string>(value)) return std::optional<std::string>(*text);
  return std::unexpected(mismatch(column, *value, "TEXT"));
}

DbResult<std::int64_t> Row::integer(std::string_view column) const {
  const Value* value = OMBREL_TRY(find(column));
  if (auto* number = std::get_if<std::int64_t>(value)) return *number;
  return std::unexpected(mismatch(column, *value, "INTEGER"));
}

DbResult<std::optional<std::int64_t>> Row::optional_integer(std::string_view column) const {
  const Value* value = OMBREL_TRY(find(column));
  if (std::holds_alternative<Null>(*value)) return std::optional<std::int64_t>();
  if (auto* number = std::get_if<std::int64_t>(value)) return std::optional<std::int64_t>(*number);
  return std::unexpected(mismatch(column, *value, "INTEGER"));
}

DbResult<std::int32_t> Row::int32(std::string_view column) const {
  const std::int64_t number = OMBREL_TRY(integer(column));
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(column_error(column, fmt::format("value {} does not fit a 32-bit integer", number)));
  }
  return static_cast<std::int32_t>(number);
}

DbResult<std::optional<std::int32_t>> Row::optional_int32(std::string_view column) const {
  const Value* value = OMBREL_TRY(find(column));
  if (std::holds_alternative<Null>(*value)) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(OMBREL_TRY(int32(column)));
}

DbResult<bool> Row::boolean(std::string_view column) const { return OMBREL_TRY(integer(column)) != 0; }

DbResult<std::optional<double>> Row::optional_real(std::string_view column) const {
  const Value* value = OMBREL_TRY(find(column));
  if (std::holds_alternative<Null>(*value)) return std::optional<double>();
  if (auto* real = std::get_if<double>(value)) return std::optional<double>(*real);
  if (auto* number = std::get_if<std::int64_t>(value)) return std::optional<double>(static_cast<double>(*number));
  return std::unexpected(mismatch(column, *value, "REAL"));
}

DbResult<std::string> Row::blob(std::string_view column) const {
  const Value* value = OMBREL_TRY(find(column));
  if (auto* blob = std::get_if<Blob>(value)) return blob->bytes;
  if (auto* text = std::get_if<std::string>(value)) return *text;
  return std::unexpected(mismatch(column, *value, "BLOB"));
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db, std::filesystem::path path, std::shared_ptr<const support::HeldFolder> folder)
    : db_(db), path_(std::move(path)), folder_(std::move(folder)), opened_at_(std::chrono::steady_clock::now()) {
  worker_ = std::thread([this] { run_worker(); });
}

Connection::~Connection() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

namespace {

// The path with the folders above the file resolved (symbolic links and ".." included), so that
// SQLite's no-follow rule, which refuses a link anywhere in the path, judges the file's own name
// only: a data folder reached through a link (a home folder on another disk) stays usable. A
// folder that cannot be resolved leaves the path as it is, for SQLite to refuse.
std::filesystem::path with_resolved_folder(const std::filesystem::path& path) {
  std::error_code ec;
  auto folder = std::filesystem::canonical(path.has_parent_path() ? path.parent_path() : ".", ec);
  return ec ? path : folder / path.filename();
}

}  // namespace

DbResult<void> folder_present(const std::shared_ptr<const support::HeldFolder>& folder) {
  if (folder && !folder->present()) return std::unexpected(DbError::folder_deleted());
  return {};
}

DbResult<void> create_store_file(const std::filesystem::path& file) {
  const int fd = support::held_files::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  if (err == EEXIST) return {};
  return std::unexpected(
      DbError{DbError::Kind::Io, std::string("Failed to create database file: ") + std::strerror(err), 0, {}});
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                       std::shared_ptr<const support::HeldFolder> folder) {
  // The file is opened under its own name or not at all: through a symbolic link the store would
  // write into (and the incompatible-schema reset drop the tables of) whatever file the link names.
  // Anything else that is not a regular file (a folder, a pipe, a device) is refused as well.
  // In a held folder, the name is the folder's own as the process took it (resolved already).
  const auto file = folder ? folder->path() / path.filename() : with_resolved_folder(path);
  struct stat metadata {};
  if (support::held_files::lstat(file.c_str(), &metadata) == 0 && !S_ISREG(metadata.st_mode)) {
    return std::unexpected(
        DbError::sqlite(S_ISLNK(metadata.st_mode) ? SQLITE_CANTOPEN_SYMLINK : SQLITE_CANTOPEN,
                        fmt::format("unable to open database file: {} is not a regular file", file.string())));
  }
  sqlite3* db = OMBREL_TRY(open_handle(file, folder));
  try {
    return std::unique_ptr<Connection>(new Connection(db, file, std::move(folder)));
  } catch (const std::exception& e) {
    sqlite3_close_v2(db);
    return std::unexpected(DbError{DbError::Kind::Io, e.what(), 0, {}});
  }
}

DbResult<sqlite3*> Connection::open_handle(const std::filesystem::path& file,
                                           const std::shared_ptr<const support::HeldFolder>& folder) {
  OMBREL_TRY_VOID(database::folder_present(folder));
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: the file is created by whoever chose its place; a missing file is an
  // error here. NOFOLLOW refuses a link put in place after the check above. FULLMUTEX is not
  // needed: one thread uses the handle.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // Pages are read through one memory map per file for all the connections (`shared_map.hpp`).
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, shared_map_vfs_name());
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(DbError::sqlite(rc, std::move(message)));
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

DbResult<void> Connection::configure() {
  // The settings read the schema already (the page cache's size is the schema's).
  auto read = apply_settings();
  if (read) read = read_schema();
  if (read || !lacks_shared_memory(read.error())) return read;
  support::log::warn("ombrel_lib::database",
                     "The file system of {} cannot share memory for the write-ahead log's index ({}); the store "
                     "goes back to the rollback journal",
                     path_.string(), read.error().display_text());
  return leave_write_ahead_logging();
}

bool Connection::lacks_shared_memory(const DbError& error) {
  if (error.kind != DbError::Kind::Database) return false;
  switch (error.code) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMLOCK:
    case SQLITE_IOERR_SHMMAP:
      return true;
    default:
      return false;
  }
}

DbResult<void> Connection::leave_write_ahead_logging() {
  // The handle that met the failure keeps the log open in shared-memory mode, which cannot be left:
  // a fresh handle in exclusive locking mode opens it with its index in the handle's own memory.
  // (Opened before the old one closes, so that a failure leaves the connection as it was.)
  sqlite3* fresh = OMBREL_TRY(open_handle(path_, folder_));
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
  sqlite3_close_v2(std::exchange(db_, fresh));
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  OMBREL_TRY_VOID(execute_batch("PRAGMA locking_mode = EXCLUSIVE"));
  const auto mode = OMBREL_TRY(fetch_optional("PRAGMA journal_mode = DELETE"));
  const std::string now = mode ? OMBREL_TRY(mode->text("journal_mode")) : std::string();
  // Normal locking again: the exclusive lock goes at the end of the next read.
  OMBREL_TRY_VOID(execute_batch("PRAGMA locking_mode = NORMAL"));
  if (now != "delete") {
    return std::unexpected(DbError::sqlite(
        SQLITE_IOERR, fmt::format("the store could not leave write-ahead logging (journal mode {})", now)));
  }
  OMBREL_TRY_VOID(apply_settings());
  return read_schema();
}

DbResult<void> Connection::apply_settings() {
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  // Reading the schema here makes a file that is not a database (or a folder) fail at once.
  // A page cache of up to 32 MiB (allocated as used): a batch of cached messages touches many
  // pages of the search index and the facet indexes, and a smaller cache spills and re-reads them.
  // Reads go through a memory map instead of a copy per page: the queries visit tens of thousands
  // of message rows, each on a page of its own. The map is one for every connection and covers
  // the whole file (`shared_map.hpp`); mmap_size only turns it on. Statement journals and temporary
  // b-trees stay in memory: every statement of a cache write keeps a statement journal, and once
  // one outgrows 64 KiB SQLite moves it to a temporary file and writes it there page by page.
  OMBREL_TRY_VOID(execute_batch("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -32768;"
                                " PRAGMA mmap_size = 1073741824; PRAGMA temp_store = MEMORY;"));
  // A large transaction (a cleared queue) grows the log to its size; the log is cut back to the
  // limit when it next starts anew, so it never keeps that size.
  OMBREL_TRY_VOID(execute_batch(fmt::format("PRAGMA journal_size_limit = {}", log_size_limit_bytes)));
  // The journal mode is the file's own: `Database::initialize` puts a file it has recognised as the
  // store's into write-ahead logging (never another program's file, which this reads only).
  return {};
}

DbResult<bool> Connection::truncate_log() {
  const auto row = OMBREL_TRY(fetch_optional("PRAGMA wal_checkpoint(TRUNCATE)"));
  return !row || OMBREL_TRY(row->integer("busy")) == 0;
}

DbResult<void> Connection::read_schema() {
  OMBREL_TRY(fetch_optional("SELECT count(*) FROM sqlite_schema"));
  return {};
}

DbError Connection::last_error(int code) const {
  return DbError::sqlite(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : code, sqlite3_errmsg(db_));
}

DbError Connection::statement_failed(DbError error) {
  if (transaction_begun_ && !rolled_back_by_ && sqlite3_get_autocommit(db_)) rolled_back_by_ = error;
  return error;
}

DbResult<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    return std::unexpected(statement_failed(DbError::sqlite(sqlite3_extended_errcode(db_), std::move(message))));
  }
  return {};
}

DbResult<void> Connection::execute_statements(
    std::string_view sql, const std::function<void(std::size_t done, std::size_t total)>& after_each) {
  // Each statement ends at the first semicolon after which SQLite finds the text complete (not
  // inside a string, a comment or a trigger's body); what follows the last one (blanks, comments)
  // runs as well, as part of no statement.
  std::vector<std::string_view> statements;
  std::size_t begun = 0;
  for (std::size_t at = sql.find(';'); at != std::string_view::npos; at = sql.find(';', at + 1)) {
    const std::string text(sql.substr(begun, at + 1 - begun));
    if (sqlite3_complete(text.c_str()) == 0) continue;
    statements.push_back(sql.substr(begun, at + 1 - begun));
    begun = at + 1;
  }
  const std::string_view rest = sql.substr(begun);
  for (std::size_t done = 0; done < statements.size(); ++done) {
    OMBREL_TRY_VOID(execute_batch(statements[done]));
    if (after_each) after_each(done + 1, statements.size());
  }
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) OMBREL_TRY_VOID(execute_batch(rest));
  return {};
}

DbResult<sqlite3_stmt*> Connection::prepare(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  std::string key(sql);
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                                    &statement, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (statement == nullptr) return std::unexpected(DbError::sqlite(SQLITE_MISUSE, "empty statement"));
  statements_.emplace(std::move(key), statement);
  return statement;
}

DbResult<void> Connection::bind_all(sqlite3_stmt* statement, std::span<const Value> params) {
  const int expected = sqlite3_bind_parameter_count(statement);
  if (expected != static_cast<int>(params.size())) {
    return std::unexpected(DbError::sqlite(
        SQLITE_RANGE, fmt::format("statement expects {} parameters, {} were given", expected, params.size())));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const Value& value = params[i];
    if (std::holds_alternative<Null>(value)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *number);
    } else if (auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, index, *real);
    } else if (auto* text = std::get_if<std::string>(&value)) {
      rc = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const auto& blob = std::get<Blob>(value);
      rc = sqlite3_bind_blob64(statement, index, blob.bytes.data(), blob.bytes.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  }
  return {};
}

namespace {

// Resets a cached statement on every exit path so that it never holds a read lock.
struct ResetOnExit {
  sqlite3_stmt* statement;
  ~ResetOnExit() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

Value column_value(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, index);
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, index);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, index));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
      return Blob{bytes ? std::string(bytes, size) : std::string()};
    }
    default:
      return Null{};
  }
}

}  // namespace

DbResult<std::int64_t> Connection::execute(std::string_view sql, std::span<const Value> params) {
  sqlite3_stmt* statement = OMBREL_TRY(prepare(sql));
  ResetOnExit reset{statement};
  OMBREL_TRY_VOID(bind_all(statement, params));
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(statement_failed(last_error(rc)));
  return sqlite3_changes64(db_);
}

DbResult<std::vector<Row>> Connection::fetch_all(std::string_view sql, std::span<const Value> params) {
  sqlite3_stmt* statement = OMBREL_TRY(prepare(sql));
  ResetOnExit reset{statement};
  OMBREL_TRY_VOID(bind_all(statement, params));
  const int count = sqlite3_column_count(statement);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names->emplace_back(sqlite3_column_name(statement, i));
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(column_value(statement, i));
    rows.emplace_back(names, std::move(values));
  }
  if (rc != SQLITE_DONE) return std::unexpected(statement_failed(last_error(rc)));
  return rows;
}

DbResult<void> Connection::for_each_row(const QueryBuilder& query, const std::function<void(sqlite3_stmt*)>& visit) {
  sqlite3_stmt* statement = OMBREL_TRY(prepare(query.sql()));
  ResetOnExit reset{statement};
  OMBREL_TRY_VOID(bind_all(statement, query.binds()));
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) visit(statement);
  if (rc != SQLITE_DONE) return std::unexpected(statement_failed(last_error(rc)));
  return {};
}

DbResult<std::optional<Row>> Connection::fetch_optional(std::string_view sql, std::span<const Value> params) {
  auto rows = OMBREL_TRY(fetch_all(sql, params));
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows.front()));
}

DbResult<void> Connection::begin_immediate() {
  OMBREL_TRY_VOID(execute_batch("BEGIN IMMEDIATE"));
  transaction_begun_ = true;
  rolled_back_by_.reset();
  return {};
}

DbResult<void> Connection::commit() {
  if (transaction_begun_ && !in_transaction()) {
    transaction_begun_ = false;
    auto cause = std::exchange(rolled_back_by_, std::nullopt);
    if (cause) return std::unexpected(std::move(*cause));
    return std::unexpected(DbError::sqlite(SQLITE_ABORT_ROLLBACK, "the transaction was rolled back before its commit"));
  }
  auto committed = execute_batch("COMMIT");
  // A commit that failed may leave the transaction open (a busy lock): the caller rolls it back.
  if (committed || !in_transaction()) {
    transaction_begun_ = false;
    rolled_back_by_.reset();
  }
  return committed;
}

void Connection::rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  transaction_begun_ = false;
  rolled_back_by_.reset();
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Connection::StopCheck::StopCheck(Connection& connection, const std::atomic<bool>& stop)
    : connection_(connection), stop_(stop) {
  sqlite3_progress_handler(connection_.db_, stop_check_steps, &StopCheck::check, this);
}

Connection::StopCheck::~StopCheck() { sqlite3_progress_handler(connection_.db_, 0, nullptr, nullptr); }

int Connection::StopCheck::check(void* self) {
  const auto& check = *static_cast<const StopCheck*>(self);
  if (!check.stop_.load(std::memory_order_relaxed)) return 0;
  // A write under way finishes: only reads are cut short.
  return sqlite3_txn_state(check.connection_.db_, nullptr) == SQLITE_TXN_WRITE ? 0 : 1;
}

void Connection::submit(ConnectionJob job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Connection::run_worker() {
  for (;;) {
    ConnectionJob job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and every job handed over has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(*this);
  }
}

}  // namespace ombrel::database
