#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cipher.hpp"
#include "sqlite.hpp"

namespace zirk::matrix::store {

// Counts the open stores of a folder for as long as it lives, so that the folder is not removed under them.
class OpenFolder {
 public:
  explicit OpenFolder(std::filesystem::path dir);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

 private:
  std::filesystem::path dir_;
};

struct Statements {
  sqlite::Statement kv_get;
  sqlite::Statement kv_put;
  sqlite::Statement kv_remove;
  sqlite::Statement kv_group;
  sqlite::Statement kv_remove_group;
  sqlite::Statement kv_clear;
  sqlite::Statement kv_touch;
  sqlite::Statement kv_stored_bytes;
  sqlite::Statement kv_by_use;
  sqlite::Statement kv_remove_id;
  sqlite::Statement list_find;
  sqlite::Statement list_bounds;
  sqlite::Statement list_insert;
  sqlite::Statement list_update;
  sqlite::Statement list_before;
  sqlite::Statement list_clear;
  sqlite::Statement begin_read;
  sqlite::Statement begin_write;
  sqlite::Statement commit;
  sqlite::Statement rollback;
};

namespace detail {

struct StoreState {
  StoreState(std::filesystem::path file, sqlite::Connection connection)
      : path(std::move(file)), folder(path.parent_path()), db(std::move(connection)) {}

  std::filesystem::path path;
  OpenFolder folder;
  // Declared after the connection so that they are finalised before it closes.
  sqlite::Connection db;
  Statements statements;
  cipher::SecretKey value_key;
  cipher::SecretKey hash_key;

  std::mutex mutex;
  // The thread inside a transaction, so that a nested use fails instead of deadlocking.
  std::atomic<std::thread::id> owner;
};

}  // namespace detail

// Prepares the statements of an opened store whose schema is current.
Status prepare_statements(sqlite::Connection& db, Statements& statements);

}  // namespace zirk::matrix::store
