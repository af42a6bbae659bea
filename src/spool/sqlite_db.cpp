/*
 * Wraps an SQLite connection and its prepared statements, and turns their error codes into
 * results. Open, Exec, Prepare and Step report through SqliteDb::Failure, which also remembers
 * whether any of those errors meant a damaged file. A statement reaches Failure through the
 * SqliteDb that prepared it, so that object must outlast its use.
 */
#include "spool/sqlite_db.hpp"

#include <sqlite3.h>

namespace skelmor::spool {
namespace {

// The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX is 779, and 779 &
// 0xff is 11, SQLITE_CORRUPT.
bool isDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

}  // namespace

void SqliteStatement::Finalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

void SqliteStatement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_.get(), index, value);
}

void SqliteStatement::Bind(int index, std::string_view blob) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's bytes must stay
  // alive and unchanged until Reset or a new binding.
  sqlite3_bind_blob64(statement_.get(), index, blob.data(), blob.size(), SQLITE_STATIC);
}

brix::Result<bool> SqliteStatement::Step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->Failure(rc, sqlite3_sql(statement_.get())));
}

void SqliteStatement::Reset() {
  sqlite3_reset(statement_.get());
  // sqlite3_reset alone keeps the bound values. Clearing them drops the pointer to the caller's
  // blob; a parameter not bound again is NULL.
  sqlite3_clear_bindings(statement_.get());
}

std::int64_t SqliteStatement::Integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

// The view points into SQLite's own memory and ends with the next Step, Reset or the statement
// itself; copy what must live longer.
std::string_view SqliteStatement::Blob(int column) const {
  const void* data = sqlite3_column_blob(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::string SqliteStatement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_.get(), column);
  // SQL NULL comes back as a null pointer, from which a std::string must not be built.
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The v2 form puts off the real close until the last statement on the connection is finalized.
void SqliteDb::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

brix::Result<SqliteDb> SqliteDb::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  // One thread uses the connection: SQLite's own mutexes would only cost time.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before the code is checked: a failed open usually still yields a handle, which
  // holds the error message and has to be closed.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return std::unexpected(db.Failure(rc, "open " + path));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

brix::Error SqliteDb::Failure(int rc, std::string_view what) {
  // Once set, the flag survives later errors of other kinds.
  damageSeen_ = damageSeen_ || isDamage(rc);
  const char* text = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
  return brix::Error::New("spool: {}: {} (code {})", what, text, rc);
}

brix::Result<void> SqliteDb::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string statement(sql);
  const int rc = sqlite3_exec(db_.get(), statement.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(Failure(rc, sql));
  return {};
}

brix::Result<SqliteStatement> SqliteDb::Prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(Failure(rc, sql));
  }
  return SqliteStatement(*this, statement);
}

brix::Result<std::int64_t> SqliteDb::QueryInteger(std::string_view sql) {
  auto statement = Prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->Step();
  if (!row) return std::unexpected(row.error());
  // No row reads as 0, just like a stored 0 or NULL.
  return *row ? statement->Integer(0) : 0;
}

brix::Result<std::string> SqliteDb::QueryText(std::string_view sql) {
  auto statement = Prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? statement->Text(0) : std::string();
}

}  // namespace skelmor::spool
