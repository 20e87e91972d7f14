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
#include <unordered_map>
#include <string>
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

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  ombrix::Error error(const std::string& what) const;
  // The statement of `sql`, prepared on first use; reset, its values unbound.
  Result<sqlite3_stmt*> statement(const std::string& sql);

  sqlite3* db_;
  // A server answers the same few statements thousands of times a second:
  // parsing each anew was a good part of its time.
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  std::mutex mu_;
};

// Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back when fn fails.
Status transaction(Db& db, const std::function<Status()>& fn);

}  // namespace devserver
