/*
 * Helps store tests open a store cheaply and then look at what lies on disk, either as raw bytes
 * or through plain SQL. The options and the passphrase are inputs for opening a store, while
 * `read_file` and `RawDb` take a file path and go around the store's own code. `RawDb` keeps one
 * SQLite connection for its whole lifetime, and its `exec` is `rows` with the results thrown away.
 */
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/store/store.hpp"
#include "test_support/temp_dir.hpp"

namespace zirk::matrix::store::testing {

// The cheapest Argon2id cost libsodium allows, so tests do not spend their time in the KDF.
inline OpenOptions cheap_options() {
  return OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}};
}

inline constexpr std::string_view passphrase = "0f1ea523e31d01c0254141b42fe3715125d047544f0ceb58c39d1500dff5a33a";

using zirk::testing::TempDir;

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Direct access to a store file, as someone who got hold of the file would have it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }

  std::vector<std::vector<std::string>> rows(const char* sql, std::initializer_list<std::string_view> params = {}) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    int index = 1;
    // SQLite numbers parameters from 1. They are bound as blobs, which do not compare equal to
    // text holding the same bytes.
    for (auto param : params)
      sqlite3_bind_blob(stmt, index++, param.data(), int(param.size()), SQLITE_TRANSIENT);
    std::vector<std::vector<std::string>> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // A NULL column and a zero-length blob both give a null pointer here, so both read back as
        // an empty string.
        auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        row.emplace_back(data ? std::string(data, sqlite3_column_bytes(stmt, i)) : std::string());
      }
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return out;
  }

  void exec(const char* sql, std::initializer_list<std::string_view> params = {}) { rows(sql, params); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zirk::matrix::store::testing
