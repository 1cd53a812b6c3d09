#include "internal/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/config/url.hpp"
#include "platform/base/error.hpp"
#include "platform/cron/cron.hpp"

namespace tamrel::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A scratch tree "<tmp>/parent/work" and a fake environment.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tamrel-config-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    work_ = root_ / "parent" / "work";
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  void WriteConfig(const std::string& content) { Write(work_ / "config.yaml", content); }

  Config LoadIt() {
    LoadOptions o;
    o.working_dir = work_.string();
    o.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return Load(o);
  }
  std::string LoadError() {
    try {
      LoadIt();
    } catch (const Error& e) {
      return e.message();
    }
    return "<no error>";
  }

  fs::path root_, work_;
  std::map<std::string, std::string> env_;
};

TEST_F(LoadTest, NoFileGivesTheDefaults) {
  Config c = LoadIt();
  EXPECT_EQ(c.config_dir, "");
  EXPECT_EQ(c.config_file, "");
  EXPECT_EQ(c.server.port, "9000");
  EXPECT_EQ(c.server.public_base_url, "");
  EXPECT_EQ(c.server.trusted_proxies, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
  EXPECT_TRUE(c.server.cors_allowed_origins.empty());
  EXPECT_EQ(c.database.driver, "sqlite");
  EXPECT_EQ(c.database.dsn, "./data/tamrel.db");
  EXPECT_EQ(c.database.max_open_conns, 25);
  EXPECT_EQ(c.database.max_idle_conns, 10);
  EXPECT_EQ(c.database.conn_max_lifetime, minutes(30));
  EXPECT_FALSE(c.database.simple_protocol);
  EXPECT_EQ(c.jwt.secret, "replace-this-before-use");
  EXPECT_EQ(c.alert.webhook.url, "");
  EXPECT_EQ(c.log.level, "info");
  EXPECT_EQ(c.review.timeout, seconds(120));
  EXPECT_EQ(c.review.max_file_mb, 10);
  EXPECT_EQ(c.review.max_batch_files, 2);
  EXPECT_EQ(c.review.result_dir, "./data/reviews");
  EXPECT_FALSE(c.review.Enabled());
  EXPECT_EQ(c.review.config_error, "");
  EXPECT_EQ(c.review.DisabledReason(),
            "未配置栎评平台地址或 API Key（review.base_url / review.api_key）");
  EXPECT_FALSE(c.backup.enabled);
  EXPECT_EQ(c.backup.config_error, "");
  EXPECT_EQ(c.upgrade.source, "");
  EXPECT_EQ(c.upgrade.check_interval, hours(24));
  EXPECT_EQ(c.upgrade.start_timeout, minutes(10));
}

TEST_F(LoadTest, FileInTheParentDirectory) {
  Write(work_.parent_path() / "config.yaml", "server:\n  port: 9100\n");
  Config c = LoadIt();
  EXPECT_EQ(c.config_dir, work_.parent_path().string());
  EXPECT_EQ(c.config_file, (work_.parent_path() / "config.yaml").string());
  EXPECT_EQ(c.server.port, "9100");
  // The default SQLite path stays relative; the connector joins it to config_dir.
  EXPECT_EQ(c.database.dsn, "./data/tamrel.db");
}

TEST_F(LoadTest, FileLookupOrder) {
  Write(work_.parent_path() / "config.yaml", "server: {port: '1'}\n");
  fs::create_directory(work_ / "config.json");  // a directory is not a file
  Write(work_ / "config", "server: {port: '2'}\n");
  EXPECT_EQ(LoadIt().server.port, "2");
  Write(work_ / "config.yml", "server: {port: '3'}\n");
  EXPECT_EQ(LoadIt().server.port, "3");
  Write(work_ / "config.yaml", "server: {port: '4'}\n");
  EXPECT_EQ(LoadIt().server.port, "4");
  // Whatever the extension, the content is YAML.
  Write(work_ / "config.toml", "server: {port: '5'}\n");
  Config c = LoadIt();
  EXPECT_EQ(c.server.port, "5");
  EXPECT_EQ(c.config_file, (work_ / "config.toml").string());
  EXPECT_EQ(c.config_dir, work_.string());
}

TEST_F(LoadTest, KeysIgnoreCaseAndUnknownKeysAreIgnored) {
  WriteConfig(
      "Server:\n  PORT: \"9200\"\n  Trusted_Proxies: [10.0.0.0/8]\n"
      "Database:\n  Driver: postgres\n  DSN: host=db\n"
      "whatever: {deep: [1, 2]}\nserver_extra: 1\n");
  Config c = LoadIt();
  EXPECT_EQ(c.server.port, "9200");
  EXPECT_EQ(c.server.trusted_proxies, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(c.database.driver, "postgres");
  EXPECT_EQ(c.database.dsn, "host=db");
}

TEST_F(LoadTest, Precedence) {
  WriteConfig("server:\n  port: 9100\njwt:\n  secret: from-file\nreview:\n  result_dir: /f\n");
  env_["SERVER.PORT"] = "";  // empty counts as absent
  EXPECT_EQ(LoadIt().server.port, "9100");
  env_["SERVER.PORT"] = "9300";
  EXPECT_EQ(LoadIt().server.port, "9300");

  EXPECT_EQ(LoadIt().jwt.secret, "from-file");
  env_["TAMREL_JWT_SECRET"] = "from-binding";
  EXPECT_EQ(LoadIt().jwt.secret, "from-binding");
  env_["JWT.SECRET"] = "from-dotted";
  EXPECT_EQ(LoadIt().jwt.secret, "from-dotted");

  env_["TAMREL_REVIEW_RESULT_DIR"] = "/env";
  EXPECT_EQ(LoadIt().review.result_dir, "/env");
}

TEST_F(LoadTest, DottedVariablesOnlyForKnownKeys) {
  env_["SERVER.PUBLIC_BASE_URL"] = "https://env.example";
  env_["LOG.LEVEL"] = "debug";         // has a default
  env_["DATABASE.DSN"] = "from-env";  // has a binding
  Config c = LoadIt();
  EXPECT_EQ(c.server.public_base_url, "");  // neither default, binding nor file value
  EXPECT_EQ(c.log.level, "debug");
  EXPECT_EQ(c.database.dsn, "from-env");
  WriteConfig("server:\n  public_base_url: https://file.example\n");
  EXPECT_EQ(LoadIt().server.public_base_url, "https://env.example");
}

TEST_F(LoadTest, ValueFormats) {
  WriteConfig(
      "server:\n"
      "  cors_allowed_origins: \"https://a.example,https://b.example\"\n"
      "database:\n"
      "  max_open_conns: \"40\"\n"
      "  conn_max_lifetime: 1h30m\n"
      "  simple_protocol: \"true\"\n"
      "review:\n"
      "  timeout: 90\n"  // a YAML integer: nanoseconds
      "upgrade:\n"
      "  check_interval: 90s\n"
      "  start_timeout: 1.5m\n"
      "backup:\n"
      "  include_config: yes\n");
  env_["TAMREL_DATABASE_MAX_IDLE_CONNS"] = "3";
  env_["SERVER.TRUSTED_PROXIES"] = "10.0.0.1,192.168.0.0/16";
  Config c = LoadIt();
  EXPECT_EQ(c.server.cors_allowed_origins,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(c.server.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "192.168.0.0/16"}));
  EXPECT_EQ(c.database.max_open_conns, 40);
  EXPECT_EQ(c.database.max_idle_conns, 3);
  EXPECT_EQ(c.database.conn_max_lifetime, minutes(90));
  EXPECT_TRUE(c.database.simple_protocol);
  EXPECT_EQ(c.review.timeout, nanoseconds(90));
  EXPECT_EQ(c.upgrade.check_interval, seconds(90));
  EXPECT_EQ(c.upgrade.start_timeout, seconds(90));
  EXPECT_TRUE(c.backup.include_config);

  env_.clear();
  WriteConfig("server:\n  trusted_proxies: \"\"\n");
  EXPECT_TRUE(LoadIt().server.trusted_proxies.empty());
  WriteConfig("server:\n  trusted_proxies:\n");  // null: the default
  EXPECT_EQ(LoadIt().server.trusted_proxies.size(), 2u);
}

TEST_F(LoadTest, ConversionErrorsStopTheLoad) {
  struct {
    const char* file;
    std::map<std::string, std::string> env;
    const char* want_part;
  } cases[] = {
      {"", {{"TAMREL_REVIEW_TIMEOUT", "90"}}, "review.timeout"},
      {"review:\n  timeout: \"90\"\n", {}, "missing unit"},
      {"upgrade:\n  check_interval: soon\n", {}, "upgrade.check_interval"},
      {"", {{"TAMREL_DATABASE_MAX_OPEN_CONNS", "many"}}, "database.max_open_conns"},
      {"database:\n  max_open_conns: 2.5\n", {}, "database.max_open_conns"},
      {"database:\n  max_idle_conns: 99999999999\n", {}, "database.max_idle_conns"},
      {"database:\n  simple_protocol: maybe\n", {}, "database.simple_protocol"},
      {"server:\n  port: [1, 2]\n", {}, "server.port"},
      {"server:\n  trusted_proxies: [[a]]\n", {}, "server.trusted_proxies"},
      {"backup:\n  targets: local\n", {}, "backup.targets"},
      {"backup:\n  targets:\n    - type: local\n      keep: x\n", {}, "backup.targets[0].keep"},
      {"backup:\n  targets:\n    - type: https\n      timeout: 5\n      headers: [a]\n", {},
       "backup.targets[0].headers"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    env_ = c.env;
    std::string err = LoadError();
    EXPECT_NE(err.find(c.want_part), std::string::npos) << c.file << " -> " << err;
  }
}

TEST_F(LoadTest, BrokenFilesStopTheLoad) {
  WriteConfig("server:\n  port: [9000\n");
  EXPECT_NE(LoadError().find("parse config file " + (work_ / "config.yaml").string()),
            std::string::npos);
  WriteConfig("server:\n  port: 1\n  port: 2\n");
  EXPECT_NE(LoadError().find("given twice"), std::string::npos);
  WriteConfig("server:\n  port: 1\n  Port: 2\n");
  EXPECT_NE(LoadError().find("server.port"), std::string::npos);
  WriteConfig("- a\n- b\n");
  EXPECT_NE(LoadError().find("top level"), std::string::npos);
  WriteConfig("");  // an empty file is an empty configuration
  EXPECT_EQ(LoadIt().server.port, "9000");
  if (geteuid() != 0) {
    WriteConfig("server: {}\n");
    fs::permissions(work_ / "config.yaml", fs::perms::none);
    EXPECT_NE(LoadError().find("read config file"), std::string::npos);
  }
}

TEST_F(LoadTest, DatabaseSection) {
  struct {
    std::map<std::string, std::string> env;
    const char* want;  // empty = valid
  } cases[] = {
      {{{"TAMREL_DATABASE_DRIVER", "mysql"}},
       "database.dsn is required for driver \"mysql\" (set it in config.yaml or via "
       "TAMREL_DATABASE_DSN)"},
      {{{"TAMREL_DATABASE_DRIVER", "kingbase"}},
       "database.dsn is required for driver \"kingbase\" (set it in config.yaml or via "
       "TAMREL_DATABASE_DSN)"},
      {{{"TAMREL_DATABASE_DRIVER", "postgres"}, {"TAMREL_DATABASE_DSN", "host=x"}}, ""},
      {{{"TAMREL_DATABASE_DRIVER", "SQLite"}},
       "unsupported database.driver \"SQLite\" (supported: sqlite, postgres, mysql, kingbase)"},
      {{{"TAMREL_DATABASE_DRIVER", " sqlite"}},
       "unsupported database.driver \" sqlite\" (supported: sqlite, postgres, mysql, kingbase)"},
      {{{"TAMREL_DATABASE_DRIVER", "dm"}, {"TAMREL_DATABASE_DSN", "x"}},
       "database.driver \"dm\" is not available yet: dm migrations have not been generated "
       "(see config.example.yaml)"},
  };
  for (const auto& c : cases) {
    env_ = c.env;
    std::string err = LoadError();
    EXPECT_EQ(err, *c.want ? c.want : "<no error>");
  }
  // A non-sqlite driver gets no default DSN.
  env_ = {{"TAMREL_DATABASE_DRIVER", "postgres"}, {"TAMREL_DATABASE_DSN", "host=x"}};
  EXPECT_EQ(LoadIt().database.dsn, "host=x");
}

TEST_F(LoadTest, ReviewSection) {
  WriteConfig(
      "review:\n  base_url: \"  https://review.example.com/api/v1/  \"\n  api_key: \" k \"\n"
      "  max_batch_files: 1\n  max_file_mb: 0\n  timeout: 0s\n  result_dir: \"  \"\n");
  Config c = LoadIt();
  EXPECT_EQ(c.review.base_url, "https://review.example.com");
  EXPECT_EQ(c.review.api_key, "k");
  EXPECT_EQ(c.review.max_batch_files, 2);
  EXPECT_EQ(c.review.MaxFileBytes(), 10485760);
  EXPECT_EQ(c.review.timeout, seconds(120));
  EXPECT_EQ(c.review.result_dir, "./data/reviews");
  EXPECT_TRUE(c.review.Enabled());
  EXPECT_EQ(c.review.DisabledReason(), "");

  WriteConfig("review:\n  api_key: k\n");
  c = LoadIt();  // the server still starts, with review off
  EXPECT_FALSE(c.review.Enabled());
  EXPECT_EQ(c.review.DisabledReason(), "review.base_url 未配置，无法调用栎评平台");
}

TEST(ReviewConfig, NormalizeAndMethods) {
  struct {
    const char* base;
    const char* key;
    const char* want_error;
  } cases[] = {
      {"", "", ""},
      {"", "k", "review.base_url 未配置，无法调用栎评平台"},
      {"https://r", "  ", "review.api_key 未配置，无法调用栎评平台"},
      {"ftp://r", "k", "review.base_url 不是有效的 http(s) 地址"},
      {"HTTPS://r.example:8443", "k", ""},
      {"http:///nohost", "k", "review.base_url 不是有效的 http(s) 地址"},
      {"r.example.com", "k", "review.base_url 不是有效的 http(s) 地址"},
      {"https://bad host", "k", "review.base_url 不是有效的 http(s) 地址"},
      {"https://r:port", "k", "review.base_url 不是有效的 http(s) 地址"},
  };
  for (const auto& c : cases) {
    ReviewConfig r;
    r.base_url = c.base;
    r.api_key = c.key;
    r.Normalize();
    EXPECT_EQ(r.config_error, c.want_error) << c.base;
    EXPECT_EQ(r.Enabled(), *c.want_error == '\0' && *c.base != '\0') << c.base;
    if (*c.want_error) {
      EXPECT_EQ(r.DisabledReason(), c.want_error);
    }
  }
  ReviewConfig raw;  // methods work on a section that was never normalised
  raw.max_file_mb = 3;
  raw.max_batch_files = 1;
  raw.result_dir = " /srv/r ";
  EXPECT_EQ(raw.MaxFileBytes(), 3 * 1048576);
  EXPECT_EQ(raw.MaxBatchFilesOrDefault(), 2);
  EXPECT_EQ(raw.ResultDirPath(), "/srv/r");
  raw.max_file_mb = -1;
  raw.max_batch_files = 5;
  raw.result_dir = "";
  EXPECT_EQ(raw.MaxFileBytes(), 10485760);
  EXPECT_EQ(raw.MaxBatchFilesOrDefault(), 5);
  EXPECT_EQ(raw.ResultDirPath(), "./data/reviews");
}

BackupTarget Target(std::string type) {
  BackupTarget t;
  t.type = std::move(type);
  return t;
}

std::string ValidateError(BackupConfig& b) {
  try {
    b.Validate();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(BackupConfig, Validation) {
  BackupTarget local = Target("local");
  local.path = "/srv/backups";
  BackupTarget oss = Target("oss");
  oss.endpoint = "e", oss.bucket = "b", oss.access_key_id = "i", oss.access_key_secret = "s";
  BackupTarget https = Target("https");
  https.url = "https://user:pw@up.example.com:8443/in?token=t";

  auto with = [](BackupTarget t, auto change) {
    change(t);
    return t;
  };
  struct Case {
    bool enabled;
    std::string schedule;
    std::vector<BackupTarget> targets;
    std::string want;
  };
  std::vector<Case> cases = {
      {false, "", {}, ""},
      {true, "0 3 * * *", {local, oss, https}, ""},
      {true, "@every 6h", {local}, ""},
      {true, "", {local}, "backup.schedule \"\" is invalid: empty schedule"},
      {true, "0 3 * *", {local},
       "backup.schedule \"0 3 * *\" is invalid: expected exactly 5 fields, found 4: 0 3 * *"},
      {true, "0 3 * * *", {}, "backup.targets is empty: configure at least one of local / oss / https"},
      // Target checks run even when backups are off.
      {false, "", {Target("Local")},
       "backup.targets[0].type \"Local\" is invalid (supported: local, oss, https)"},
      {false, "", {local, with(local, [](auto& t) { t.keep = -1; })},
       "backup.targets[1].keep must be >= 0"},
      {false, "", {with(oss, [](auto& t) { t.access_key_secret = ""; })},
       "backup.targets[0]: oss requires endpoint, bucket, access_key_id and access_key_secret"},
      {false, "", {with(local, [](auto& t) { t.path = "backups"; })},
       "backup.targets[0].path must be an absolute path, got \"backups\""},
      {false, "", {with(https, [](auto& t) { t.method = "get"; })},
       "backup.targets[0].method must be PUT or POST, got \"GET\""},
      {false, "", {with(https, [](auto& t) { t.url = "http://user:pw@up.example.com/in?token=t"; })},
       "backup.targets[0].url must be an https:// URL, got \"http:up.example.com/in\""},
      {false, "", {with(https, [](auto& t) { t.url = "https:///nohost"; })},
       "backup.targets[0].url must be an https:// URL, got \"https\""},
      // Only the first problem is reported.
      {true, "bad", {Target("x")}, "backup.schedule \"bad\" is invalid: expected exactly 5 fields, found 1: bad"},
  };
  for (Case& c : cases) {
    BackupConfig b;
    b.enabled = c.enabled;
    b.schedule = c.schedule;
    b.targets = c.targets;
    EXPECT_EQ(ValidateError(b), c.want) << c.schedule;
  }
}

TEST(BackupConfig, HttpsTargetsAreNormalisedInPlace) {
  BackupConfig b;
  BackupTarget a = Target("https");
  a.url = "https://up.example.com/in";
  BackupTarget p = a;
  p.method = "post";
  p.timeout = seconds(5);
  b.targets = {a, p};
  EXPECT_EQ(ValidateError(b), "");
  EXPECT_EQ(b.targets[0].method, "PUT");
  EXPECT_EQ(b.targets[0].timeout, minutes(30));
  EXPECT_EQ(b.targets[1].method, "POST");
  EXPECT_EQ(b.targets[1].timeout, seconds(5));
}

TEST(BackupTarget, Name) {
  BackupTarget t = Target("oss");
  t.bucket = "bk", t.prefix = "tamrel/";
  EXPECT_EQ(t.Name(), "oss:bk/tamrel/");
  t = Target("local");
  t.path = "/srv/b";
  EXPECT_EQ(t.Name(), "local:/srv/b");
  t = Target("https");
  t.url = "https://u:secret@Up.Example.com:8443/a%20b/c?sig=secret#frag";
  EXPECT_EQ(t.Name(), "https:Up.Example.com:8443/a b/c");
  t.url = "not a url";
  EXPECT_EQ(t.Name(), "https");
  EXPECT_EQ(Target("ftp").Name(), "ftp");
  EXPECT_EQ(Target("").Name(), "");
}

TEST_F(LoadTest, BackupSectionFromTheFile) {
  WriteConfig(
      "backup:\n"
      "  enabled: true\n"
      "  schedule: \"30 2 * * *\"\n"
      "  passphrase: file-pass\n"
      "  targets:\n"
      "    - Type: local\n      path: /srv/b\n      keep: 7\n"
      "    - type: https\n      url: https://up.example.com/in\n      method: post\n"
      "      timeout: 10m\n      headers:\n        X-Token: abc\n        X-Empty:\n");
  env_["TAMREL_BACKUP_PASSPHRASE"] = "env-pass";
  Config c = LoadIt();
  EXPECT_EQ(c.backup.config_error, "");
  EXPECT_EQ(c.backup.passphrase, "env-pass");
  ASSERT_EQ(c.backup.targets.size(), 2u);
  EXPECT_EQ(c.backup.targets[0].type, "local");
  EXPECT_EQ(c.backup.targets[0].keep, 7);
  EXPECT_EQ(c.backup.targets[1].method, "POST");
  EXPECT_EQ(c.backup.targets[1].timeout, minutes(10));
  EXPECT_EQ(c.backup.targets[1].headers,
            (std::map<std::string, std::string>{{"X-Empty", ""}, {"X-Token", "abc"}}));

  // A bad section does not stop the load; it is recorded in the section.
  WriteConfig("backup:\n  targets:\n    - type: Local\n      path: /x\n");
  c = LoadIt();
  EXPECT_EQ(c.backup.config_error,
            "backup.targets[0].type \"Local\" is invalid (supported: local, oss, https)");
}

TEST(ParseBackupSchedule, UsableSchedule) {
  cron::Schedule s = ParseBackupSchedule("@daily");
  auto now = cron::Clock::now();
  auto next = s.Next(now);
  EXPECT_GT(next, now);
  EXPECT_LE(next, now + hours(25));
  EXPECT_THROW(ParseBackupSchedule("0 0 0 0 0 0"), Error);
}

TEST(ParseURL, Parts) {
  URL u;
  ASSERT_TRUE(ParseURL("HTTPS://u:p@[::1]:8443/x%2Fy?q=1#f", &u));
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.userinfo, "u:p");
  EXPECT_EQ(u.host, "[::1]:8443");
  EXPECT_EQ(u.path, "/x/y");
  EXPECT_EQ(u.query, "q=1");
  ASSERT_TRUE(ParseURL("mailto:a@b", &u));
  EXPECT_EQ(u.host, "");
  for (const char* bad : {"https://a/\n", "://a", "https://a/%zz", "https://a:x/", "https://a b/",
                          "https://[::1/"}) {
    EXPECT_FALSE(ParseURL(bad, &u)) << bad;
  }
}

}  // namespace
}  // namespace tamrel::config
