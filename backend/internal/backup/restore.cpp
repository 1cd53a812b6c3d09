#include "internal/backup/restore.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "internal/backup/dump.hpp"
#include "internal/config/config.hpp"
#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/logger/logger.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/stream.hpp"
#include "platform/sql/introspect.hpp"

namespace tamrel::backup {
namespace fs = std::filesystem;

std::function<void(std::string_view point)> restoreFaultForTest;

namespace {

void Fault(std::string_view point) {
  if (restoreFaultForTest) restoreFaultForTest(point);
  // Tests of a restore that is killed at a named step set this in the child's environment.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  static const std::string kill_at = env("TAMREL_RESTORE_KILL_AT");
  static const std::string stop_at = env("TAMREL_RESTORE_STOP_AT");
  if (!kill_at.empty() && point == kill_at) ::kill(::getpid(), SIGKILL);
  if (!stop_at.empty() && point == stop_at) ::kill(::getpid(), SIGSTOP);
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

// --- the journal ---
//
// A restore changes the installation in two phases. First every replacement is put
// beside its target under a temporary name and flushed to disk, while nothing the
// installation uses has changed; then, once the database side is committed, the
// replacements are renamed into place. The journal in ./data says which phase a restore
// reached, so that a start after a kill or a power loss either takes the staged copies
// away (the installation keeps its data) or finishes the renames (it gets the backup's),
// and database and files always end on the same side.

constexpr const char* kJournalName = "restore-journal.json";
// The status of the row in schema_migrations that the import's transaction writes: it
// tells a later start whether a commit that the journal could not record went through.
constexpr const char* kTokenStatus = "restoring";

fs::path DataDir() { return fs::absolute("data"); }
fs::path JournalPath() { return DataDir() / kJournalName; }

bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("open {}: {}", dir.string(), std::strerror(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) throw Error(fmt::format("sync {}: {}", dir.string(), std::strerror(err)));
}

// Flushes a staged file, or every file and folder of a staged folder, to disk.
void SyncTree(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    for (const auto& e : fs::directory_iterator(path)) SyncTree(e.path());
    SyncDir(path);
    return;
  }
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw Error(fmt::format("sync {}: {}", path.string(), std::strerror(err)));
}

void SyncParent(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty() && fs::is_directory(parent, ec)) SyncDir(parent);
}

// One item the restore replaces or takes away. `staged` is where its replacement waits
// (empty: the item only goes aside); `aside` is where the current item goes (empty: the
// replacement overwrites it, as the placed configuration does).
struct JournalItem {
  std::string name;  // the archive name, for messages
  std::string orig;
  std::string aside;
  std::string staged;
};

struct Journal {
  std::string state;  // "staging", "committing", "committed" or "undoing"
  std::string dialect;
  std::string work;
  std::string aside;
  int64_t token = 0;
  std::vector<JournalItem> items;
};

void WriteJournal(const Journal& j) {
  boost::json::object o;
  o["state"] = j.state;
  o["dialect"] = j.dialect;
  o["work"] = j.work;
  o["aside"] = j.aside;
  o["token"] = j.token;
  boost::json::array items;
  for (const auto& it : j.items) {
    items.push_back(boost::json::object{
        {"name", it.name}, {"orig", it.orig}, {"aside", it.aside}, {"staged", it.staged}});
  }
  o["items"] = std::move(items);
  io::WriteFileAtomic(JournalPath().string(), boost::json::serialize(o), 0600);
}

std::optional<Journal> ReadJournal() {
  std::ifstream in(JournalPath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    boost::json::object o = boost::json::parse(text).as_object();
    auto str = [](const boost::json::object& from, const char* key) {
      return std::string(from.at(key).as_string());
    };
    Journal j;
    j.state = str(o, "state");
    j.dialect = str(o, "dialect");
    j.work = str(o, "work");
    j.aside = str(o, "aside");
    j.token = o.at("token").as_int64();
    for (const auto& v : o.at("items").as_array()) {
      const auto& it = v.as_object();
      j.items.push_back({str(it, "name"), str(it, "orig"), str(it, "aside"), str(it, "staged")});
    }
    return j;
  } catch (const std::exception& e) {
    throw Error(fmt::format("read {}: {}", JournalPath().string(), e.what()));
  }
}

void RemoveJournal() {
  std::error_code ec;
  fs::remove(JournalPath(), ec);
  SyncDir(DataDir());
}

// Removes every staged replacement; nothing the installation uses is touched.
void DropStaged(const Journal& j, std::vector<std::string>& errs) {
  for (const auto& it : j.items) {
    if (it.staged.empty()) continue;
    std::error_code ec;
    fs::remove_all(it.staged, ec);
    if (ec) errs.push_back(fmt::format("remove {}: {}", it.staged, ec.message()));
  }
}

// Renames every staged replacement into place, the current items aside first. Each step
// can be repeated: an item whose replacement is no longer staged is in place already.
void RollForward(const Journal& j) {
  for (const auto& it : j.items) {
    Fault("place " + it.name);
    if (it.staged.empty()) {
      if (!Exists(it.orig)) continue;
      try {
        MakeDirs(fs::path(it.aside).parent_path());
        Rename(it.orig, it.aside);
      } catch (const std::exception& e) {
        throw Error::Wrap(fmt::format("move {} aside", it.orig), e);
      }
      continue;
    }
    if (!Exists(it.staged)) continue;
    if (Exists(it.orig) && !it.aside.empty()) {
      try {
        MakeDirs(fs::path(it.aside).parent_path());
        Rename(it.orig, it.aside);
      } catch (const std::exception& e) {
        throw Error::Wrap(fmt::format("move {} aside", it.orig), e);
      }
    }
    try {
      MakeDirs(fs::path(it.orig).parent_path());
      Rename(it.staged, it.orig);
    } catch (const std::exception& e) {
      throw Error::Wrap("restore " + it.name, e);
    }
  }
  for (const auto& it : j.items) {
    SyncParent(it.orig);
    if (!it.aside.empty()) SyncParent(it.aside);
  }
}

// Puts back what RollForward moved, newest first, and drops the staged copies; collects
// what could not go back instead of stopping. Only for a restore whose staging was
// complete, where an item that is no longer staged has been placed.
void RollBack(const Journal& j, std::vector<std::string>& errs) {
  for (auto it = j.items.rbegin(); it != j.items.rend(); ++it) {
    if (!it->staged.empty() && !Exists(it->staged) && Exists(it->orig)) {
      if (::rename(it->orig.c_str(), it->staged.c_str()) != 0) {
        errs.push_back(fmt::format("rename {} {}: {}", it->orig, it->staged, std::strerror(errno)));
        continue;
      }
    }
    if (it->aside.empty() || !Exists(it->aside)) continue;
    if (Exists(it->orig)) {
      errs.push_back(fmt::format("rename {} {}: {} is in the way", it->aside, it->orig, it->orig));
      continue;
    }
    if (::rename(it->aside.c_str(), it->orig.c_str()) != 0) {
      errs.push_back(fmt::format("rename {} {}: {}", it->aside, it->orig, std::strerror(errno)));
    }
  }
  DropStaged(j, errs);
  for (const auto& it : j.items) {
    try {
      SyncParent(it.orig);
    } catch (const std::exception& e) {
      errs.push_back(e.what());
    }
  }
}

std::string Joined(const std::vector<std::string>& errs) {
  std::string out;
  for (const auto& e : errs) out += (out.empty() ? "" : "; ") + e;
  return out;
}

bool TokenCommitted(const Ctx& ctx, sql::Executor& ex, int64_t token) {
  if (!sql::HasTable(ctx, ex, "schema_migrations")) return false;
  auto row = ex.QueryRow(ctx, "SELECT COUNT(*) FROM schema_migrations WHERE version = ? AND status = ?",
                         {token, std::string(kTokenStatus)});
  return row && row->Int64(0) > 0;
}

void DropToken(const Ctx& ctx, sql::Executor& ex, int64_t token) {
  ex.Exec(ctx, "DELETE FROM schema_migrations WHERE version = ? AND status = ?", {token, std::string(kTokenStatus)});
}

// After a restore that may not have committed: every id sequence hands out more than
// its table's largest id and, where `before` knows it, no less than before the restore.
// A failure is only logged; every start of the server checks the sequences again.
void RaiseSequencesAfterRollback(const Ctx& ctx, sql::Executor& db, const std::map<std::string, int64_t>& before) {
  try {
    RaisePGSequences(ctx, db, before);
  } catch (const std::exception& e) {
    logger::L().Warn("restore: moving the id sequences past the tables' ids failed; the next start of the server does it",
                     {logger::Err(e)});
  }
}

// The end of a restore whose replacements are all in place.
void FinishCommitted(const Ctx& ctx, const Journal& j, sql::Executor* db) {
  if (j.token != 0 && db != nullptr) {
    try {
      DropToken(ctx, *db, j.token);
    } catch (const std::exception& e) {
      logger::L().Warn("restore: removing the commit mark failed", {logger::Err(e)});
    }
  }
  std::error_code ec;
  fs::remove_all(j.work, ec);
  RemoveJournal();
}

enum class LockMode { kShared, kExclusive };

// Locks ./data without waiting: shared for the commands that use the installation beside
// each other (serve, backup), exclusive for a restore and for bringing an interrupted one
// to one side. The hold is empty when another process holds a lock that conflicts.
InstallationHold TryLockData(LockMode mode) {
  const fs::path dir = DataDir();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("open {}: {}", dir.string(), std::strerror(errno)));
  if (::flock(fd, (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return InstallationHold(fd);
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return InstallationHold();
  throw Error(fmt::format("lock {}: {}", dir.string(), std::strerror(err)));
}

// Removes the work folders that restores killed while unpacking left, and a journal
// write they left half done. Only while no restore runs.
void RemoveRestoreLeftovers() {
  std::error_code ec;
  fs::remove(DataDir() / (std::string(".") + kJournalName + ".tmp"), ec);
  fs::path work_root = DataDir() / "backups";
  for (const auto& e : fs::directory_iterator(work_root, ec)) {
    if (e.path().filename().string().rfind("restore-", 0) != 0 || !e.is_directory(ec)) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
    if (!rm) logger::L().Info("removed the work folder of an interrupted restore", {{"path", e.path().string()}});
  }
}

// With the data folder locked: brings an interrupted restore to one side and removes
// the work folders of earlier runs.
void RecoverLocked(const Ctx& ctx, const config::Config& cfg) {
  std::error_code ec;
  fs::remove(DataDir() / (std::string(".") + kJournalName + ".tmp"), ec);
  if (std::optional<Journal> j = ReadJournal()) {
    std::unique_ptr<sql::DB> db;
    auto connect = [&]() -> sql::DB& {
      if (!db) db = database::Connect(cfg);
      return *db;
    };
    bool forward = j->state == "committed";
    if (j->state == "committing") {
      try {
        forward = TokenCommitted(ctx, connect(), j->token);
      } catch (const std::exception& e) {
        throw Error::Wrap("check the database of an interrupted restore", e);
      }
    }
    if (forward) {
      try {
        RollForward(*j);
      } catch (const std::exception& e) {
        throw Error::Wrap(fmt::format("finish an interrupted restore (the data from before it is in {})", j->aside), e);
      }
      sql::DB* with = nullptr;
      if (j->token != 0) {
        try {
          with = &connect();
        } catch (const std::exception& e) {
          logger::L().Warn("restore: removing the commit mark failed", {logger::Err(e)});
        }
      }
      FinishCommitted(ctx, *j, with);
      logger::L().Warn(
          "an interrupted restore was finished: the database and the stored files are now the backup's",
          {{"aside", j->aside}});
    } else {
      std::vector<std::string> errs;
      // Before the commit nothing was moved yet (and an item not staged yet reads like one
      // already placed): only the staged copies go.
      if (j->state == "undoing") {
        RollBack(*j, errs);
      } else {
        DropStaged(*j, errs);
      }
      if (!errs.empty()) {
        throw Error(fmt::format("roll back an interrupted restore: {}; the data from before it is in {}",
                                Joined(errs), j->aside));
      }
      fs::remove_all(j->aside, ec);
      fs::remove_all(j->work, ec);
      RemoveJournal();
      logger::L().Warn(
          "an interrupted restore was rolled back: the database and the stored files are as before it");
      // Its import had moved PostgreSQL's sequences to the backup's ids, and the rollback
      // of the import does not take that back.
      if (j->dialect == "postgres") {
        try {
          RaiseSequencesAfterRollback(ctx, connect(), {});
        } catch (const std::exception& e) {
          logger::L().Warn("restore: moving the id sequences past the tables' ids failed; the next start of the server does it",
                           {logger::Err(e)});
        }
      }
    }
    if (db) db->Close();
  }
  RemoveRestoreLeftovers();
}

int64_t NewToken() {
  std::random_device rd;
  uint64_t r = (uint64_t{rd()} << 32) | rd();
  // Negative, so that it can never be a migration's version.
  return -static_cast<int64_t>(r % (uint64_t{1} << 50)) - 1;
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
  result.moved_aside = aside.string();

  Journal j;
  j.dialect = m.dialect;
  j.work = work.string();
  j.aside = aside.string();
  auto plan = [&](const std::string& name, const std::string& orig, bool replaced) {
    j.items.push_back({name, orig, (aside / fs::path(name).lexically_normal()).string(),
                       replaced ? orig + ".restore-new" : ""});
  };

  const bool sqlite = m.dialect == "sqlite";
  std::string db_item;
  if (sqlite) {
    std::string path = database::SQLitePath(cfg);
    if (db) db->Close();
    db.reset();
    std::string base = fs::path(path).filename().string();
    for (const char* suffix : {"-wal", "-shm", "-journal"}) plan("db/" + base + suffix, path + suffix, false);
    db_item = "db/" + base;
    plan(db_item, path, true);
  }
  std::vector<Entry> set = DataFiles(cfg);
  bool has_documents = false;
  for (const auto& e : set) has_documents = has_documents || e.name == "data/documents";
  if (!has_documents) set.push_back({"", "data/documents"});
  std::string refused;
  for (const auto& e : set) {
    if (e.name == "config.yaml") continue;
    std::error_code ec;
    bool in_backup = fs::exists(work / fs::path(e.name), ec);
    if (e.src.empty()) {
      // Documents of a backup whose installation kept them locally, while this one has
      // no local folder for them: refuse rather than drop them silently.
      if (in_backup) {
        refused = "restore " + e.name +
                  ": onlyoffice.local.dir is not set, there is no folder for the stored documents";
      }
      continue;
    }
    plan(e.name, fs::absolute(e.src).lexically_normal().string(), in_backup);
  }
  if (!cfg.config_file.empty()) {
    std::error_code ec;
    if (fs::exists(work / "config.yaml", ec)) {
      std::string to = cfg.config_file + ".restored";
      j.items.push_back({"config.yaml", to, "", to + ".restore-new"});
      result.config_restored = to;
    }
  }

  PendingDatabase pending;
  if (!sqlite) {
    try {
      restoreDatabase(ctx, *db, m, (work / "db").string(), force, replace_schema, pending);
    } catch (const std::exception& e) {
      // No stored file has been touched; but tables MySQL dropped stay dropped, and the
      // operator must be told so.
      if (pending.irreversible.empty()) throw;
      throw Error(std::string(e.what()) + "; " + pending.irreversible);
    }
  }

  // Up to the commit nothing the installation uses has changed: a failure only takes the
  // staged copies and the import back.
  auto abandon = [&](const std::exception& e) -> Error {
    if (pending.tx && pending.tx->active()) {
      try {
        pending.tx->Rollback(ctx);
      } catch (...) {
        // A lost connection rolls back on the server's side as well.
      }
    }
    std::vector<std::string> errs;
    DropStaged(j, errs);
    if (errs.empty()) {
      try {
        RemoveJournal();
      } catch (...) {
        // Left for the next start, which drops what the journal names.
      }
    }
    if (pending.irreversible.empty()) return Error(std::string(e.what()) + "; 已还原为恢复前的数据");
    return Error(std::string(e.what()) + "; 文件已还原为恢复前的数据,但" + pending.irreversible);
  };
  try {
    j.state = "staging";
    WriteJournal(j);
    if (!refused.empty()) throw Error(refused);
    for (const auto& it : j.items) {
      if (it.staged.empty()) continue;
      fs::path from = work / fs::path(it.name);
      if (it.name == db_item) {
        from = work / "db" / "tamrel.db";
        try {
          CopyFileSynced(from.string(), it.staged, "sqlite copy");
        } catch (const std::exception& e) {
          throw Error::Wrap("restore sqlite file", e);
        }
        continue;
      }
      try {
        Fault("stage " + it.name);
        std::error_code ec;
        fs::remove_all(it.staged, ec);
        MakeDirs(fs::path(it.staged).parent_path());
        if (::rename(from.c_str(), it.staged.c_str()) != 0) {
          // The configuration often lives on another file system than ./data.
          if (errno != EXDEV || it.name != "config.yaml") Rename(from, it.staged);
          CopyFileSynced(from.string(), it.staged);
        }
        SyncTree(it.staged);
        SyncParent(it.staged);
      } catch (const std::exception& e) {
        throw Error::Wrap("restore " + it.name, e);
      }
    }
    if (pending.tx) {
      j.token = NewToken();
      pending.tx->Exec(ctx, "INSERT INTO schema_migrations (version, status) VALUES (?, ?)",
                       {j.token, std::string(kTokenStatus)});
      j.state = "committing";
      WriteJournal(j);
      Fault("commit");
      try {
        pending.tx->Commit(ctx);
      } catch (const std::exception& e) {
        throw Error::Wrap("commit database import", e);
      }
    } else {
      Fault("commit");
      j.state = "committed";
      WriteJournal(j);
    }
  } catch (const std::exception& e) {
    if (j.state != "committing" || !pending.tx || pending.tx->active()) throw abandon(e);
    // The commit was sent and failed: whether it went through only the database knows.
    std::optional<bool> through;
    try {
      if (db) through = TokenCommitted(ctx, *db, j.token);
    } catch (...) {
    }
    if (!through) {
      throw Error(std::string(e.what()) +
                  "; 无法确认数据库是否已恢复,下次启动时会按数据库中的结果完成或撤销这次恢复");
    }
    if (!*through) throw abandon(e);
  }
  if (!sqlite) {
    j.state = "committed";
    try {
      WriteJournal(j);
    } catch (const std::exception&) {
      // "committing" with the mark in the database reads the same at the next start.
    }
  }
  Fault("committed");
  try {
    RollForward(j);
  } catch (const std::exception& e) {
    if (!sqlite) {
      throw Error(std::string(e.what()) +
                  "; 数据库已恢复为备份中的数据,其余文件下次启动(serve、backup 或 restore)时会自动放好");
    }
    j.state = "undoing";
    try {
      WriteJournal(j);
    } catch (...) {
      // A start that finds "committed" finishes the restore instead: one side all the same.
    }
    std::vector<std::string> errs;
    RollBack(j, errs);
    if (errs.empty()) {
      std::error_code ec;
      fs::remove_all(aside, ec);
      RemoveJournal();
      throw Error(std::string(e.what()) + "; 已还原为恢复前的数据");
    }
    throw Error(std::string(e.what()) +
                fmt::format("; 还原现有数据时出错({}),原文件在 {},请手工放回", Joined(errs), aside.string()));
  }
  Fault("finish");
  FinishCommitted(ctx, j, db.get());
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

RestoreResult Restore(const Ctx& ctx, const config::Config& cfg, const std::string& file,
                      std::string_view passphrase, bool force, bool replace_schema) {
  checkServiceStopped(cfg.server.port);
  MakeDirs(DataDir());
  InstallationHold lock = TryLockData(LockMode::kExclusive);
  if (!lock.held()) {
    // A shared lock is what the commands that use the installation hold; only a restore
    // (or a start finishing one) holds it exclusively.
    if (TryLockData(LockMode::kShared).held()) {
      throw Error(
          "this installation is in use by a running tamrel service or backup: stop the service and "
          "let the backup end before restoring");
    }
    throw Error("another restore is running in this installation: wait until it ends");
  }
  RecoverLocked(ctx, cfg);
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
  // PostgreSQL's sequences stay where the import sets them even when its transaction
  // rolls back: what they would hand out now is kept, to be put back if the restore
  // does not end with the backup's data.
  const bool pg = db && db->dialect().kind() == sql::Dialect::Kind::kPostgres;
  std::map<std::string, int64_t> sequences;
  if (pg) sequences = RaisePGSequences(ctx, *db);
  try {
    return restoreInto(ctx, cfg, db, m, dir, stamp, force, replace_schema);
  } catch (...) {
    if (pg) RaiseSequencesAfterRollback(ctx, *db, sequences);
    throw;
  }
}

const ErrorKind kErrRestoreRunning{"a restore is running in this installation"};

InstallationHold::~InstallationHold() {
  if (fd_ >= 0) ::close(fd_);
}

InstallationHold& InstallationHold::operator=(InstallationHold&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InstallationHold OpenInstallation(const Ctx& ctx, const config::Config& cfg, std::chrono::milliseconds wait_limit) {
  MakeDirs(DataDir());
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  const auto limit_s = std::chrono::ceil<std::chrono::seconds>(wait_limit).count();
  bool waited = false;
  for (;;) {
    // Held shared, no restore can start or be under way. What one left is brought to one
    // side under the exclusive lock, so that two starts never do it at once; a start that
    // cannot have that lock goes back to looking, because another start may have done the
    // work already and now hold the installation shared for as long as it runs.
    if (InstallationHold shared = TryLockData(LockMode::kShared); shared.held()) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(JournalPath(), ec))) {
        RemoveRestoreLeftovers();
        if (waited) logger::L().Warn("the restore that this start waited for has ended; going on");
        return shared;
      }
      shared = InstallationHold();
      if (InstallationHold exclusive = TryLockData(LockMode::kExclusive); exclusive.held()) {
        RecoverLocked(ctx, cfg);
        continue;
      }
    }
    if (!waited) {
      logger::L().Warn("a restore is running in this installation; waiting for it to end",
                       {{"wait_limit_seconds", limit_s}});
      waited = true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw Error(kErrRestoreRunning,
                  fmt::format("a restore is still running in this installation after waiting {} s for "
                              "it: start again once it has ended",
                              limit_s));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now));
  }
}

}  // namespace tamrel::backup
