#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

// A thin owner of a SQLite connection and its prepared statements. Every value reaches SQL as a bound parameter.
namespace zirk::matrix::store::sqlite {

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Statement& bind(int index, std::string_view blob);
  Statement& bind_text(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);

  // Steps once: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps a statement that returns no rows.
  Status run();

  bool is_null(int column) const;
  std::string_view blob(int column) const;
  std::int64_t integer(int column) const;

  // Ends this use of the statement: forgets its bindings and readies it for the next use.
  void reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope of its use ends, whatever way it ends.
class Use {
 public:
  explicit Use(Statement& statement) : statement_(statement) {}
  ~Use() { statement_.reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Statement* operator->() { return &statement_; }

 private:
  Statement& statement_;
};

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& file);
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Runs fixed SQL text from the code (schema, pragmas, transaction control); never data.
  Status exec(const char* sql);

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace zirk::matrix::store::sqlite
