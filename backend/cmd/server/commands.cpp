/*
 * Carries out the one-shot commands for backup, restore, upgrade, rollback and version listing,
 * and turns their outcome into an exit code. Both entry points ask Delegate first, which may hand
 * the whole command line to the installed current version's program; when it returns nothing, they
 * call RunCommand. RunCommand picks a function by name, and that function parses its own flags,
 * does the work and reports failure by throwing, so the error text and exit code 1 are produced in
 * one place. HasMigratedDatabase stands apart from this path: the launcher role receives it as a
 * callback.
 */
#include "cmd/server/commands.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "internal/backup/restore.hpp"
#include "internal/backup/service.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/config/config.hpp"
#include "internal/logger/logger.hpp"
#include "internal/upgrade/manifest.hpp"
#include "internal/upgrade/rollback.hpp"
#include "internal/upgrade/stager.hpp"
#include "internal/upgrade/store.hpp"
#include "internal/upgrade/version.hpp"
#include "internal/utils/loose_date.hpp"
#include "internal/utils/text.hpp"
#include "platform/base/error.hpp"
#include "platform/flags/flags.hpp"
#include "platform/process/run.hpp"

namespace tamrel::cmd {

const char* const kUsage =
    "用法:\n"
    "  tamrel                         启动服务(启动器:按 data/versions/current 运行对应版本,负责升级与回退)\n"
    "  tamrel serve                   不经启动器直接运行业务程序(不能在线升级)\n"
    "  tamrel backup [--out DIR]      立即备份一次。默认传到 config.yaml 里 backup.targets 的全部目标;\n"
    "                                 给了 --out 则只写到该目录(不需要在配置里启用 backup)\n"
    "  tamrel restore --file FILE [--force]\n"
    "                                 停服后从备份恢复。加密的备份用 TAMREL_BACKUP_PASSPHRASE 或\n"
    "                                 backup.passphrase 提供口令。--force 允许覆盖非空的外部数据库\n"
    "  tamrel upgrade --check         联网检查最新版本\n"
    "  tamrel upgrade --online        联网下载最新版本并就绪,重启服务后生效\n"
    "  tamrel upgrade --file FILE     校验离线升级包(.upgrade)并就绪,重启服务后生效\n"
    "  tamrel rollback                停服后执行:回到上一次升级前的版本,并恢复那次升级前的备份\n"
    "  tamrel versions                列出已安装的版本\n"
    "  tamrel version                 打印当前版本号\n";

namespace {

// Flag text goes to `ferr`, not to a stream, because RunCommand decides whether it is shown. The
// two closing checks come after the report, so a failed run still lists what happened at each
// target.
void BackupCommand(config::Config& cfg, const std::vector<std::string>& args, std::string* ferr,
                   std::ostream& print) {
  std::string out, trigger;
  int64_t keep = 0;
  flags::FlagSet fs("backup");
  fs.String(&out, "out", "", "只写到这个目录,忽略配置里的 backup.targets");
  fs.Int(&keep, "keep", 0, "配合 --out:该目录只保留最近 N 份");
  fs.String(&trigger, "trigger", "cli", "记录里的触发方式(启动器做升级前备份时传 pre_upgrade)");
  fs.Parse(args, ferr);
  // With --out the directory becomes the sole target, replacing the configured ones in the
  // caller's `cfg` for this process. `keep` is read only here; without --out it has no effect.
  if (!out.empty()) {
    std::error_code ec;
    // The path is stored absolute, so the target no longer depends on the working directory.
    auto abs = std::filesystem::absolute(out, ec);
    if (ec) throw Error(ec.message());
    config::BackupTarget t;
    t.type = "local";
    t.path = abs.string();
    t.keep = static_cast<int>(keep);
    cfg.backup.targets = {t};
    cfg.backup.config_error.clear();
  }
  if (cfg.backup.targets.empty()) {
    throw Error("config.yaml 里没有配置 backup.targets,请配置后再试,或用 --out 指定目录");
  }
  // Held for the run, so that a restore neither starts under it nor runs beside it: the
  // backup waits for a running one and then takes what it left.
  backup::InstallationHold installation = backup::OpenInstallation(Ctx::Background(), cfg);
  std::unique_ptr<sql::DB> db = database::Connect(cfg);
  backup::Service service(*db, cfg);
  backup::Run run = service.Run(Ctx::Background(), trigger);
  print << fmt::format("备份文件: {} ({} 字节, sha256 {})\n", run.file, run.size, run.sha256);
  for (const auto& t : run.targets) {
    if (!t.ok) {
      print << fmt::format("  ✗ {}: {}\n", t.name, t.error);
    } else if (!t.warning.empty()) {
      print << fmt::format("  ✓ {} ({})\n", t.name, t.warning);
    } else {
      print << fmt::format("  ✓ {}\n", t.name);
    }
  }
  // Flushed before the throws below, so the per-target lines are out before RunCommand writes the
  // failure to the other stream.
  print.flush();
  if (!run.error.empty()) throw Error(run.error);
  // A partial run exits with 1 even though some targets may hold the file. A run that carries its
  // own error text has already thrown that above.
  if (run.status == "partial") throw Error("部分目标上传失败");
}

void RestoreCommand(config::Config& cfg, const std::vector<std::string>& args, std::string* ferr,
                    std::ostream& out) {
  std::string file;
  bool force = false, replace_schema = false;
  flags::FlagSet fs("restore");
  fs.String(&file, "file", "", "备份文件路径");
  fs.Bool(&force, "force", false, "允许覆盖非空的外部数据库");
  fs.Bool(&replace_schema, "replace-schema", false,
          "外部库先删除全部表再按备份重建(升级失败回退时由启动器使用)");
  fs.Parse(args, ferr);
  // The file is required; without it nothing is touched.
  if (file.empty()) throw Error("缺少 --file");
  auto result =
      backup::Restore(Ctx::Background(), cfg, file, cfg.backup.passphrase, force, replace_schema);
  out << result.Describe() << "\n";
}

// The release date of a manifest in local time as YYYY-MM-DD; the text as published
// when it is not a readable time.
std::string LocalDate(const std::string& released_at) {
  try {
    return utils::FormatDate(upgrade::ParseTime(released_at));
  } catch (const Error&) {
    return released_at;
  }
}

void UpgradeCommand(config::Config& cfg, const std::vector<std::string>& args, std::string* ferr,
                    std::ostream& out) {
  bool check = false, online = false;
  std::string file;
  flags::FlagSet fs("upgrade");
  fs.Bool(&check, "check", false, "联网检查最新版本");
  fs.Bool(&online, "online", false, "联网下载最新版本并就绪");
  fs.String(&file, "file", "", "离线升级包(.upgrade)");
  fs.Parse(args, ferr);
  // When several modes are given, --check wins over --online, and --online over --file: "--check
  // --online" only reports, and "--online --file x" never opens x.
  if (!check && !online && file.empty()) throw Error("请指定 --check、--online 或 --file");
  // Only the network modes need a source, so --file alone works with an empty one.
  if ((check || online) && cfg.upgrade.source.empty()) {
    throw Error("config.yaml 里 upgrade.source 为空(不联网),请用 --file 指定升级包");
  }
  upgrade::Stager stager(buildinfo::kVersion);
  if (check) {
    upgrade::Manifest m = stager.FetchManifest(Ctx::Background(), cfg.upgrade.source);
    out << "当前版本: " << buildinfo::kVersion << "\n最新版本: " << m.version << "(发布于 "
        << LocalDate(m.released_at) << ")\n";
    // CheckUpgradable answers by throwing. Its refusal is caught here and printed as a normal
    // result, so the command still exits with 0, whereas a failed manifest fetch above reaches
    // RunCommand and gives 1.
    try {
      upgrade::CheckUpgradable(m, buildinfo::kVersion);
      out << "有新版本,可执行 tamrel upgrade --online\n";
    } catch (const Error& e) {
      out << "无需升级: " << e.message() << "\n";
    }
    return;
  }
  upgrade::Stager::Result r =
      online ? stager.StageOnline(Ctx::Background(), cfg.upgrade.source, "cli", {})
             : stager.StageBundle(file, "cli", "cli");
  // The stager can also report failure in its result instead of throwing; rethrowing it gives both
  // kinds the same exit code.
  if (!r.error.empty()) throw Error(r.error);
  out << r.manifest.version
      << " 已校验并就绪。重启服务后生效,启动器会先自动备份,新版本没有就绪会自动回退。\n"
      << "重启服务: systemctl restart tamrel / ./stop.sh && ./start.sh / docker compose restart / "
         "Windows 服务管理器\n";
}

void RollbackCommand(std::ostream& out) {
  upgrade::Record rec = upgrade::RollbackLast(Ctx::Background());
  out << "已回退到 " << rec.to << ",并恢复了升级前备份 " << rec.backup_file << "。启动服务即可。\n";
}

void VersionsCommand(std::ostream& out) {
  std::string current = upgrade::ReadCurrent();
  out << "启动器: " << buildinfo::kVersion << "\n";
  // With no current version there is nothing to mark, so neither the list nor a pending upgrade is
  // printed.
  if (current.empty()) {
    out << "尚未由启动器接管(首次以 ./tamrel 启动服务后接管)";
    return;
  }
  for (const auto& v : upgrade::InstalledVersions()) out << (v == current ? "* " : "  ") << v << "\n";
  std::optional<upgrade::Pending> pending;
  // An unreadable pending record counts as none, so the versions already listed still end in
  // success.
  try {
    pending = upgrade::ReadPending();
  } catch (const Error&) {
  }
  if (pending) out << "待升级: " << pending->version << "(重启服务后生效)\n";
}

}  // namespace

int RunCommand(config::Config& cfg, const std::string& name, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err) {
  logger::Init("warning");
  if (name == "help" || name == "-h" || name == "--help") {
    out << kUsage;
    return 0;
  }
  if (name == "version" || name == "-v" || name == "--version") {
    out << buildinfo::kVersion << "\n";
    return 0;
  }
  using Runner = void (*)(config::Config&, const std::vector<std::string>&, std::string*, std::ostream&);
  // Stays null for "rollback" and "versions", which take no flags and have another signature. The
  // name test below must therefore name both, or they would be refused as unknown.
  Runner run = nullptr;
  if (name == "backup") run = BackupCommand;
  if (name == "restore") run = RestoreCommand;
  if (name == "upgrade") run = UpgradeCommand;
  if (run == nullptr && name != "rollback" && name != "versions") {
    err << "未知命令 " << utils::Quote(name) << "\n\n" << kUsage;
    return 2;
  }
  // Collects what flag parsing writes. It is printed only ahead of a failure and dropped on
  // success.
  std::string flag_text;
  try {
    if (run != nullptr) {
      run(cfg, args, &flag_text, out);
    } else if (name == "rollback") {
      RollbackCommand(out);
    } else {
      VersionsCommand(out);
    }
  } catch (const std::exception& e) {
    err << flag_text << "失败: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

bool HasMigratedDatabase(const config::Config& cfg) {
  if (cfg.database.driver == "sqlite") {
    // Opening a file that is not there would create it.
    std::error_code ec;
    // The error code overload does not throw; a path that cannot be examined counts as absent and
    // gives false.
    if (!std::filesystem::exists(database::SQLitePath(cfg), ec)) return false;
  }
  std::unique_ptr<sql::DB> db = database::Connect(cfg);
  int64_t v = database::AppliedMigrationVersion(Ctx::Background(), *db);
  db->Close();
  // Version 0 means no migration has been applied, so a reachable but unmigrated database gives
  // false.
  return v > 0;
}

// "versions", "help" and the short forms such as "-v" are not in the list and are answered by this
// program. Each doubt about the installed version below also returns nothing, which leaves the
// command here.
std::optional<int> Delegate(const std::vector<std::string>& args, std::ostream& err) {
  if (args.empty()) return std::nullopt;
  const std::string& name = args[0];
  if (name != "backup" && name != "restore" && name != "upgrade" && name != "version" &&
      name != "rollback") {
    return std::nullopt;
  }
  // A delegated run answers for itself, so two program files never hand a command back
  // and forth.
  const char* delegated = std::getenv("TAMREL_DELEGATED");
  if (delegated != nullptr && *delegated != '\0') return std::nullopt;
  if (!upgrade::IsValidVersion(buildinfo::kVersion)) return std::nullopt;
  std::string current;
  try {
    current = upgrade::ReadCurrent();
  } catch (const Error&) {
    return std::nullopt;
  }
  if (current.empty() || current == buildinfo::kVersion) return std::nullopt;
  std::string program = upgrade::ProgramPath(current);
  std::error_code ec;
  if (!std::filesystem::exists(program, ec)) return std::nullopt;
  // The command name stays in the arguments: "backup --out /b" becomes the program path followed
  // by "backup --out /b".
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    // The variable makes the child's own Delegate return nothing, so it runs the command itself.
    return process::RunProgram(argv, {"TAMREL_DELEGATED=1"}, false, std::chrono::milliseconds(0))
        .exit_code;
  } catch (const std::exception& e) {
    // Returns 1 rather than nothing: with nothing, the caller would go on to run the command with
    // this program as well.
    err << "失败: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tamrel::cmd
