/*
 * Wraps SQLite's C calls so that failed steps, opens and prepares become Error values and handles
 * are released by destructors. A Connection prepares Statements; these are bound, stepped, read by
 * column and reset before reuse. Parameter indexes start at 1, column indexes at 0.
 */
#include "sqlite.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

namespace zirk::matrix::store::sqlite {

namespace {

Error error_of(sqlite3* db, int code) {
  // The extended code and the message name the failure; neither carries bound values.
  return Error(fmt::format("{} (SQLite code {})", db ? sqlite3_errmsg(db) : sqlite3_errstr(code), code));
}

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Releases the old statement, which would otherwise leak; finalising null does nothing.
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view blob) {
  // A zero-length blob must still bind as a blob, not as NULL, so it gets a non-null pointer.
  static const char empty = 0;
  sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(), SQLITE_TRANSIENT);
  return *this;
}

// SQLite never treats text and a blob as equal, so values compared with text must be bound here,
// not through the blob overload.
Statement& Statement::bind_text(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_, rc);
}

Status Statement::run() {
  ZIRK_TRY(step());
  return {};
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// The view points into SQLite's memory and lasts only until the statement steps, resets or is
// finalised; copy it to keep it. NULL and an empty blob both come back empty, and is_null tells
// them apart.
std::string_view Statement::blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bindings, so they are cleared separately.
  sqlite3_clear_bindings(stmt_);
}

Result<Connection> Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails; owning it before the check closes
  // it on that path too.
  Connection connection(db);
  if (rc != SQLITE_OK) return error_of(db, rc);
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection::~Connection() {
  // If statements are still alive, sqlite3_close_v2 defers the close until the last is finalised.
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return Statement(db_, stmt);
}

Status Connection::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

}  // namespace zirk::matrix::store::sqlite
