#include "cmd/server/serve.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/auth/secret.hpp"
#include "internal/backup/dump.hpp"
#include "internal/backup/restore.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/config/config.hpp"
#include "internal/container/container.hpp"
#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/database/models.hpp"
#include "internal/handler/admission.hpp"
#include "internal/logger/logger.hpp"
#include "internal/seed/seed.hpp"
#include "internal/usecase/documenttemplateconfigcrud/documenttemplateconfigcrud.hpp"
#include "platform/base/error.hpp"
#include "platform/http/server.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::cmd {
namespace {

// Leaves what `p` holds for the rest of the process, held where a leak checker sees it:
// threads that outlive the stop (services, detached workers) may still reach it, so it is
// never freed, and at the exit it is still in use rather than lost.
template <typename T>
void KeepForTheProcess(std::unique_ptr<T>& p) {
  [[maybe_unused]] static T* volatile kept = nullptr;  // volatile: the store must stay
  kept = p.release();
}

constexpr auto kShutdownGrace = std::chrono::seconds(8);

void InitLogger(const config::Config& cfg) {
  const char* env = std::getenv("TAMREL_LOG_LEVEL");
  logger::Init(env != nullptr && *env != '\0' ? std::string_view(env) : cfg.log.level);
}

// Every connection holds a descriptor: take all that the system grants (the soft limit
// up to the hard one). The server keeps its connections well below whatever this gives.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logger::L().Warn("raising the open-file limit failed", {logger::Err(std::strerror(errno))});
  }
}

// Creates `dir` with its missing parents (0755); a fatal entry on failure.
void MakeDir(const char* dir, const char* fatal_msg) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) logger::L().Fatal(fatal_msg, {logger::Err(std::string(dir) + ": " + ec.message())});
}

uint16_t ParsePort(const std::string& text) {
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 65535) {
    throw Error("listen tcp :" + text + ": invalid port");
  }
  return static_cast<uint16_t>(v);
}

// Ends the process when the launcher that started it is gone: the parent process id no
// longer matches. A value that is not a positive integer starts no watch.
void WatchLauncher(const char* pid_text) {
  long long pid = 0;
  std::string_view t(pid_text);
  auto r = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || pid <= 0) return;
  std::thread([pid] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      if (static_cast<long long>(getppid()) != pid) {
        logger::L().Warn("launcher is gone, exiting", {{"launcher", pid}});
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
  }).detach();
}

// Settles the token signing secret before any component copies it.
void ResolveJWTSecret(config::Config& cfg) {
  auth::ResolvedSecret r;
  try {
    r = auth::ResolveSecret(cfg.jwt.secret, std::filesystem::path("data") / "jwt.key");
  } catch (const std::exception& e) {
    logger::L().Fatal("resolve jwt secret failed", {logger::Err(e)});
  }
  if (r.generated) {
    logger::L().Warn(
        "jwt.secret 未配置或为默认/弱密钥,已生成随机密钥 data/jwt.key;已登录用户需重新登录一次");
  } else if (r.from_file) {
    logger::L().Info("using jwt secret from data/jwt.key");
  }
  cfg.jwt.secret = r.secret;
}

}  // namespace

void RunServer(config::Config& cfg, const sigset_t& stop_signals) {
  InitLogger(cfg);
  const char* launcher_pid = std::getenv("TAMREL_LAUNCHER_PID");
  bool managed = launcher_pid != nullptr && *launcher_pid != '\0';
  if (managed) WatchLauncher(launcher_pid);

  MakeDir("data", "create data dir failed");
  // Held until the process ends: no restore replaces the database and the stored files
  // under a running server. One that is running is waited for, and what a killed one
  // left is brought to one side before anything opens them.
  backup::InstallationHold installation;
  try {
    installation = backup::OpenInstallation(Ctx::Background(), cfg);
  } catch (const Error& e) {
    if (errors::Is(e, backup::kErrRestoreRunning)) logger::L().Fatal("not starting while a restore runs", {logger::Err(e)});
    logger::L().Fatal("interrupted restore could not be brought to one side", {logger::Err(e)});
  } catch (const std::exception& e) {
    logger::L().Fatal("interrupted restore could not be brought to one side", {logger::Err(e)});
  }
  ResolveJWTSecret(cfg);
  MakeDir("data/uploads", "create uploads dir failed");

  Ctx ctx = Ctx::Background();
  std::unique_ptr<sql::DB> db;
  try {
    db = database::Connect(cfg);
  } catch (const std::exception& e) {
    logger::L().Fatal("database connect failed", {logger::Err(e)});
  }
  try {
    database::RunMigrations(ctx, *db);
  } catch (const std::exception& e) {
    logger::L().Fatal("migrations failed", {logger::Err(e)});
  }
  try {
    database::AutoMigrate(ctx, *db);
  } catch (const std::exception& e) {
    logger::L().Fatal("automigrate failed", {logger::Err(e)});
  }
  // A restore's import moves PostgreSQL's sequences to the backup's ids, and a rollback
  // does not take that back; a restore killed before it could set them right leaves them
  // behind the rows, and every creation would clash with an existing id.
  if (db->dialect().kind() == sql::Dialect::Kind::kPostgres) {
    try {
      std::vector<std::string> raised;
      backup::RaisePGSequences(ctx, *db, {}, &raised);
      if (!raised.empty()) {
        std::string tables;
        for (const auto& t : raised) tables += (tables.empty() ? "" : ",") + t;
        logger::L().Warn("id sequences were behind their tables' ids and were moved past them", {{"tables", tables}});
      }
    } catch (const std::exception& e) {
      logger::L().Warn("checking the id sequences failed", {logger::Err(e)});
    }
  }

  try {
    seed::SeedIfEmpty(ctx, *db);
  } catch (const std::exception& e) {
    logger::L().Fatal("seed failed", {logger::Err(e)});
  }
  // Every company's library gets its built-in rows; a failure leaves the rest to the
  // lazy seeding of the first read.
  try {
    documenttemplateconfigcrud::EnsureBuiltinTemplates(Ctx::Background(), *db);
  } catch (const std::exception& e) {
    logger::L().Warn("seed built-in document templates failed", {logger::Err(e)});
  }

  // The components live as long as the process.
  container::Engine engine;
  try {
    engine = container::NewEngine(*db, cfg);
  } catch (const std::exception& e) {
    logger::L().Fatal("container init failed", {logger::Err(e)});
  }
  http::Router& router = *engine.router;

  logger::L().Info("tamrel starting", {{"port", cfg.server.port},
                                       {"version", buildinfo::kVersion},
                                       {"managed", managed}});

  RaiseDescriptorLimit();
  http::ServerOptions opts;
  // For tests: a shorter window of the streamed replies' minimum rate (64 KiB per window).
  if (const char* w = std::getenv("TAMREL_STREAM_RATE_WINDOW_MS"); w != nullptr && *w != '\0') {
    long ms = std::strtol(w, nullptr, 10);
    if (ms > 0) opts.stream_rate_window = std::chrono::milliseconds(ms);
  }
  // Requests wait for the workers in their user's turn; the health check and the
  // client's files never wait.
  opts.admit = handler::NewAdmission(router, engine.components->authn());
  // A handler that finds every read connection in use blocks its thread: with one for
  // each handler thread, none waits unless a blocked wait has let another thread run.
  db->SetReadConnections(std::max(sql::DB::DefaultReadConnections(), http::HandlerThreads(opts)));
  std::unique_ptr<http::Server> server;
  try {
    opts.port = ParsePort(cfg.server.port);
    server = std::make_unique<http::Server>(opts, router);
    server->Start();
  } catch (const std::exception& e) {
    logger::L().Fatal("server exited", {logger::Err(e)});
  }

  // The stop signals are blocked in every thread; wait for one here.
  int sig = 0;
  sigwait(&stop_signals, &sig);
  logger::L().Info("shutting down");
  if (!server->Shutdown(kShutdownGrace)) {
    logger::L().Warn("graceful shutdown incomplete",
                     {logger::Err("context deadline exceeded")});
    // Handlers still running hold the process; leave without waiting for them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  server->Wait();
  // Closing the connections checkpoints SQLite's write-ahead log into the database file
  // and removes it, so the file alone is whole after a clean stop. Background services
  // that still reach for the database are refused from here on; the handle itself stays.
  db->Close();
  // The components, the router, the server and the database handle go with the process.
  KeepForTheProcess(engine.router);
  KeepForTheProcess(engine.components);
  KeepForTheProcess(server);
  KeepForTheProcess(db);
}

}  // namespace tamrel::cmd
