#pragma once
// The configuration record. It is loaded once per process by Load from one YAML file,
// built-in defaults and environment variables, validated while loading, and then passed
// by pointer to the components that need it and treated as read-only (the start-up
// writes back the token secret; the "backup" command may replace the targets).
//
// Several fields hold secrets (jwt.secret, backup.passphrase, review.api_key, the
// object-storage keys, onlyoffice.caller_sign_secret): never log or print the record.
//
// This header is included nearly everywhere: keep it free of yaml-cpp and Boost.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::cron {
class Schedule;
}

namespace tamrel::config {

using Duration = std::chrono::nanoseconds;

struct ServerConfig {
  std::string port;
  std::string public_base_url;
  std::vector<std::string> trusted_proxies;
  std::vector<std::string> cors_allowed_origins;
};

struct DatabaseConfig {
  std::string driver;
  std::string dsn;
  int max_open_conns = 0;
  int max_idle_conns = 0;
  Duration conn_max_lifetime{0};
  bool simple_protocol = false;

  // Throws tamrel::Error when the driver is unknown or lacks its DSN.
  void Validate() const;
};

struct JWTConfig {
  std::string secret;
};

struct WebhookConfig {
  std::string type;
  std::string url;
};

struct AlertConfig {
  WebhookConfig webhook;
};

struct LogConfig {
  std::string level;
};

struct OnlyOfficeLocal {
  std::string dir;
};

struct OnlyOfficeOSS {
  std::string endpoint;
  std::string bucket;
  std::string access_key_id;
  std::string access_key_secret;
  std::string prefix;
};

struct OnlyOfficeConfig {
  std::string gateway_base;
  std::string storage;
  std::string public_base;
  std::string caller_sign_secret;
  OnlyOfficeLocal local;
  OnlyOfficeOSS oss;
};

struct ReviewConfig {
  std::string base_url;
  std::string api_key;
  Duration timeout{0};
  int max_file_mb = 0;
  int max_batch_files = 0;
  std::string result_dir;
  // Empty when the section is usable, else why the feature is off (shown to users).
  std::string config_error;

  // Fills defaults and sets config_error; never fails.
  void Normalize();
  bool Enabled() const;
  // Empty when enabled.
  std::string DisabledReason() const;
  std::int64_t MaxFileBytes() const;
  int MaxBatchFilesOrDefault() const;
  std::string ResultDirPath() const;
};

struct BackupTarget {
  std::string type;  // "local", "oss" or "https"
  int keep = 0;      // newest copies to keep; 0 = no pruning
  std::string path;  // local
  std::string endpoint;           // oss
  std::string bucket;             // oss
  std::string prefix;             // oss
  std::string access_key_id;      // oss
  std::string access_key_secret;  // oss
  std::string url;                // https
  std::string method;             // https: "PUT" or "POST"
  std::map<std::string, std::string> headers;  // https
  Duration timeout{0};                         // https

  // Display name; never shows user information or the query of an https address.
  std::string Name() const;
};

struct BackupConfig {
  bool enabled = false;
  std::string schedule;
  bool include_config = false;
  std::string passphrase;
  std::vector<BackupTarget> targets;
  // Empty when the section is usable, else the validation error's text.
  std::string config_error;

  // Throws tamrel::Error with the first problem found; normalises the https targets
  // (method, time-out) in place.
  void Validate();
};

struct UpgradeConfig {
  std::string source;
  Duration check_interval{0};
  Duration start_timeout{0};
};

struct Config {
  ServerConfig server;
  DatabaseConfig database;
  std::string config_dir;   // absolute directory of the file in use; empty without one
  std::string config_file;  // absolute path of the file in use; empty without one
  JWTConfig jwt;
  AlertConfig alert;
  std::string customer_id;
  LogConfig log;
  OnlyOfficeConfig onlyoffice;
  ReviewConfig review;
  BackupConfig backup;
  UpgradeConfig upgrade;
};

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct LoadOptions {
  // Directory to search for the file (and then its parent); empty = the working directory.
  std::string working_dir;
  // Environment; unset = the process environment.
  EnvLookup env;
};

// Loads the configuration. Throws tamrel::Error when the file cannot be read or parsed,
// a value does not convert to its field's type, or the database section is invalid.
Config Load();
Config Load(const LoadOptions& options);

// Parses a five-field cron expression (minute hour day-of-month month day-of-week) or a
// descriptor ("@daily", "@every 90m", ...). Throws tamrel::Error when invalid. Include
// "platform/cron/cron.hpp" to use the result.
cron::Schedule ParseBackupSchedule(std::string_view text);

}  // namespace tamrel::config
