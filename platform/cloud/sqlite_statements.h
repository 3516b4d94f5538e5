#pragma once
// Thin wrappers over one SQLite connection for the embedded cloud: statements prepared once and
// cached, bound parameters only (no SQL is built from input), SQLite's result codes turned into
// CloudErrors, a busy handler that waits with backoff and gives up at once on a stop.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "foundation/cancellation.h"
#include "platform/cloud/cloud_database.h"

namespace sonvella::cloud {

// One SQLite connection with cached statements. The busy handler waits with backoff until the
// deadline or until the current operation's stop token fires.
class SqliteConnection {
 public:
  // Opens `file`, creating it only when `create`; a busy database is waited for up to
  // `busyTimeout`.
  SqliteConnection(const std::filesystem::path& file, bool create, std::chrono::milliseconds busyTimeout)
      : file_(file), busyTimeout_(busyTimeout) {
    int rc = sqlite3_open_v2(file.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw CloudError(CloudErrorKind::configuration, "cannot open the cloud database " + file.string() + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_handler(db_, &SqliteConnection::onBusy, this);
  }
  ~SqliteConnection() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // The stop token the busy handler honours while `Scope` lives.
  class Scope {
   public:
    Scope(SqliteConnection& connection, std::stop_token stop) : connection_(connection) {
      connection_.stop_ = std::move(stop);
    }
    ~Scope() { connection_.stop_ = {}; }

   private:
    SqliteConnection& connection_;
  };

  [[noreturn]] void fail(int rc, const char* what) {
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_INTERRUPT) && stop_.stop_requested())
      throw TaskCancellation();
    std::string message = std::string(what) + ": " + sqlite3_errmsg(db_);
    switch (rc) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        throw CloudError(CloudErrorKind::serviceUnavailable, "the cloud database is busy (" + message + ")", 1.0);
      case SQLITE_FULL: throw CloudError(CloudErrorKind::quotaExceeded, "no space left for the cloud database");
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        throw CloudError(CloudErrorKind::invalidResponse, "the cloud database " + file_.string() + " is damaged");
      default: throw CloudError(CloudErrorKind::internalError, "cloud database: " + message);
    }
  }

  sqlite3_stmt* statement(const char* sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) fail(rc, "prepare");
    statements_.emplace(sql, statement);
    return statement;
  }

  void exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, sql);
  }

  sqlite3* handle() { return db_; }

  // Switching to WAL needs the file to itself, and SQLite answers busy at once instead of calling
  // the busy handler where waiting could deadlock; so the switch is retried here, with the locks
  // let go between tries.
  void enableWal() {
    auto started = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
      int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return;
      if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() - started >= busyTimeout_) fail(rc, "journal mode");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 5), 20)));
    }
  }

 private:
  static int onBusy(void* self, int attempts) {
    auto* connection = static_cast<SqliteConnection*>(self);
    auto now = std::chrono::steady_clock::now();
    if (attempts == 0) connection->busySince_ = now;
    if (connection->stop_.stop_requested() || now - connection->busySince_ >= connection->busyTimeout_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempts, 5), 20)));
    return 1;
  }

  std::filesystem::path file_;
  std::chrono::milliseconds busyTimeout_;
  sqlite3* db_ = nullptr;
  // Keyed by the address of the statement's text: every caller passes a literal.
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point busySince_;
};

// One run of a cached statement; bound texts must outlive it.
class SqliteQuery {
 public:
  SqliteQuery(SqliteConnection& connection, const char* sql)
      : connection_(connection), statement_(connection.statement(sql)) {}
  ~SqliteQuery() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  SqliteQuery(const SqliteQuery&) = delete;
  SqliteQuery& operator=(const SqliteQuery&) = delete;

  SqliteQuery& text(int index, std::string_view value) {
    check(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC));
    return *this;
  }
  SqliteQuery& blob(int index, std::string_view value) {
    check(sqlite3_bind_blob(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC));
    return *this;
  }
  SqliteQuery& integer(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  // True with a row in hand, false when done.
  bool step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_.fail(rc, sqlite3_sql(statement_));
  }
  void run() { step(); }
  std::int64_t integerAt(int column) { return sqlite3_column_int64(statement_, column); }
  std::string_view textAt(int column) {
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data ? std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : "";
  }
  std::string_view blobAt(int column) {
    auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return data ? std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : "";
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) connection_.fail(rc, "bind");
  }
  SqliteConnection& connection_;
  sqlite3_stmt* statement_;
};

class SqliteTransaction {
 public:
  enum Kind { read, write };
  SqliteTransaction(SqliteConnection& connection, Kind kind) : connection_(connection) {
    SqliteQuery(connection_, kind == write ? "BEGIN IMMEDIATE" : "BEGIN").run();
  }
  ~SqliteTransaction() {
    if (!done_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    SqliteQuery(connection_, "COMMIT").run();
    done_ = true;
  }

 private:
  SqliteConnection& connection_;
  bool done_ = false;
};

}  // namespace sonvella::cloud
