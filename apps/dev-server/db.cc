#include "db.h"

#include <functional>

namespace devserver {

std::string Row::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
}

std::optional<std::string> Row::optText(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return text(col);
}

Result<std::unique_ptr<Db>> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close(raw);
    return ombrix::fail("opening " + path + ": " + message);
  }
  std::unique_ptr<Db> db(new Db(raw));
  sqlite3_set_authorizer(raw, authorize, db.get());
  sqlite3_busy_timeout(raw, 10000);  // the admin command may write while the server runs
  if (auto s = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                            // Pages read through a mapping, not a read call each.
                            "PRAGMA mmap_size=268435456; "
                            // The chunk index of a large backup in memory: its pages
                            // are touched at random, and those still in the log
                            // would be read from it with a call each.
                            "PRAGMA cache_size=-65536; "
                            // Fewer, larger checkpoints: each syncs the disk twice,
                            // and a page written often is copied back once.
                            "PRAGMA wal_autocheckpoint=10000;"); !s) {
    return ombrix::fail(s.error());
  }
  return db;
}

Db::~Db() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement.stmt);
  sqlite3_close(db_);
}

int Db::authorize(void* self, int action, const char* table, const char*, const char*, const char*) {
  auto* db = static_cast<Db*>(self);
  bool writes = action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE;
  if (writes && table && db->watched_.contains(table)) db->preparedWatchedWrite_ = true;
  return SQLITE_OK;
}

Result<Db::Statement> Db::statement(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  Statement prepared{nullptr, false};
  preparedWatchedWrite_ = false;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &prepared.stmt, nullptr) != SQLITE_OK) {
    return ombrix::fail(error("sql"));
  }
  prepared.writesWatched = preparedWatchedWrite_;
  statements_.emplace(sql, prepared);
  return prepared;
}

Result<Db::Version> Db::version() {
  Version v{-1, ownWatchedWrites_};
  auto s = query("PRAGMA data_version", {}, [&](const Row& r) { v.others = r.integer(0); });
  if (!s) return ombrix::fail(s.error());
  return v;
}

ombrix::Error Db::error(const std::string& what) const { return ombrix::Error(what + ": " + sqlite3_errmsg(db_)); }

Status Db::exec(const std::string& sql) {
  char* message = nullptr;
  preparedWatchedWrite_ = false;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (preparedWatchedWrite_) ++ownWatchedWrites_;
  if (rc != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    return ombrix::fail("sql: " + text);
  }
  return {};
}

Status Db::query(const std::string& sql, const std::vector<Value>& values, const std::function<void(const Row&)>& onRow) {
  auto prepared = statement(sql);
  if (!prepared) return ombrix::fail(prepared.error());
  sqlite3_stmt* stmt = prepared->stmt;
  if (prepared->writesWatched) ++ownWatchedWrites_;
  // Reset on every way out, so that no statement holds a read open.
  std::unique_ptr<sqlite3_stmt, void (*)(sqlite3_stmt*)> guard(stmt, [](sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  });
  for (size_t i = 0; i < values.size(); ++i) {
    int col = static_cast<int>(i + 1);
    if (auto* n = std::get_if<int64_t>(&values[i])) {
      sqlite3_bind_int64(stmt, col, *n);
    } else if (auto* s = std::get_if<std::string>(&values[i])) {
      sqlite3_bind_text(stmt, col, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, col);
    }
  }
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return ombrix::fail(error("sql"));
    if (onRow) onRow(Row(stmt));
  }
}

Status transaction(Db& db, Access access, const std::function<Status()>& fn) {
  if (auto s = db.query(access == Access::write ? "BEGIN IMMEDIATE" : "BEGIN", {}); !s) return s;
  Status result = fn();
  if (result) result = db.query("COMMIT", {});
  // A commit that failed can leave the transaction open, and every later
  // BEGIN would fail with it.
  if (!result && !db.autocommit()) (void)db.query("ROLLBACK", {});
  return result;
}

}  // namespace devserver
