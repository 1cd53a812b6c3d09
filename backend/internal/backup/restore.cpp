#include "internal/backup/restore.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/backup/dump.hpp"
#include "internal/config/config.hpp"
#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "platform/base/stream.hpp"
#include "platform/sql/introspect.hpp"

namespace tamrel::backup {
namespace fs = std::filesystem;

std::function<void(std::string_view point)> restoreFaultForTest;

namespace {

void Fault(std::string_view point) {
  if (restoreFaultForTest) restoreFaultForTest(point);
}

std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void MakeDirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  MakeDirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    throw Error(fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
}

void Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw Error(fmt::format("rename {} {}: {}", from.string(), to.string(), std::strerror(errno)));
  }
}

// Copies a file to `to` (created 0600, flushed to disk before it counts as written).
// `point` names the copy for restoreFaultForTest.
void CopyFileSynced(const std::string& from, const std::string& to, std::string_view point = "") {
  io::FileReader in(from, size_t{1} << 16);
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("create {}: {}", to, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  std::string buf(size_t{1} << 16, '\0');
  for (;;) {
    size_t n = in.Read(buf.data(), buf.size());
    if (n == 0) break;
    if (!point.empty()) Fault(point);
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw Error(fmt::format("write {}: {}", to, std::strerror(errno)));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  if (::fsync(fd) != 0) throw Error(fmt::format("sync {}: {}", to, std::strerror(errno)));
  closer.fd = -1;
  if (::close(fd) != 0) throw Error(fmt::format("close {}: {}", to, std::strerror(errno)));
}

// Writes each archive entry under the work folder. Only names that CheckEntryName
// accepted are joined under it, so no entry can land outside.
class Extractor {
 public:
  explicit Extractor(fs::path work) : work_(std::move(work)) {}
  void operator()(const std::string& name, io::Reader& content) {
    Fault("extract " + name);
    fs::path dest = work_ / fs::path(CheckEntryName(name));
    MakeDirs(dest.parent_path());
    io::FileWriter out(dest.string(), size_t{1} << 16, 0600);
    std::string buf(size_t{1} << 16, '\0');
    size_t n;
    while ((n = content.Read(buf.data(), buf.size())) > 0) out.Write(std::string_view(buf.data(), n));
    out.Close();
  }

 private:
  fs::path work_;
};

struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// What the database part leaves for the end: the import's transaction, committed only
// after the stored files are in place, and what a rollback cannot take back.
struct PendingDatabase {
  std::optional<sql::Tx> tx;
  std::string irreversible;  // empty when a rollback restores the database fully
};

std::string MysqlNoUndoNote() {
  return "数据库无法回滚(MySQL 上 --replace-schema 删除的表不能恢复,库中现为备份版本的空表),"
         "请排除问题后重新执行恢复";
}

void restoreTables(const Ctx& ctx, sql::DB& db, sql::Executor& ex, bool in_tx, const Manifest& m,
                   const std::string& dump_dir) {
  if (m.migration_version > 0) {
    try {
      if (in_tx) {
        database::RunMigrationsToIn(ctx, ex, m.migration_version);
      } else {
        database::RunMigrationsTo(ctx, db, m.migration_version);
      }
    } catch (const std::exception& e) {
      throw Error::Wrap("migrate target database", e);
    }
  }
  checkImportable(ctx, ex, dump_dir, m.tables);
  ImportTables(ctx, ex, dump_dir, m.tables);
}

void restoreDatabase(const Ctx& ctx, sql::DB& db, const Manifest& m, const std::string& dump_dir,
                     bool force, bool replace_schema, PendingDatabase& out) {
  bool mysql = db.dialect().kind() == sql::Dialect::Kind::kMysql;
  if (!mysql) {
    // Drop, migrations and import in one transaction: any failure, up to the commit at
    // the very end of the restore, leaves the database as it was.
    out.tx.emplace(db.Begin(ctx));
    if (replace_schema) dropAllTables(ctx, db, *out.tx);
    checkTargetEmpty(ctx, *out.tx, m, force);
    restoreTables(ctx, db, *out.tx, true, m, dump_dir);
    return;
  }
  // MySQL runs schema changes outside any transaction; only the import itself is one.
  if (replace_schema) {
    out.irreversible = MysqlNoUndoNote();
    dropAllTables(ctx, db, db);
  }
  checkTargetEmpty(ctx, db, m, force);
  if (m.migration_version > 0) {
    try {
      database::RunMigrationsTo(ctx, db, m.migration_version);
    } catch (const std::exception& e) {
      throw Error::Wrap("migrate target database", e);
    }
  }
  checkImportable(ctx, db, dump_dir, m.tables);
  out.tx.emplace(db.Begin(ctx));
  ImportTables(ctx, *out.tx, dump_dir, m.tables);
}

std::string LocalTimeText(const std::string& rfc3339) {
  auto t = sql::ParseTime(rfc3339);
  if (!t) return rfc3339;
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The manifest's table names become file names under the work folder and table names in
// SQL: only plain names whose dump file the archive held and counted pass.
void checkTableList(const Manifest& m) {
  for (const auto& t : m.tables) {
    bool plain = !t.name.empty() && t.name != "." && t.name != ".." &&
                 t.name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
    if (!plain || t.rows < 0) {
      throw Error(fmt::format("manifest lists an invalid table {} ({} rows)", sql::Quote(t.name), t.rows));
    }
  }
}

RestoreResult restoreInto(const Ctx& ctx, const config::Config& cfg, std::unique_ptr<sql::DB>& db,
                          const Manifest& m, const fs::path& work, const std::string& stamp,
                          bool force, bool replace_schema) {
  RestoreResult result;
  result.manifest = m;
  // A second restore within the same second must not put its files into, or on a
  // failure delete, the folder that holds what the first one set aside.
  fs::path aside = fs::absolute(fs::path("data") / ("before-restore-" + stamp));
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n) {
    aside = fs::absolute(fs::path("data") / fmt::format("before-restore-{}-{}", stamp, n));
  }
  swapper sw(aside.string());
  result.moved_aside = sw.aside();

  PendingDatabase pending;
  if (m.dialect == "sqlite") {
    std::string path = database::SQLitePath(cfg);
    if (db) db->Close();
    db.reset();
    std::string base = fs::path(path).filename().string();
    try {
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        sw.moveAside(path + suffix, "db/" + base + suffix);
      }
      try {
        sw.replace(path, "db/" + base,
                   [&] { CopyFileSynced((work / "db" / "tamrel.db").string(), path, "sqlite copy"); });
      } catch (const std::exception& e) {
        throw Error::Wrap("restore sqlite file", e);
      }
    } catch (const std::exception& e) {
      throw sw.fail(e);
    }
  } else {
    try {
      restoreDatabase(ctx, *db, m, (work / "db").string(), force, replace_schema, pending);
    } catch (const std::exception& e) {
      // No stored file has moved yet; but tables MySQL dropped stay dropped, and the
      // operator must be told so.
      if (pending.irreversible.empty()) throw;
      throw Error(std::string(e.what()) + "; " + pending.irreversible);
    }
  }

  // From here on a failure takes back the files and the database import together.
  auto undo = [&](const std::exception& e) -> Error {
    if (pending.tx && pending.tx->active()) {
      try {
        pending.tx->Rollback(ctx);
      } catch (...) {
        // A lost connection rolls back on the server's side as well.
      }
    }
    return sw.fail(e, pending.irreversible);
  };

  std::vector<Entry> set = DataFiles(cfg);
  bool has_documents = false;
  for (const auto& e : set) has_documents = has_documents || e.name == "data/documents";
  if (!has_documents) set.push_back({"", "data/documents"});
  for (const auto& e : set) {
    if (e.name == "config.yaml") continue;
    fs::path extracted = work / fs::path(e.name);
    std::error_code ec;
    bool in_backup = fs::exists(extracted, ec);
    try {
      if (e.src.empty()) {
        // Documents of a backup whose installation kept them locally, while this one has
        // no local folder for them: refuse rather than drop them silently.
        if (in_backup) {
          throw Error("restore " + e.name +
                      ": onlyoffice.local.dir is not set, there is no folder for the stored documents");
        }
        continue;
      }
      if (!in_backup) {
        sw.moveAside(e.src, e.name);
        continue;
      }
      try {
        sw.replace(e.src, e.name, [&] {
          Fault("place " + e.name);
          MakeDirs(fs::path(e.src).parent_path());
          Rename(extracted, e.src);
        });
      } catch (const std::exception& ex) {
        throw Error::Wrap("restore " + e.name, ex);
      }
    } catch (const std::exception& ex) {
      throw undo(ex);
    }
  }

  if (pending.tx) {
    try {
      Fault("commit");
      pending.tx->Commit(ctx);
    } catch (const std::exception& e) {
      throw undo(Error::Wrap("commit database import", e));
    }
  }

  if (!cfg.config_file.empty()) {
    fs::path extracted = work / "config.yaml";
    std::error_code ec;
    if (fs::exists(extracted, ec)) {
      std::string to = cfg.config_file + ".restored";
      if (::rename(extracted.c_str(), to.c_str()) != 0) {
        if (errno != EXDEV) {
          throw Error(fmt::format("rename {} {}: {}", extracted.string(), to, std::strerror(errno)));
        }
        // The configuration often lives on another file system than ./data.
        CopyFileSynced(extracted.string(), to);
      }
      result.config_restored = to;
    }
  }
  return result;
}

}  // namespace

std::string RestoreResult::Describe() const {
  std::string out = fmt::format("已恢复备份: 版本 {}, 创建于 {}, 数据库 {}\n", manifest.app_version,
                                LocalTimeText(manifest.created_at), manifest.driver);
  if (!manifest.tables.empty()) {
    int64_t rows = 0;
    for (const auto& t : manifest.tables) rows += t.rows;
    out += fmt::format("导入 {} 张表, 共 {} 行\n", manifest.tables.size(), rows);
  }
  out += fmt::format("原有数据已挪到 {} (确认无误后可删除)\n", moved_aside);
  if (!config_restored.empty()) {
    out += fmt::format("备份中的配置已解出为 {},当前 config.yaml 未改动,请比对后自行决定\n",
                       config_restored);
  }
  out += "启动服务后会自动把数据库结构升级到当前版本。";
  return out;
}

void checkServiceStopped(const std::string& port) {
  if (port.empty()) return;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  auto refuse = [&](const std::string& cause) {
    throw Error(fmt::format("port {} is in use: stop the tamrel service before restoring ({})", port,
                            cause));
  };
  if (end == port.c_str() || *end != '\0' || p < 0 || p > 65535) {
    refuse(fmt::format("listen tcp :{}: invalid port", port));
  }
  // All interfaces, IPv6 and IPv4 alike, as the server listens.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  int rc;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(p));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) refuse(fmt::format("listen tcp :{}: socket: {}", port, std::strerror(errno)));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(p));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) rc = ::listen(fd, 1);
  int err = errno;
  ::close(fd);
  if (rc != 0) refuse(fmt::format("listen tcp :{}: bind: {}", port, std::strerror(err)));
}

uint64_t restoreMargin(uint64_t needed) { return std::max(kRestoreMinMargin, needed / 10); }

bool leavesEnoughSpace(uint64_t free, uint64_t needed) {
  return needed <= free && free - needed >= restoreMargin(needed);
}

void checkFreeSpace(const std::string& dir, uint64_t needed) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    throw Error(fmt::format("statvfs {}: {}", dir, std::strerror(errno)));
  }
  uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
  if (leavesEnoughSpace(free, needed)) return;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  throw Error(fmt::format(
      "not enough free space to restore into {}: the backup's files need {} MiB, {} MiB are free "
      "and {} MiB must stay free (a tenth of the files, at least 64 MiB)",
      dir, (needed + kMiB - 1) / kMiB, free / kMiB, (restoreMargin(needed) + kMiB - 1) / kMiB));
}

std::vector<std::pair<std::string, uint64_t>> restoreSpaceNeeds(const Manifest& m, const std::string& work_dir,
                                                                const std::string& sqlite_path) {
  uint64_t all = 0, database = 0;
  for (const auto& f : m.files) {
    all += static_cast<uint64_t>(f.size);
    if (f.path == "db/tamrel.db") database = static_cast<uint64_t>(f.size);
  }
  std::vector<std::pair<std::string, uint64_t>> needs{{work_dir, all}};
  if (m.dialect != "sqlite" || database == 0) return needs;
  std::string db_dir = std::filesystem::path(sqlite_path).parent_path().string();
  if (db_dir.empty()) db_dir = ".";
  struct stat a {}, b {};
  if (::stat(work_dir.c_str(), &a) == 0 && ::stat(db_dir.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
    needs.emplace_back(db_dir, database);
  } else {
    needs[0].second += database;  // one file system, or unknown: counted where it is checked
  }
  return needs;
}

void checkRestoredSQLite(const std::string& path, int64_t migration_version) {
  try {
    CheckSQLiteFile(path);
    // A sound file can still be the wrong one, an empty database say: once swapped in, the
    // server would start on it as if the installation had no data. Every table that the
    // backup's migration version has must be there.
    std::vector<std::string> have = SQLiteFileTables(path);
    for (const auto& t : SQLiteMigrationTables(migration_version)) {
      if (!std::binary_search(have.begin(), have.end(), t)) {
        throw Error(fmt::format("it has no table {}, which migration {} has", t, migration_version));
      }
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("backup entry db/tamrel.db is not a usable SQLite database", e);
  }
}

void checkCompatible(const std::string& current, const Manifest& m) {
  if (m.dialect != current) {
    throw Error(fmt::format(
        "backup was taken from a {} database, current config uses {}: restore into the same kind "
        "of database",
        m.dialect, current));
  }
  // Every backup names the migration its database was at (a manifest that leaves it out
  // or null reads as 0). Without one, the tables could not be checked against a schema,
  // and an empty database would replace the installation's.
  if (m.migration_version <= 0) {
    throw Error(fmt::format(
        "manifest lists an invalid migration version {}: a backup names the migration of its "
        "database as a positive integer",
        m.migration_version));
  }
  int64_t latest = database::LatestMigrationVersion(current);
  if (m.migration_version > latest) {
    throw Error(fmt::format(
        "backup was taken by a newer version ({}, migration {}); this binary only knows migration "
        "{}: restore with that version or newer",
        m.app_version, m.migration_version, latest));
  }
}

void dropAllTables(const Ctx& ctx, sql::DB& db, sql::Executor& ex) {
  auto drop_each = [&](sql::Executor& on) {
    std::vector<std::string> tables;
    try {
      tables = sql::ListTables(ctx, on);
    } catch (const std::exception& e) {
      throw Error::Wrap("list tables", e);
    }
    bool pg = on.dialect().kind() == sql::Dialect::Kind::kPostgres;
    for (const auto& t : tables) {
      try {
        on.Exec(ctx, "DROP TABLE IF EXISTS " + QuoteIdent(on, t) + (pg ? " CASCADE" : ""));
      } catch (const std::exception& e) {
        throw Error::Wrap("drop table " + t, e);
      }
    }
  };
  if (db.dialect().kind() != sql::Dialect::Kind::kMysql) {
    drop_each(ex);
    return;
  }
  // One connection with foreign-key checks off, so that tables drop in any order. The
  // transaction only pins the connection: MySQL commits each DROP on its own.
  sql::Tx conn = db.Begin(ctx);
  conn.Exec(ctx, "SET FOREIGN_KEY_CHECKS = 0");
  try {
    drop_each(conn);
  } catch (...) {
    try {
      conn.Exec(ctx, "SET FOREIGN_KEY_CHECKS = 1");
    } catch (...) {
    }
    throw;
  }
  try {
    conn.Exec(ctx, "SET FOREIGN_KEY_CHECKS = 1");
  } catch (...) {
  }
  conn.Commit(ctx);
}

void checkTargetEmpty(const Ctx& ctx, sql::Executor& ex, const Manifest& m, bool force) {
  int64_t applied = database::AppliedMigrationVersion(ctx, ex);
  if (applied > m.migration_version) {
    throw Error(fmt::format(
        "target database schema (migration {}) is newer than the backup (migration {}): restore "
        "into an empty database",
        applied, m.migration_version));
  }
  if (force) return;
  for (const auto& t : m.tables) {
    if (!sql::HasTable(ctx, ex, t.name)) continue;
    int64_t n = CountRows(ctx, ex, t.name);
    if (n > 0) {
      throw Error(fmt::format(
          "target database is not empty (table {} has {} rows): use an empty database, or pass "
          "--force to overwrite",
          t.name, n));
    }
  }
}

void checkImportable(const Ctx& ctx, sql::Executor& ex, const std::string& dump_dir,
                     const std::vector<TableInfo>& tables) {
  for (const auto& t : tables) {
    auto cols = sql::ListColumns(ctx, ex, t.name);
    if (cols.empty()) {
      throw Error(fmt::format(
          "table {} from the backup does not exist after migrating the target database", t.name));
    }
    std::vector<std::string> header;
    try {
      header = ReadColumns(dump_dir + "/" + t.name + ".jsonl");
    } catch (const std::exception& e) {
      throw Error::Wrap("table " + t.name, e);
    }
    for (const auto& h : header) {
      bool found = false;
      for (const auto& c : cols) found = found || c.name == h;
      if (!found) {
        throw Error(fmt::format("column {}.{} from the backup does not exist in the target database",
                                t.name, h));
      }
    }
  }
}

void swapper::moveAside(const std::string& path, const std::string& rel) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw Error(fmt::format("lstat {}: {}", path, std::strerror(errno)));
  }
  fs::path target = fs::path(aside_) / fs::path(rel).lexically_normal();
  try {
    MakeDirs(target.parent_path());
    Rename(path, target);
  } catch (const std::exception& e) {
    throw Error::Wrap(fmt::format("move {} aside", path), e);
  }
  moves_.push_back({path, target.string()});
}

void swapper::replace(const std::string& path, const std::string& rel,
                      const std::function<void()>& put) {
  moveAside(path, rel);
  placed_.push_back(path);
  put();
}

Error swapper::fail(const std::exception& cause, const std::string& db_note) {
  std::vector<std::string> errs;
  for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
    std::error_code ec;
    fs::remove_all(*it, ec);
    if (ec) errs.push_back(fmt::format("remove {}: {}", *it, ec.message()));
  }
  for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
    if (::rename(it->aside.c_str(), it->orig.c_str()) != 0) {
      errs.push_back(fmt::format("rename {} {}: {}", it->aside, it->orig, std::strerror(errno)));
    }
  }
  std::string text = cause.what();
  if (errs.empty()) {
    std::error_code ec;
    fs::remove_all(aside_, ec);
    if (db_note.empty()) return Error(text + "; 已还原为恢复前的数据");
    return Error(text + "; 文件已还原为恢复前的数据,但" + db_note);
  }
  std::string joined;
  for (const auto& e : errs) joined += (joined.empty() ? "" : "; ") + e;
  text += fmt::format("; 还原现有数据时出错({}),原文件在 {},请手工放回", joined, aside_);
  if (!db_note.empty()) text += "; " + db_note;
  return Error(text);
}

RestoreResult Restore(const Ctx& ctx, const config::Config& cfg, const std::string& file,
                      std::string_view passphrase, bool force, bool replace_schema) {
  checkServiceStopped(cfg.server.port);
  std::string stamp = Stamp(std::time(nullptr));
  WorkFolder work;
  fs::path dir = fs::absolute(fs::path("data") / "backups" / ("restore-" + stamp));
  MakeDirs(dir);
  work.path = dir;
  // The manifest is the archive's last entry, so nothing about an entry can be trusted
  // before the whole archive has been read. A first reading therefore only verifies and
  // writes nothing: a crafted archive cannot fill the disk before it is refused.
  Manifest m = ReadArchive(file, passphrase);
  // SQLite is restored by swapping files, which needs no connection: opening one would
  // fold a leftover -wal into the file before it is moved aside, changing what the
  // operator gets back.
  std::unique_ptr<sql::DB> db;
  if (cfg.database.driver != "sqlite") db = database::Connect(cfg);
  struct CloseDb {
    std::unique_ptr<sql::DB>& db;
    ~CloseDb() {
      if (db) db->Close();
    }
  } close_db{db};
  // Whatever the manifest alone can refuse is refused before anything is unpacked.
  checkCompatible(db ? std::string(database::Dialect(*db)) : "sqlite", m);
  checkTableList(m);
  const std::string sqlite_path = m.dialect == "sqlite" ? database::SQLitePath(cfg) : std::string();
  for (const auto& [where, needed] : restoreSpaceNeeds(m, dir.string(), sqlite_path)) checkFreeSpace(where, needed);
  // The second reading unpacks, holding every entry to the verified listing, so that a
  // file changed since cannot write more than was checked above.
  Extractor extract(dir);
  ReadVerifiedArchive(file, passphrase, m,
                      [&](const std::string& name, io::Reader& r) { extract(name, r); });
  // Sizes and digests only prove that the file is the one the backup listed; a database
  // that cannot be opened must not replace the installation's before the server finds out.
  if (m.dialect == "sqlite") checkRestoredSQLite((dir / "db" / "tamrel.db").string(), m.migration_version);
  return restoreInto(ctx, cfg, db, m, dir, stamp, force, replace_schema);
}

}  // namespace tamrel::backup
