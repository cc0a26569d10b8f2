#pragma once
// The SQLite access layer: typed values and rows, the layer's error, one connection that runs
// every statement on a worker thread of its own, and a query builder for statements whose shape
// depends on a request. Statements always carry `?` placeholders; values are bound, never spliced.
#include "records/app_error.hpp"
#include "support/held_folder.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ombrel::database {

class Connection;

// A move-only callable taking one argument. (Always heap-held: libstdc++ 12's
// std::move_only_function relocates small captured objects bytewise, which breaks strings.)
template <class Arg>
class UniqueJob {
 public:
  UniqueJob() = default;
  template <class F>
  UniqueJob(F fn) : impl_(std::make_unique<Impl<F>>(std::move(fn))) {}
  void operator()(Arg arg) { impl_->call(std::forward<Arg>(arg)); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Arg arg) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : fn(std::move(fn)) {}
    void call(Arg arg) override { fn(std::forward<Arg>(arg)); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// A job for a connection's worker thread.
using ConnectionJob = UniqueJob<Connection&>;

// An error of the access layer. Its display text is what reaches the user inside
// `AppError::Database`, so each kind has a fixed prefix.
struct DbError {
  enum class Kind {
    Database,       // SQLite refused or failed a statement
    Io,             // the file or the worker thread could not be used
    Configuration,  // the connection could not be configured
    PoolTimedOut,   // no connection became free in time
    ColumnNotFound,
    ColumnDecode,   // a column held a value of another type than the one read
    Decode,         // stored content could not be decoded (JSON, time, enumeration text)
    Encode,         // a value could not be encoded for binding (JSON writer)
    InvalidData,    // the store found data it cannot work with (migrations, derivation)
    RowNotFound,    // a query that must find a row found none
    FolderDeleted,  // the store's folder was deleted (`support::HeldFolder::present`)
  };

  Kind kind = Kind::Database;
  std::string message;
  int code = 0;         // the SQLite result code, for Kind::Database
  std::string column;   // the column, for the column errors

  static DbError sqlite(int code, std::string message);
  static DbError decode(std::string message) { return {Kind::Decode, std::move(message), 0, {}}; }
  static DbError encode(std::string message) { return {Kind::Encode, std::move(message), 0, {}}; }
  static DbError invalid_data(std::string message) { return {Kind::InvalidData, std::move(message), 0, {}}; }
  static DbError row_not_found() { return {Kind::RowNotFound, {}, 0, {}}; }
  static DbError folder_deleted() { return {Kind::FolderDeleted, {}, 0, {}}; }

  // The layer's display text, e.g. "error occurred while decoding: bad JSON".
  std::string display_text() const;
  // The one mapping of the layer's error to the error of a command: `AppError::Database` with the
  // display text. Implicit, so that OMBREL_TRY / OMBREL_CO_TRY carry a DbResult's error out of a
  // function that returns std::expected<T, AppError>.
  operator records::AppError() const;  // NOLINT(google-explicit-constructor)
  // True for a UNIQUE, PRIMARY KEY or FOREIGN KEY constraint failure and the like.
  bool is_constraint_violation() const { return kind == Kind::Database && (code & 0xff) == SQLITE_CONSTRAINT; }
  // True when a write found no room on the disk ("database or disk is full").
  bool is_full_disk() const { return kind == Kind::Database && (code & 0xff) == SQLITE_FULL; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

// Creates the store's file, readable and writable by the user alone: it holds message bodies and
// receipt handles, and SQLite gives its journal and log the file's permissions. The file is created
// exclusively: a file already at the path (one another process has just made) is kept as it is,
// never truncated or replaced. A failure is an I/O error "Failed to create database file: {reason}".
DbResult<void> create_store_file(const std::filesystem::path& file);

// Nothing, while `folder` (when given) has not been deleted; the store's refusal
// (`DbError::folder_deleted`, whose text is `support::kFolderDeletedMessage`) once it has.
DbResult<void> folder_present(const std::shared_ptr<const support::HeldFolder>& folder);

// The result with its error replaced by `convert(error)`: std::expected::transform_error, which
// libstdc++ 12 does not have yet. Used as `OMBREL_TRY(map_error(parse(text), DbError::decode))`.
template <class T, class E, class F>
auto map_error(std::expected<T, E>&& result, F&& convert) -> std::expected<T, std::invoke_result_t<F&, E&&>> {
  if (!result) return std::unexpected(convert(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

struct Null {
  bool operator==(const Null&) const = default;
};
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One bound parameter or one column value.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// Convenience constructors for optional values.
inline Value value_of(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(Null{});
}
inline Value value_of(const std::optional<std::int64_t>& number) {
  return number ? Value(*number) : Value(Null{});
}
inline Value value_of(const std::optional<std::int32_t>& number) {
  return number ? Value(std::int64_t{*number}) : Value(Null{});
}
inline Value value_of(const std::optional<double>& number) {
  return number ? Value(*number) : Value(Null{});
}

// One result row. Columns are looked up by name; a missing column or a value of another type is
// the layer's column error, never a crash.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  DbResult<std::string> text(std::string_view column) const;
  DbResult<std::optional<std::string>> optional_text(std::string_view column) const;
  DbResult<std::int64_t> integer(std::string_view column) const;
  DbResult<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
  DbResult<std::int32_t> int32(std::string_view column) const;
  DbResult<std::optional<std::int32_t>> optional_int32(std::string_view column) const;
  DbResult<bool> boolean(std::string_view column) const;
  // A REAL column, or an INTEGER one read as a number; NULL gives none.
  DbResult<std::optional<double>> optional_real(std::string_view column) const;
  DbResult<std::string> blob(std::string_view column) const;

  DbResult<const Value*> find(std::string_view column) const;
  const Value& at(std::size_t index) const { return values_.at(index); }
  std::size_t size() const { return values_.size(); }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// A statement built piece by piece: SQL text with `?` placeholders and the values to bind, in order.
class QueryBuilder {
 public:
  QueryBuilder() = default;
  explicit QueryBuilder(std::string sql) : sql_(std::move(sql)) {}

  QueryBuilder& push(std::string_view sql) {
    sql_.append(sql);
    return *this;
  }
  // Appends one placeholder and remembers its value.
  QueryBuilder& push_bind(Value value) {
    sql_.push_back('?');
    binds_.push_back(std::move(value));
    return *this;
  }

  const std::string& sql() const { return sql_; }
  const std::vector<Value>& binds() const { return binds_; }

 private:
  std::string sql_;
  std::vector<Value> binds_;
};

// One open SQLite connection. Every call on it blocks; it is used only on its own worker thread,
// through `Connection::submit` (the pool and the Database's entry points do this).
class Connection {
 public:
  static constexpr int busy_timeout_ms = 5000;

  // Opens a handle on the file (which must exist and be a regular file: a symbolic link standing
  // at the path is refused, never followed) and starts the worker thread. SQLite opens lazily;
  // `configure` (run as the first job) applies the settings and touches the file. A file in
  // write-ahead logging that this file system cannot give the shared memory of its index (some
  // network and FUSE file systems) is put back to the rollback journal there
  // (`leave_write_ahead_logging`), so every connection, the first or a later one, can use it.
  //
  // `folder`, when given, is the store's folder as the process took it. SQLite opens the file, and
  // beside it the log, its index and the journal, by name: the name in the held folder, which the
  // file calls of SQLite's file layer resolve through the folder's descriptor (`shared_map.hpp`),
  // so the store keeps working in its own folder wherever it is moved. Once the folder has been
  // deleted, no handle opens and no job runs (`run_on` refuses it).
  static DbResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                    std::shared_ptr<const support::HeldFolder> folder = nullptr);
  DbResult<void> configure();

  // Puts the file back to the rollback journal (`journal_mode` DELETE) when write-ahead logging
  // cannot run: the handle is opened again and, in exclusive locking mode (where SQLite keeps the
  // log's index in its own memory), the log is checkpointed into the file and deleted; then the
  // locking mode is normal again. No other connection of the process may hold the file meanwhile.
  DbResult<void> leave_write_ahead_logging();
  // True for the errors of a file system that cannot share memory for the log's index.
  static bool lacks_shared_memory(const DbError& error);
  // Copies the write-ahead log into the file and truncates the log to nothing
  // (`wal_checkpoint(TRUNCATE)`), waiting for the readers of the log up to the busy timeout. False
  // when a reader still used it, which leaves the log as it was; true in the rollback journal.
  DbResult<bool> truncate_log();
  // The size the write-ahead log is cut back to whenever it starts anew after a checkpoint
  // (`journal_size_limit`): without it the log keeps the size of the largest transaction written
  // since the store was opened.
  static constexpr std::int64_t log_size_limit_bytes = 16 * 1024 * 1024;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a text of one or more statements without parameters.
  DbResult<void> execute_batch(std::string_view sql);
  // The same, one statement at a time, telling `after_each(done, total)` after each statement
  // (when it is not empty): for a long text whose caller shows how far it has come.
  DbResult<void> execute_statements(std::string_view sql,
                                    const std::function<void(std::size_t done, std::size_t total)>& after_each);
  // Runs one statement; returns the number of rows it changed.
  DbResult<std::int64_t> execute(std::string_view sql, std::span<const Value> params = {});
  DbResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> params) {
    return execute(sql, std::span<const Value>(params.begin(), params.size()));
  }
  DbResult<std::int64_t> execute(const QueryBuilder& query) { return execute(query.sql(), query.binds()); }

  DbResult<std::vector<Row>> fetch_all(std::string_view sql, std::span<const Value> params = {});
  DbResult<std::vector<Row>> fetch_all(std::string_view sql, std::initializer_list<Value> params) {
    return fetch_all(sql, std::span<const Value>(params.begin(), params.size()));
  }
  DbResult<std::vector<Row>> fetch_all(const QueryBuilder& query) { return fetch_all(query.sql(), query.binds()); }

  DbResult<std::optional<Row>> fetch_optional(std::string_view sql, std::span<const Value> params = {});
  DbResult<std::optional<Row>> fetch_optional(std::string_view sql, std::initializer_list<Value> params) {
    return fetch_optional(sql, std::span<const Value>(params.begin(), params.size()));
  }
  DbResult<std::optional<Row>> fetch_optional(const QueryBuilder& query) {
    return fetch_optional(query.sql(), query.binds());
  }

  // Runs a query and hands each row to `visit` as the statement itself, whose columns it reads in
  // place (`sqlite3_column_*`): for reads of many rows that keep little of each.
  DbResult<void> for_each_row(const QueryBuilder& query, const std::function<void(sqlite3_stmt*)>& visit);

  // Transactions. Every transaction that writes begins IMMEDIATE, so that two writers on two
  // connections wait for each other (busy timeout) instead of failing on a lock upgrade.
  DbResult<void> begin_immediate();
  // SQLite rolls a whole transaction back by itself when a statement in it meets a full disk or an
  // I/O error. Committing such a transaction commits nothing and answers that statement's error
  // (rather than SQLite's "cannot commit - no transaction is active").
  DbResult<void> commit();
  // Rolls the open transaction back; nothing to do when SQLite has already.
  void rollback();
  bool in_transaction() const;

  // Runs `job()` so that raising `stop` stops it: a job raised before it starts does not run, and
  // a statement running when it is raised fails with SQLITE_INTERRUPT at its next check (every
  // `stop_check_steps` virtual-machine steps), except while the connection holds a write
  // transaction, which is never cut short. Afterwards no statement is running (every statement
  // resets on its way out) and a transaction that the stopped job left open is rolled back, so the
  // connection goes back to the pool clean. The check is installed for this job only: a flag raised
  // later never reaches another job on the connection.
  template <class F>
  auto run_stoppable(const std::atomic<bool>& stop, F&& job) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (stop.load(std::memory_order_relaxed)) return R(std::unexpected(stopped_error()));
    StopCheck check(*this, stop);
    R result = job();
    if (!result && (result.error().code & 0xff) == SQLITE_INTERRUPT && in_transaction()) rollback();
    return result;
  }
  static constexpr int stop_check_steps = 1000;
  // The error of a job stopped before it started.
  static DbError stopped_error() { return DbError::sqlite(SQLITE_INTERRUPT, "interrupted"); }

  // Nothing while the store's folder has not been deleted (always, without a folder given).
  DbResult<void> folder_present() const { return database::folder_present(folder_); }

  sqlite3* handle() const { return db_; }
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

  // Hands a job to this connection's worker thread; jobs run one after another in order.
  void submit(ConnectionJob job);

 private:
  Connection(sqlite3* db, std::filesystem::path path, std::shared_ptr<const support::HeldFolder> folder);
  static DbResult<sqlite3*> open_handle(const std::filesystem::path& file,
                                        const std::shared_ptr<const support::HeldFolder>& folder);
  // The settings every connection gets, and the first read (which makes a file that is not a
  // database, or a folder, fail at once).
  DbResult<void> apply_settings();
  DbResult<void> read_schema();
  DbResult<sqlite3_stmt*> prepare(std::string_view sql);
  DbResult<void> bind_all(sqlite3_stmt* statement, std::span<const Value> params);
  DbError last_error(int code) const;
  // A statement's error, noted as the end of the transaction begun here when SQLite rolled the
  // transaction back with it.
  DbError statement_failed(DbError error);
  void run_worker();

  // The progress check of `run_stoppable`, installed while its job runs.
  class StopCheck {
   public:
    StopCheck(Connection& connection, const std::atomic<bool>& stop);
    ~StopCheck();
    StopCheck(const StopCheck&) = delete;
    StopCheck& operator=(const StopCheck&) = delete;

   private:
    static int check(void* self);
    Connection& connection_;
    const std::atomic<bool>& stop_;
  };

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;  // the file, its folders resolved
  std::shared_ptr<const support::HeldFolder> folder_;
  bool transaction_begun_ = false;
  std::optional<DbError> rolled_back_by_;
  // Prepared statements by SQL text, looked up without building a key string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
  std::chrono::steady_clock::time_point opened_at_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ConnectionJob> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace ombrel::database
