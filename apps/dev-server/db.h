// A thin layer over SQLite: one connection, prepared statements with
// bound values (each text prepared once and kept), and errors as values.
// Not thread-safe: callers hold lock().
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/error.h"

namespace devserver {

using ombrix::Result;
using ombrix::Status;

using Value = std::variant<std::nullptr_t, int64_t, std::string>;

class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::string text(int col) const;
  std::optional<std::string> optText(int col) const;
  int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  static Result<std::unique_ptr<Db>> open(const std::string& path);
  ~Db();

  std::mutex& lock() { return mu_; }

  Status exec(const std::string& sql);
  // Runs one statement with the values bound to its ?s; calls onRow for each row.
  Status query(const std::string& sql, const std::vector<Value>& values,
               const std::function<void(const Row&)>& onRow = nullptr);
  // The number of rows the last statement changed.
  int changes() const { return sqlite3_changes(db_); }
  // False inside a transaction.
  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

  // Where the database stands: it moves whenever another connection (the
  // admin command, say) commits, and whenever this one runs a statement
  // that writes to one of the watched tables. What was read from those
  // tables while it stood still may be kept until it moves.
  struct Version {
    int64_t others = -1, own = 0;
    bool operator==(const Version&) const = default;
  };
  Result<Version> version();
  // Tables whose writes through this connection move version(); call
  // before any statement runs.
  void watch(std::set<std::string> tables) { watched_ = std::move(tables); }

 private:
  struct Statement {
    sqlite3_stmt* stmt;
    bool writesWatched;  // to a watched table
  };

  explicit Db(sqlite3* db) : db_(db) {}
  ombrix::Error error(const std::string& what) const;
  // The statement of `sql`, prepared on first use.
  Result<Statement> statement(const std::string& sql);
  // SQLite names every table a statement writes to while preparing it.
  static int authorize(void* self, int action, const char* table, const char*, const char*, const char*);

  sqlite3* db_;
  // A server answers the same few statements thousands of times a second:
  // parsing each anew was a good part of its time.
  std::unordered_map<std::string, Statement> statements_;
  std::set<std::string> watched_;
  bool preparedWatchedWrite_ = false;  // by the statement being prepared
  int64_t ownWatchedWrites_ = 0;
  std::mutex mu_;
};

// Runs fn in one transaction: for writes one that holds the write lock
// from its start (BEGIN IMMEDIATE). Rolls back when fn or the commit fails.
enum class Access { read, write };
Status transaction(Db& db, Access access, const std::function<Status()>& fn);

}  // namespace devserver
