// A thin owner of a SQLite connection and its prepared statements, for the spool.
//
// Failures become Errors that keep SQLite's own text ("spool: <what>: <sqlite text>"). The
// connection remembers whether SQLite ever reported the file as damaged (SQLITE_CORRUPT,
// SQLITE_NOTADB, SQLITE_FORMAT): the spool then salvages instead of failing. Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace skelmor::spool {

class SqliteDb;

// One prepared statement; bind, then Step until it gives false.
class SqliteStatement {
 public:
  SqliteStatement(SqliteDb& db, sqlite3_stmt* statement) : db_(&db), statement_(statement) {}

  void Bind(int index, std::int64_t value);
  void Bind(int index, std::string_view blob);
  // True while a row is ready, false at the end; an error on failure.
  [[nodiscard]] brix::Result<bool> Step();
  // Ready to run again, with no values bound.
  void Reset();
  std::int64_t Integer(int column) const;
  // The column's bytes, valid until the next Step.
  std::string_view Blob(int column) const;
  std::string Text(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  SqliteDb* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

class SqliteDb {
 public:
  // Opens (creating) the database file at `path` for reading and writing.
  [[nodiscard]] static brix::Result<SqliteDb> Open(const std::string& path);

  [[nodiscard]] brix::Result<void> Exec(std::string_view sql);
  [[nodiscard]] brix::Result<SqliteStatement> Prepare(std::string_view sql);
  // The first column of the first row of `sql` as an integer or a text.
  [[nodiscard]] brix::Result<std::int64_t> QueryInteger(std::string_view sql);
  [[nodiscard]] brix::Result<std::string> QueryText(std::string_view sql);

  // Whether SQLite has reported the file as damaged on this connection.
  bool DamageSeen() const { return damageSeen_; }

  // The error for result code `rc` of the step named `what`; notes damage.
  brix::Error Failure(int rc, std::string_view what);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit SqliteDb(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Closer> db_;
  bool damageSeen_ = false;
};

}  // namespace skelmor::spool
