/*
 * Opens the client and media databases of a folder under one passphrase, creating or migrating
 * them as needed, and counts open folders so that removal can wait. For each file, open_store
 * fixes permissions, connects, tells new from existing, derives the keys, migrates and prepares
 * statements. A KeyDeriver shared by both files caches the slow root key, from which each file
 * gets its own subkeys by its id. The counts follow the lifetime of OpenFolder objects across
 * threads, under one mutex.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <system_error>
#include <vector>

#include "base/try.hpp"
#include "matrix/store/store.hpp"
#include "state.hpp"

namespace zirk::matrix::store {

namespace {

// Each step brings the schema from the version before it to its own version, inside one transaction.
struct Migration {
  std::int64_t version;
  const char* sql;
};

// Applied steps are skipped by version, so editing the SQL of an old entry never reaches stores
// that already ran it; schema changes need a new entry.
constexpr Migration migrations[] = {
    {1, R"(
      CREATE TABLE kv (
        id INTEGER PRIMARY KEY, ns TEXT NOT NULL, grp BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL
      );
      CREATE UNIQUE INDEX kv_by_key ON kv (ns, grp, key);
      CREATE TABLE list_items (
        ns TEXT NOT NULL, grp BLOB NOT NULL, pos INTEGER NOT NULL, item BLOB NOT NULL, value BLOB NOT NULL,
        PRIMARY KEY (ns, grp, pos)
      ) WITHOUT ROWID;
      CREATE UNIQUE INDEX list_items_by_item ON list_items (ns, grp, item);
    )"},
    // The order of last use within a namespace, for evicting from caches; 0 for entries never touched.
    {2, R"(
      ALTER TABLE kv ADD COLUMN used INTEGER NOT NULL DEFAULT 0;
      CREATE INDEX kv_by_use ON kv (ns, used);
    )"},
};

// The last entry counts as the newest, so the table must stay in ascending order.
constexpr std::int64_t latest_version = migrations[std::size(migrations) - 1].version;

// Sealed into the metadata and compared on opening; with another text here, existing stores would
// report a wrong passphrase.
constexpr std::string_view key_check_text = "matrix-store key check";

std::mutex open_folders_mutex;
// Number of live OpenFolder objects per folder, guarded by open_folders_mutex. An entry exists
// only while its count is above zero, which lets wait_closed test for presence alone.
std::map<std::filesystem::path, int> open_folders;
std::condition_variable folder_closed;

// Registration and waiting both go through this, so different spellings of one folder, such as
// a/../b and b, meet in one entry. On a filesystem error only the text of the path is normalised.
std::filesystem::path folder_key(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(dir, ec);
  return ec ? dir.lexically_normal() : canonical;
}

// The root key of the stores opened together, derived once for all files that share its salt and cost.
class KeyDeriver {
 public:
  // Keeps only a view, so the passphrase must outlive this object.
  explicit KeyDeriver(std::string_view passphrase) : passphrase_(passphrase) {}

  Result<const cipher::SecretKey*> root(const std::string& salt, const KdfParams& params) {
    // The cached key serves while salt and cost match. The returned pointer belongs to this object
    // and dies when a later call with other values replaces the key; a failed derivation leaves
    // the old key in place.
    if (!key_ || salt != salt_ || params != params_) {
      auto key = std::make_unique<cipher::SecretKey>();
      if (auto status = cipher::derive_root_key(passphrase_, salt, params, *key); !status) {
        return std::move(status).error();
      }
      key_ = std::move(key);
      salt_ = salt;
      params_ = params;
    }
    return key_.get();
  }

  // The salt and cost a new file takes: those of a root key already derived, so that no second derivation runs.
  std::pair<std::string, KdfParams> for_new_file(const KdfParams& requested) const {
    if (key_) return {salt_, params_};
    return {cipher::random_bytes(cipher::salt_size), requested};
  }

 private:
  std::string_view passphrase_;
  std::unique_ptr<cipher::SecretKey> key_;
  std::string salt_;
  KdfParams params_;
};

constexpr std::string_view kdf_algorithm = "argon2id13";

struct Meta {
  std::string algorithm;
  std::string salt;
  KdfParams params;
  std::string file_id;
  std::string key_check;
};

// Ties the check to its file: a sealed check copied into a file with another id would not open.
std::string key_check_associated(std::string_view file_id) {
  std::string ad;
  cipher::append_part(ad, "matrix-store/key-check");
  cipher::append_part(ad, file_id);
  return ad;
}

Status derive_keys(detail::StoreState& state, KeyDeriver& keys, const Meta& meta) {
  auto root = ZIRK_TRY(keys.root(meta.salt, meta.params));
  cipher::derive_subkey(*root, "value", meta.file_id, state.value_key);
  cipher::derive_subkey(*root, "lookup", meta.file_id, state.hash_key);
  return {};
}

Result<std::int64_t> query_integer(sqlite::Connection& db, std::string_view sql) {
  auto statement = ZIRK_TRY(db.prepare(sql));
  auto row = ZIRK_TRY(statement.step());
  // max() over an empty table yields one row holding NULL, so a store without applied migrations
  // reads as version 0.
  if (!row || statement.is_null(0)) return std::int64_t{0};
  return statement.integer(0);
}

Result<Meta> read_meta(sqlite::Connection& db) {
  auto statement = ZIRK_TRY(db.prepare("SELECT name, value FROM meta"));
  Meta meta;
  for (;;) {
    auto row = ZIRK_TRY(statement.step());
    if (!row) break;
    std::string_view name = statement.blob(0);
    // The views last only until the next step, so the values are copied into strings here; unknown
    // names are ignored.
    if (name == "kdf_algorithm") meta.algorithm = statement.blob(1);
    if (name == "kdf_salt") meta.salt = statement.blob(1);
    // A negative stored number wraps to a huge unsigned one, -1 to 2^64 - 1, and the range check
    // below rejects it.
    if (name == "kdf_opslimit") meta.params.opslimit = static_cast<std::uint64_t>(statement.integer(1));
    if (name == "kdf_memlimit") meta.params.memlimit = static_cast<std::size_t>(statement.integer(1));
    if (name == "file_id") meta.file_id = statement.blob(1);
    if (name == "key_check") meta.key_check = statement.blob(1);
  }
  if (meta.salt.size() != cipher::salt_size || meta.file_id.size() != cipher::file_id_size || meta.key_check.empty()) {
    return Error("store metadata is incomplete");
  }
  if (meta.algorithm != kdf_algorithm) return Error("the store uses an unknown key derivation");
  if (!cipher::kdf_params_in_range(meta.params)) return Error("store key parameters are out of range");
  return meta;
}

Status write_meta(sqlite::Connection& db, const Meta& meta) {
  auto statement = ZIRK_TRY(db.prepare("INSERT INTO meta(name, value) VALUES (?1, ?2)"));
  // Each put has its own Use, so the statement is reset before the next row. All six puts run
  // before the loop looks at a status; the caller's transaction undoes the rows if one failed.
  auto put = [&](std::string_view name, auto value) -> Status {
    sqlite::Use use(statement);
    use->bind_text(1, name).bind(2, value);
    return use->run();
  };
  for (auto status :
       {put("kdf_algorithm", kdf_algorithm), put("kdf_salt", std::string_view(meta.salt)),
        put("kdf_opslimit", static_cast<std::int64_t>(meta.params.opslimit)),
        put("kdf_memlimit", static_cast<std::int64_t>(meta.params.memlimit)),
        put("file_id", std::string_view(meta.file_id)), put("key_check", std::string_view(meta.key_check))}) {
    if (!status) return status;
  }
  return {};
}

Status migrate(sqlite::Connection& db, std::int64_t from) {
  auto record = ZIRK_TRY(db.prepare("INSERT INTO migrations(version, applied_at) VALUES (?1, ?2)"));
  for (const auto& migration : migrations) {
    // With from = 1, step 1 is skipped and step 2 runs.
    if (migration.version <= from) continue;
    if (auto status = db.exec("BEGIN IMMEDIATE"); !status) return status;
    Status status = db.exec(migration.sql);
    if (status) {
      // The version row commits together with the schema change, so a crash leaves both or neither
      // and the recorded version stays true. The scope resets the insert before COMMIT.
      sqlite::Use use(record);
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      use->bind(1, migration.version).bind(2, static_cast<std::int64_t>(now.count()));
      status = use->run();
    }
    if (status) status = db.exec("COMMIT");
    if (!status) {
      // SQLite rolls back by itself on some errors, and a second ROLLBACK would then fail.
      if (db.in_transaction()) (void)db.exec("ROLLBACK");
      return std::move(status).context(fmt::format("migrating the store to schema version {}", migration.version));
    }
  }
  return {};
}

Status use_wal(sqlite::Connection& db) {
  auto statement = ZIRK_TRY(db.prepare("PRAGMA journal_mode = WAL"));
  auto row = ZIRK_TRY(statement.step());
  if (!row || statement.blob(0) != "wal") return Error("the store file cannot use write-ahead logging");
  return {};
}

// Sets up a new, empty database file. The metadata is written in one transaction; a crash after it leaves a store
// at schema version 0, which the next open migrates like any older store.
Status create(detail::StoreState& state, KeyDeriver& keys, const OpenOptions& options) {
  auto& db = state.db;
  if (auto status = use_wal(db); !status) return status;
  auto [salt, params] = keys.for_new_file(options.kdf);
  Meta meta{std::string(kdf_algorithm), std::move(salt), params, cipher::random_bytes(cipher::file_id_size), {}};
  // Comes before the key check is sealed, because sealing needs the value key that this fills in.
  if (auto status = derive_keys(state, keys, meta); !status) return status;
  meta.key_check = cipher::seal(state.value_key, key_check_text, key_check_associated(meta.file_id));
  if (auto status = db.exec("BEGIN IMMEDIATE"); !status) return status;
  Status status = db.exec(
      "CREATE TABLE meta (name TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);");
  if (status) status = write_meta(db, meta);
  if (status) status = db.exec("COMMIT");
  if (!status) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return status;
  }
  return migrate(db, 0);
}

// Opens an existing store: everything up to the passphrase check only reads, so a refused open changes nothing.
Status open_existing(detail::StoreState& state, KeyDeriver& keys) {
  auto& db = state.db;
  auto version = ZIRK_TRY(query_integer(db, "SELECT max(version) FROM migrations"));
  if (version > latest_version) {
    return Error(
        fmt::format("the store has schema version {}, newer than this program supports ({})", version, latest_version));
  }
  auto meta = ZIRK_TRY(read_meta(db));
  if (auto status = derive_keys(state, keys, meta); !status) return status;
  auto check = cipher::open(state.value_key, meta.key_check, key_check_associated(meta.file_id));
  // A wrong passphrase still derives a key without error; it shows only here, when the check fails
  // to open. A damaged check entry gives the same message.
  if (!check || *check != key_check_text) return Error("wrong store passphrase");
  // Switching to WAL can write to the file, hence only after the passphrase check.
  if (auto status = use_wal(db); !status) return status;
  return migrate(db, version);
}

// Creates the folder and each missing parent readable by the owner alone; an existing folder is made so as well.
Status create_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> missing;
  // Walks up to the nearest existing ancestor, collecting the deepest first: for /a/b/c with only
  // /a present it gathers c, then b, and the next loop creates them in reverse. A relative path
  // ends at the empty parent, an absolute one at the root, whose parent is itself.
  for (auto path = dir; !path.empty() && !std::filesystem::exists(path, ec) && !ec; path = path.parent_path()) {
    missing.push_back(path);
    if (path == path.parent_path()) break;
  }
  for (auto it = missing.rbegin(); !ec && it != missing.rend(); ++it) {
    std::filesystem::create_directory(*it, ec);
    if (!ec) std::filesystem::permissions(*it, std::filesystem::perms::owner_all, ec);
  }
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (ec) return os_error(ec.value());
  return {};
}

// SQLite creates files readable by all (0644 under the usual umask), and its -wal and -shm files take the mode of
// the database file. Creating the file first, owner-only, keeps all three private; files of an older, readable
// store are made private too.
Status make_files_private(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a symbolic link as the last path component an error, so the mode of its
  // target is not changed. The 0600 here applies only to a new file; fchmod handles an existing
  // one.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  const int changed = ::fchmod(fd, 0600);
  // Saved at once, since close may overwrite errno.
  const int fchmod_errno = errno;
  ::close(fd);
  if (changed != 0) return os_error(fchmod_errno);
  for (const char* suffix : {"-wal", "-shm"}) {
    auto companion = file;
    companion += suffix;
    if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT) return os_error(errno);
  }
  return {};
}

Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& file, KeyDeriver& keys,
                                          const OpenOptions& options) {
  ZIRK_TRY(make_files_private(file));
  auto db = ZIRK_TRY(sqlite::Connection::open(file));
  // StoreState registers the folder as open from here on; an early return below destroys it and
  // gives the count back.
  auto state = std::make_unique<detail::StoreState>(file, std::move(db));
  ZIRK_TRY(state->db.exec("PRAGMA busy_timeout = 5000"));
  auto ours = ZIRK_TRY_CONTEXT(
      "reading the store file",
      query_integer(state->db,
                    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('meta', 'migrations')"));
  auto tables =
      ZIRK_TRY_CONTEXT("reading the store file", query_integer(state->db, "SELECT count(*) FROM sqlite_schema"));
  Status status;
  // Both tables present means an existing store, no schema entries at all a new file. Anything
  // else is refused, even a file with just one of the two tables.
  if (ours == 2) {
    status = open_existing(*state, keys);
  } else if (tables == 0) {
    status = create(*state, keys, options);
  } else {
    status = Error("the file is not a client store");
  }
  if (!status) return std::move(status).error();
  // FULL makes each commit durable at once: a crypto store that forgot a committed ratchet step loses messages.
  if (auto pragmas =
          state->db.exec("PRAGMA synchronous = FULL; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32768");
      !pragmas) {
    return std::move(pragmas).error();
  }
  // Runs after creation or migration, because preparing a statement fails when a table or column
  // it names does not exist yet.
  if (auto prepared = prepare_statements(state->db, state->statements); !prepared) {
    return std::move(prepared).error();
  }
  return std::make_unique<Store>(std::move(state));
}

}  // namespace

OpenFolder::OpenFolder(std::filesystem::path dir) : dir_(folder_key(dir)) {
  std::lock_guard lock(open_folders_mutex);
  ++open_folders[dir_];
}

OpenFolder::~OpenFolder() {
  std::lock_guard lock(open_folders_mutex);
  // StoreState declares its folder before the connection, so the database closes before this count
  // falls. With the client and media stores open the count is 2; waiters wake when it reaches 0.
  if (--open_folders[dir_] == 0) {
    open_folders.erase(dir_);
    folder_closed.notify_all();
  }
}

KdfParams default_kdf_params() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

Result<Stores> open_stores(const std::filesystem::path& dir, std::string_view passphrase, const OpenOptions& options) {
  ZIRK_TRY(cipher::init());
  if (!cipher::kdf_params_in_range(options.kdf)) return Error("store key parameters are out of range");
  if (auto status = create_private_folder(dir); !status)
    return std::move(status).error().context("creating the store folder");
  KeyDeriver keys(passphrase);
  // Sharing the deriver lets a new media file reuse the client's salt and cost, so Argon2id runs
  // once. If the media store then fails to open, the client store is closed on return, but its
  // file remains.
  auto client = ZIRK_TRY_CONTEXT("opening the client store", open_store(dir / "client.sqlite3", keys, options));
  auto media = ZIRK_TRY_CONTEXT("opening the media store", open_store(dir / "media.sqlite3", keys, options));
  return Stores{std::move(client), std::move(media)};
}

namespace {

// Gives up the lock while waiting and holds it again on return, also after a timeout. A folder
// with no open store returns true at once.
bool wait_closed(std::unique_lock<std::mutex>& lock, const std::filesystem::path& key,
                 std::chrono::milliseconds close_wait) {
  return folder_closed.wait_for(lock, close_wait, [&] { return !open_folders.contains(key); });
}

}  // namespace

bool wait_stores_closed(const std::filesystem::path& dir, std::chrono::milliseconds close_wait) {
  std::unique_lock lock(open_folders_mutex);
  return wait_closed(lock, folder_key(dir), close_wait);
}

Status remove_stores(const std::filesystem::path& dir, std::chrono::milliseconds close_wait) {
  std::unique_lock lock(open_folders_mutex);
  if (!wait_closed(lock, folder_key(dir), close_wait)) return Error("the store is still open");
  std::error_code ec;
  // The mutex is still held, so no OpenFolder can register during the removal. A folder that does
  // not exist is not an error.
  std::filesystem::remove_all(dir, ec);
  if (ec) return os_error(ec.value());
  return {};
}

}  // namespace zirk::matrix::store
