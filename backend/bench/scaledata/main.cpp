// Makes the scale data set in a fresh database:
//
//   tamrel_scaledata --workdir DIR [--driver sqlite|mysql|postgres --dsn DSN] [--seed N]
//                    [--reduced] [--password PW] [--force]
//
// With SQLite the database is DIR/data/tamrel.db (the server's default when it runs in
// DIR); an existing file is refused unless --force. Attachment files go to
// DIR/data/uploads. The summary is one JSON line on standard output; log lines go to
// standard error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "bench/scaledata/scale_data.hpp"
#include "internal/config/config.hpp"
#include "internal/database/database.hpp"
#include "internal/logger/logger.hpp"

namespace fs = std::filesystem;
using namespace tamrel;

namespace {

constexpr const char* kUsage =
    "usage: tamrel_scaledata --workdir DIR [--driver sqlite|mysql|postgres --dsn DSN] [--seed N] "
    "[--reduced] [--password PW] [--force]\n";

[[noreturn]] void Fail(const std::string& msg) {
  std::cerr << "tamrel_scaledata: " << msg << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string workdir, driver = "sqlite", dsn, password;
  uint64_t seed = 1;
  bool reduced = false, force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(std::string(a) + " needs a value\n" + kUsage);
      return argv[++i];
    };
    if (a == "--workdir") {
      workdir = value();
    } else if (a == "--driver") {
      driver = value();
    } else if (a == "--dsn") {
      dsn = value();
    } else if (a == "--seed") {
      const std::string v = value();
      char* end = nullptr;
      seed = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0') Fail("--seed needs a whole number");
    } else if (a == "--password") {
      password = value();
      if (password.empty()) Fail("--password must not be empty");
    } else if (a == "--reduced") {
      reduced = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      Fail("unknown argument " + std::string(a) + "\n" + kUsage);
    }
  }
  if (workdir.empty()) Fail(std::string("--workdir is required\n") + kUsage);
  if (driver != "sqlite" && driver != "mysql" && driver != "postgres") Fail("--driver must be sqlite, mysql or postgres");
  if (driver != "sqlite" && dsn.empty()) Fail("--driver " + driver + " needs --dsn");
  if (driver == "sqlite" && !dsn.empty()) Fail("--dsn is for mysql and postgres; SQLite uses DIR/data/tamrel.db");

  // Log lines stay off standard output, which carries only the summary; the batches are
  // slow statements by design, so only errors are worth a line.
  logger::Init("error");
  logger::SetSink([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  });

  const fs::path data = fs::absolute(workdir) / "data";
  std::error_code ec;
  fs::create_directories(data / "uploads", ec);
  if (ec) Fail("create " + (data / "uploads").string() + ": " + ec.message());

  config::Config cfg;
  cfg.database.driver = driver;
  cfg.database.dsn = dsn;
  if (driver == "sqlite") {
    const fs::path db = data / "tamrel.db";
    if (fs::exists(db)) {
      if (!force) Fail(db.string() + " exists; pass --force to replace it");
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    }
    cfg.database.dsn = db.string();
  }

  try {
    Ctx ctx = Ctx::Background();
    std::unique_ptr<sql::DB> db = database::Connect(cfg);
    scaledata::PrepareSchema(ctx, *db);
    scaledata::Options opts;
    opts.seed = seed;
    opts.sizes = reduced ? scaledata::Sizes::Reduced() : scaledata::Sizes::Full();
    opts.password = password;
    opts.upload_dir = (data / "uploads").string();
    scaledata::Summary sum = scaledata::MakeScaleData(ctx, *db, opts);
    std::cout << sum.JSON() << std::endl;
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
