/*
 * Builds one Config record from an optional file and the environment. Load looks for the file in
 * the working directory and then its parent, turns it into a Node tree, and puts a Sources object
 * over that tree and the environment lookup. The typed getters ask Sources for one raw value per
 * key and convert it, so a default applies just where no source has a value. Derived values and
 * checks come last, because they work on the filled record. A bad value or database setting makes
 * Load throw, while failures of the review and backup checks are kept as text in their
 * config_error and Load still returns.
 */
#include "internal/config/config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "internal/config/url.hpp"
#include "internal/utils/text.hpp"
#include "internal/utils/url.hpp"
#include "platform/base/error.hpp"
#include "platform/cron/cron.hpp"
#include "platform/cron/duration.hpp"

namespace tamrel::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;
using utils::Quote;

constexpr const char* kDefaultSQLiteDSN = "./data/tamrel.db";
constexpr const char* kDefaultResultDir = "./data/reviews";
// Serves twice: as the value for a missing review.timeout, and in Normalize as the replacement for
// one that is zero or negative.
constexpr Duration kDefaultReviewTimeout = seconds(120);
constexpr Duration kDefaultHTTPSTargetTimeout = minutes(30);

// Changes only ASCII letters and ignores the locale, so the bytes of UTF-8 text pass through
// untouched and key matching is the same on every machine.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---------------------------------------------------------------------------------
// The file as a plain tree, so that lookups never go through yaml-cpp's throwing
// accessors and type checks are ours.

struct NodeMember;

// One value of the parsed file. Which of text, items and members is filled depends on kind; a
// default-built Node is a null, which lookups treat as an absent key.
struct Node {
  enum class Kind { kNull, kScalar, kSeq, kMap };
  Kind kind = Kind::kNull;
  std::string text;    // scalars
  bool plain = false;  // an unquoted, untagged scalar (may be a number)
  int line = 0;
  std::vector<Node> items;          // sequences
  std::vector<NodeMember> members;  // maps, keys as written
};

// A named struct rather than a std::pair: a vector may be declared over a type not yet
// complete, but std::pair asks whether its members can be default-built while the enclosing
// type is still being defined, which clang refuses.
struct NodeMember {
  std::string key;
  Node value;
};

// Copies the yaml-cpp tree recursively and throws on keys that are not scalars or that repeat
// within one mapping. `file` is used only in those messages.
Node FromYAML(const YAML::Node& n, const std::string& file) {
  Node out;
  // yaml-cpp counts lines from zero, while messages show them from one.
  out.line = n.Mark().line + 1;
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      out.kind = Node::Kind::kScalar;
      out.text = n.Scalar();
      // yaml-cpp gives the tag "?" to unquoted scalars without a tag, and "!" to quoted ones.
      // ToDuration needs the difference to tell 5000 from "5000".
      out.plain = n.Tag() == "?";
      break;
    case YAML::NodeType::Sequence:
      out.kind = Node::Kind::kSeq;
      for (const YAML::Node& item : n) out.items.push_back(FromYAML(item, file));
      break;
    case YAML::NodeType::Map: {
      out.kind = Node::Kind::kMap;
      // Compares keys exactly as written, so "Port" and "port" both get through here; Member
      // refuses that pair once the key is looked up.
      std::set<std::string> seen;
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) {
          throw Error(fmt::format("parse config file {}: line {}: a key must be a text", file,
                                  kv.first.Mark().line + 1));
        }
        std::string key = kv.first.Scalar();
        if (!seen.insert(key).second) {
          throw Error(fmt::format("parse config file {}: line {}: key {} is given twice", file,
                                  kv.first.Mark().line + 1, Quote(key)));
        }
        out.members.push_back(NodeMember{key, FromYAML(kv.second, file)});
      }
      break;
    }
    // Null and undefined nodes keep the default kind kNull.
    default:
      break;
  }
  return out;
}

// The member of a map whose key equals `key` without regard to case; null when absent.
// Two members that differ only in case are ambiguous and refused.
const Node* Member(const Node& map, std::string_view key, const std::string& path) {
  // A path that runs through a scalar or a list ends as "absent" rather than as an error: with
  // "server: x" in the file, server.port falls back to its default.
  if (map.kind != Node::Kind::kMap) return nullptr;
  const Node* found = nullptr;
  std::string want = Lower(key);
  // The loop goes on after a match, since stopping at the first one would hide an ambiguous
  // second.
  for (const auto& [k, v] : map.members) {
    if (Lower(k) != want) continue;
    if (found != nullptr) {
      throw Error(fmt::format("config: {}: given twice (keys are matched without regard to case)",
                              path));
    }
    found = &v;
  }
  return found;
}

// Adds the dotted, lower-case path of each leaf to `out`: a mapping Server holding Port: 1 gives
// "server.port". Lists and empty mappings count as leaves, so a key such as backup.targets is
// recorded whole and not per item.
void CollectLeaves(const Node& map, const std::string& prefix, std::set<std::string>* out) {
  for (const auto& [k, v] : map.members) {
    std::string key = prefix.empty() ? Lower(k) : prefix + "." + Lower(k);
    if (v.kind == Node::Kind::kMap && !v.members.empty()) {
      CollectLeaves(v, key, out);
    } else {
      out->insert(key);
    }
  }
}

// ---------------------------------------------------------------------------------
// One raw value of a key: a text from the environment or a node of the file.

struct Raw {
  std::optional<std::string> text;
  // Points into the tree owned by Load, so a Raw must not outlive that tree.
  const Node* node = nullptr;
  // Filled for environment values only; a value from the file is reported by the line of its node.
  std::string origin;  // for messages
};

// Answers lookups by dotted key. It borrows the tree, which must stay alive and unmoved while it
// is in use; a null root means that there is no file.
class Sources {
 public:
  Sources(const Node* root, EnvLookup env) : root_(root), env_(std::move(env)) {
    static const char* kDefaults[] = {
        "server.port", "server.trusted_proxies", "jwt.secret", "log.level", "upgrade.source",
        "upgrade.check_interval", "upgrade.start_timeout", "review.timeout",
        "review.max_file_mb", "review.max_batch_files", "review.result_dir", "database.driver",
        "database.max_open_conns", "database.max_idle_conns", "database.conn_max_lifetime"};
    static const std::pair<const char*, const char*> kBindings[] = {
        {"jwt.secret", "TAMREL_JWT_SECRET"},
        {"database.driver", "TAMREL_DATABASE_DRIVER"},
        {"database.dsn", "TAMREL_DATABASE_DSN"},
        {"database.max_open_conns", "TAMREL_DATABASE_MAX_OPEN_CONNS"},
        {"database.max_idle_conns", "TAMREL_DATABASE_MAX_IDLE_CONNS"},
        {"database.conn_max_lifetime", "TAMREL_DATABASE_CONN_MAX_LIFETIME"},
        {"backup.passphrase", "TAMREL_BACKUP_PASSPHRASE"},
        {"review.base_url", "TAMREL_REVIEW_BASE_URL"},
        {"review.api_key", "TAMREL_REVIEW_API_KEY"},
        {"review.timeout", "TAMREL_REVIEW_TIMEOUT"},
        {"review.max_file_mb", "TAMREL_REVIEW_MAX_FILE_MB"},
        {"review.max_batch_files", "TAMREL_REVIEW_MAX_BATCH_FILES"},
        {"review.result_dir", "TAMREL_REVIEW_RESULT_DIR"},
    };
    // known_ decides for which keys Get tries a variable named after the key itself. It holds the
    // defaults, the bound keys and the leaves of the file, so SERVER.PUBLIC_BASE_URL is read only
    // if the file also has server.public_base_url.
    for (const char* k : kDefaults) known_.insert(k);
    for (const auto& [k, var] : kBindings) {
      known_.insert(k);
      bindings_[k] = var;
    }
    if (root_ != nullptr) CollectLeaves(*root_, "", &known_);
  }

  // Highest first: KEY.WITH.DOTS, the bound TAMREL_ variable, the file. Empty
  // variables count as absent, and so does a null in the file.
  std::optional<Raw> Get(const std::string& key) const {
    if (known_.count(key) != 0) {
      std::string var = Upper(key);
      if (auto v = Env(var)) return Raw{v, nullptr, "environment variable " + var};
    }
    if (auto it = bindings_.find(key); it != bindings_.end()) {
      if (auto v = Env(it->second)) {
        return Raw{v, nullptr, "environment variable " + std::string(it->second)};
      }
    }
    if (root_ != nullptr) {
      const Node* cur = root_;
      size_t start = 0;
      // Goes down one segment at a time. For "review.timeout" the first pass looks up "review" and
      // sets start to 7, the second looks up "timeout", finds no further dot and stops. A missing
      // segment makes cur null and ends the walk early.
      while (cur != nullptr) {
        size_t dot = key.find('.', start);
        std::string seg = key.substr(start, dot == std::string::npos ? dot : dot - start);
        cur = Member(*cur, seg, key);
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      // Only a null is skipped here. A quoted empty text in the file is a scalar, so it is
      // returned and overrides the default.
      if (cur != nullptr && cur->kind != Node::Kind::kNull) return Raw{std::nullopt, cur, ""};
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> Env(const std::string& name) const {
    std::optional<std::string> v = env_(name);
    // An empty variable lets the next source answer, so the environment can replace a value from
    // the file but cannot blank it.
    if (v && v->empty()) return std::nullopt;
    return v;
  }

  const Node* root_;
  EnvLookup env_;
  std::set<std::string> known_;
  std::map<std::string, const char*> bindings_;
};

// ---------------------------------------------------------------------------------
// Conversions. A value that does not convert is an error naming the key.

[[noreturn]] void Bad(const std::string& key, const Raw& raw, std::string_view why) {
  if (raw.text) throw Error(fmt::format("config: {} (from {}): {}", key, raw.origin, why));
  throw Error(fmt::format("config: {} (line {}): {}", key, raw.node->line, why));
}

const char* KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kSeq: return "a list";
    case Node::Kind::kMap: return "a mapping";
    default: return "a text";
  }
}

// The text of a scalar value.
std::string ScalarText(const std::string& key, const Raw& raw, const char* want) {
  // A text from the environment has no kind to check, so `want` matters only for values from the
  // file.
  if (raw.text) return *raw.text;
  if (raw.node->kind != Node::Kind::kScalar) {
    Bad(key, raw, fmt::format("expected {}, got {}", want, KindName(*raw.node)));
  }
  return raw.node->text;
}

// Accepts an optional sign followed by decimal digits alone: spaces, fractions and a lone sign
// return false. `out` is written only on success.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  // The magnitude may reach 2^63 only with a minus sign: -9223372036854775808 fits int64_t, while
  // the same digits without the sign are one too many.
  if (!neg && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string GetString(const Sources& src, const std::string& key, std::string def = {}) {
  auto raw = src.Get(key);
  if (!raw) return def;
  return ScalarText(key, *raw, "a text");
}

int ToInt(const std::string& key, const Raw& raw) {
  std::string s = ScalarText(key, raw, "an integer");
  int64_t v;
  // The order matters, since v is set only if ParseInt64 succeeds. The bounds stop the cast from
  // truncating: 3000000000 fits int64_t but is refused as an int.
  if (!ParseInt64(s, &v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    Bad(key, raw, fmt::format("cannot read {} as an integer", Quote(s)));
  }
  return static_cast<int>(v);
}

int GetInt(const Sources& src, const std::string& key, int def = 0) {
  auto raw = src.Get(key);
  return raw ? ToInt(key, *raw) : def;
}

// Matches a fixed set of words without regard to case. Anything else is an error and not false, so
// 2 or a misspelt "ture" stops loading.
bool ToBool(const std::string& key, const Raw& raw) {
  std::string s = ScalarText(key, raw, "a boolean");
  std::string l = Lower(s);
  if (l == "true" || l == "t" || l == "1" || l == "yes" || l == "y" || l == "on") return true;
  if (l == "false" || l == "f" || l == "0" || l == "no" || l == "n" || l == "off") return false;
  Bad(key, raw, fmt::format("cannot read {} as a boolean", Quote(s)));
}

bool GetBool(const Sources& src, const std::string& key) {
  auto raw = src.Get(key);
  return raw ? ToBool(key, *raw) : false;
}

// A duration is a text with units; a bare YAML integer counts nanoseconds. A text
// without a unit (also a quoted number in the file) is refused.
Duration ToDuration(const std::string& key, const Raw& raw) {
  std::string s = ScalarText(key, raw, "a duration");
  // Only an unquoted number in the file takes this path: 5000000000 there is five seconds. The
  // same digits in an environment variable go to ParseDuration, because a variable carries no YAML
  // type.
  if (!raw.text && raw.node->plain) {
    int64_t ns;
    if (ParseInt64(s, &ns)) return Duration(ns);
  }
  try {
    return cron::ParseDuration(s);
  } catch (const Error& e) {
    // Rethrown through Bad so that the message names the key and its origin, which ParseDuration
    // is not given.
    Bad(key, raw, e.message());
  }
}

Duration GetDuration(const Sources& src, const std::string& key, Duration def = Duration(0)) {
  auto raw = src.Get(key);
  return raw ? ToDuration(key, *raw) : def;
}

// Keeps empty parts and does not trim: "a,,b" gives "a", "" and "b", and "a, b" gives a second
// item that starts with a space. An empty text gives an empty list rather than one empty item.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Takes either a YAML list or a comma-separated text, the form an environment variable has to use.
// An empty list in the file is a value, so it replaces the default with no items.
std::vector<std::string> GetList(const Sources& src, const std::string& key,
                                 std::vector<std::string> def = {}) {
  auto raw = src.Get(key);
  if (!raw) return def;
  if (!raw->text && raw->node->kind == Node::Kind::kSeq) {
    std::vector<std::string> out;
    for (size_t i = 0; i < raw->node->items.size(); ++i) {
      const Node& item = raw->node->items[i];
      if (item.kind == Node::Kind::kSeq || item.kind == Node::Kind::kMap) {
        Bad(key, *raw, fmt::format("item {} must be a text, got {}", i, KindName(item)));
      }
      // A null item has no text and becomes an empty string.
      out.push_back(item.text);
    }
    return out;
  }
  return SplitComma(ScalarText(key, *raw, "a list"));
}

// Reads one entry of the target list. Field names match without regard to case, unknown ones are
// ignored, and absent or null ones leave the default of BackupTarget in place. What a given type
// requires is checked later, in BackupConfig::Validate.
BackupTarget ToTarget(const std::string& path, const Node& n) {
  BackupTarget t;
  if (n.kind == Node::Kind::kNull) return t;
  if (n.kind != Node::Kind::kMap) {
    throw Error(fmt::format("config: {} (line {}): expected a mapping, got {}", path, n.line,
                            KindName(n)));
  }
  // Looks in this mapping only and bypasses Sources, so no environment variable can override a
  // single field of a target.
  auto field = [&](const char* name) -> std::optional<Raw> {
    const Node* v = Member(n, name, path + "." + name);
    if (v == nullptr || v->kind == Node::Kind::kNull) return std::nullopt;
    return Raw{std::nullopt, v, ""};
  };
  auto text = [&](const char* name, std::string* out) {
    if (auto raw = field(name)) *out = ScalarText(path + "." + name, *raw, "a text");
  };
  text("type", &t.type);
  if (auto raw = field("keep")) t.keep = ToInt(path + ".keep", *raw);
  text("path", &t.path);
  text("endpoint", &t.endpoint);
  text("bucket", &t.bucket);
  text("prefix", &t.prefix);
  text("access_key_id", &t.access_key_id);
  text("access_key_secret", &t.access_key_secret);
  text("url", &t.url);
  text("method", &t.method);
  if (auto raw = field("headers")) {
    const Node& h = *raw->node;
    if (h.kind != Node::Kind::kMap) {
      Bad(path + ".headers", *raw, fmt::format("expected a mapping, got {}", KindName(h)));
    }
    for (const auto& [k, v] : h.members) {
      if (v.kind == Node::Kind::kSeq || v.kind == Node::Kind::kMap) {
        Bad(path + ".headers." + k, Raw{std::nullopt, &v, ""},
            fmt::format("expected a text, got {}", KindName(v)));
      }
      // Header names keep the case they were written in, and a null value is stored as an empty
      // text.
      t.headers[k] = v.text;
    }
  }
  if (auto raw = field("timeout")) t.timeout = ToDuration(path + ".timeout", *raw);
  return t;
}

std::vector<BackupTarget> GetTargets(const Sources& src, const std::string& key) {
  auto raw = src.Get(key);
  if (!raw) return {};
  // A text is refused even when it comes from a variable, since a target is a mapping and has no
  // one-line form.
  if (raw->text || raw->node->kind != Node::Kind::kSeq) {
    Bad(key, *raw, "expected a list of targets");
  }
  std::vector<BackupTarget> out;
  for (size_t i = 0; i < raw->node->items.size(); ++i) {
    // The index becomes part of the path, so errors in the first entry start with
    // "backup.targets[0]".
    out.push_back(ToTarget(fmt::format("{}[{}]", key, i), raw->node->items[i]));
  }
  return out;
}

// ---------------------------------------------------------------------------------

std::optional<fs::path> FindConfigFile(const fs::path& dir) {
  static const char* kExtensions[] = {"json", "toml",   "yaml", "yml", "properties", "props",
                                      "prop", "hcl",    "tfvars", "dotenv", "env", "ini"};
  std::vector<fs::path> candidates;
  for (const char* ext : kExtensions) candidates.push_back(dir / (std::string("config.") + ext));
  candidates.push_back(dir / "config");
  for (const fs::path& p : candidates) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    // Skipping directories matters most for the last candidate, as a folder named "config" must
    // not be taken for the file. A candidate whose status cannot be read counts as absent.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return p;
  }
  return std::nullopt;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    throw Error(fmt::format("read config file {}: {}", p.string(), std::strerror(errno)));
  }
  std::ostringstream ss;
  // With an empty file this inserts nothing and ss.str() is empty; Load then sees a null document
  // and treats it as a file without keys.
  ss << in.rdbuf();
  if (in.bad()) {
    throw Error(fmt::format("read config file {}: {}", p.string(), std::strerror(errno)));
  }
  return ss.str();
}

}  // namespace

// ---------------------------------------------------------------------------------

void DatabaseConfig::Validate() const {
  if (driver == "sqlite") return;
  if (driver == "mysql" || driver == "postgres" || driver == "kingbase") {
    if (dsn.empty()) {
      throw Error(fmt::format(
          "database.dsn is required for driver {} (set it in config.yaml or via "
          "TAMREL_DATABASE_DSN)",
          Quote(driver)));
    }
    return;
  }
  if (driver == "dm") {
    throw Error(fmt::format(
        "database.driver {} is not available yet: dm migrations have not been generated (see "
        "config.example.yaml)",
        Quote(driver)));
  }
  throw Error(fmt::format("unsupported database.driver {} (supported: {}, {}, {}, {})",
                          Quote(driver), "sqlite", "postgres", "mysql", "kingbase"));
}

// Cleans the fields in place and records a problem in config_error instead of throwing, so a
// faulty review setup does not stop Load. Out-of-range values are replaced: a timeout of 0 becomes
// 120 seconds, max_file_mb of -1 becomes 10, and max_batch_files of 1 becomes 2.
void ReviewConfig::Normalize() {
  base_url = utils::NormalizeBaseURL(base_url);
  api_key = std::string(utils::TrimSpace(api_key));
  if (timeout <= Duration(0)) timeout = kDefaultReviewTimeout;
  if (max_file_mb <= 0) max_file_mb = 10;
  if (max_batch_files < 2) max_batch_files = 2;
  result_dir = std::string(utils::TrimSpace(result_dir));
  if (result_dir.empty()) result_dir = kDefaultResultDir;
  // Cleared before the checks, so that a second call after a correction does not keep the old
  // message.
  config_error.clear();
  // With neither value set the feature is simply not configured, which is no error; DisabledReason
  // has its own message for this case. Only one of the two being set is a mistake.
  if (base_url.empty() && api_key.empty()) return;
  if (base_url.empty()) {
    config_error = "review.base_url 未配置，无法调用栎评平台";
    return;
  }
  if (api_key.empty()) {
    config_error = "review.api_key 未配置，无法调用栎评平台";
    return;
  }
  URL u;
  if (!ParseURL(base_url, &u) || (u.scheme != "http" && u.scheme != "https") || u.host.empty()) {
    config_error = "review.base_url 不是有效的 http(s) 地址";
  }
}

// Relies on Normalize having run, since the form of base_url is judged there and reaches this test
// only through config_error.
bool ReviewConfig::Enabled() const {
  return config_error.empty() && !base_url.empty() && !api_key.empty();
}

std::string ReviewConfig::DisabledReason() const {
  if (Enabled()) return {};
  if (!config_error.empty()) return config_error;
  return "未配置栎评平台地址或 API Key（review.base_url / review.api_key）";
}

std::int64_t ReviewConfig::MaxFileBytes() const {
  // Applies the same fallback as Normalize, for a record that has not been through it. The 64-bit
  // type keeps the product exact: 2048 MB is 2147483648 bytes, one more than a 32-bit int holds.
  std::int64_t mb = max_file_mb <= 0 ? 10 : max_file_mb;
  return mb * 1048576;
}

int ReviewConfig::MaxBatchFilesOrDefault() const { return max_batch_files > 1 ? max_batch_files : 2; }

std::string ReviewConfig::ResultDirPath() const {
  std::string_view dir = utils::TrimSpace(result_dir);
  return dir.empty() ? std::string(kDefaultResultDir) : std::string(dir);
}

// A label for the target, such as "oss:b/p" for bucket b and prefix p. For https it is put
// together from scheme, host and path, and a url that does not parse gives just "https" instead of
// the raw text.
std::string BackupTarget::Name() const {
  if (type == "oss") return "oss:" + bucket + "/" + prefix;
  if (type == "local") return "local:" + path;
  if (type == "https") {
    URL u;
    if (ParseURL(url, &u) && !u.host.empty()) return u.scheme + ":" + u.host + u.path;
    return "https";
  }
  return type;
}

// Throws at the first problem and is not const, because it also fills in method and timeout of
// https targets. The schedule and the presence of targets matter only when backups are enabled;
// the targets themselves are checked either way.
void BackupConfig::Validate() {
  if (enabled) {
    try {
      // Called only for its error; the parsed schedule is dropped.
      ParseBackupSchedule(schedule);
    } catch (const Error& e) {
      throw Error::Wrap(fmt::format("backup.schedule {} is invalid", Quote(schedule)), e);
    }
    if (targets.empty()) {
      throw Error("backup.targets is empty: configure at least one of local / oss / https");
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    BackupTarget& t = targets[i];
    if (t.keep < 0) throw Error(fmt::format("backup.targets[{}].keep must be >= 0", i));
    if (t.type == "oss") {
      if (t.endpoint.empty() || t.bucket.empty() || t.access_key_id.empty() ||
          t.access_key_secret.empty()) {
        throw Error(fmt::format(
            "backup.targets[{}]: oss requires endpoint, bucket, access_key_id and "
            "access_key_secret",
            i));
      }
    } else if (t.type == "local") {
      // An empty path is not absolute either, so this also catches a missing one.
      if (!fs::path(t.path).is_absolute()) {
        throw Error(fmt::format("backup.targets[{}].path must be an absolute path, got {}", i,
                                Quote(t.path)));
      }
    } else if (t.type == "https") {
      URL u;
      if (!ParseURL(t.url, &u) || u.scheme != "https" || u.host.empty()) {
        // Shows Name() and not the url itself, which keeps the raw text out of the message.
        throw Error(fmt::format("backup.targets[{}].url must be an https:// URL, got {}", i,
                                Quote(t.Name())));
      }
      // Upper-cased before the comparison, so "post" is accepted and stored as "POST"; an empty
      // method becomes PUT.
      t.method = Upper(t.method);
      if (t.method.empty()) t.method = "PUT";
      if (t.method != "PUT" && t.method != "POST") {
        throw Error(
            fmt::format("backup.targets[{}].method must be PUT or POST, got {}", i, Quote(t.method)));
      }
      if (t.timeout <= Duration(0)) t.timeout = kDefaultHTTPSTargetTimeout;
    } else {
      throw Error(fmt::format("backup.targets[{}].type {} is invalid (supported: local, oss, https)",
                              i, Quote(t.type)));
    }
  }
}

cron::Schedule ParseBackupSchedule(std::string_view text) { return cron::Parse(text); }

Config Load() { return Load(LoadOptions{}); }

Config Load(const LoadOptions& options) {
  // A lookup given in the options replaces the process environment completely; nothing falls back
  // to getenv.
  EnvLookup env = options.env;
  if (!env) {
    env = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }

  // 1. The file: the working directory first, then its parent.
  std::error_code ec;
  fs::path wd = options.working_dir.empty() ? fs::current_path(ec) : fs::path(options.working_dir);
  // Only current_path can have set ec at this point.
  if (ec) throw Error(fmt::format("config: working directory: {}", ec.message()));
  wd = fs::absolute(wd, ec).lexically_normal();
  // A path such as "/srv/app/" keeps its trailing slash when normalized, and its parent_path would
  // be "/srv/app" again. Dropping the slash here makes the parent search below reach "/srv". A
  // bare root is left as it is.
  if (wd.has_relative_path() && !wd.has_filename()) wd = wd.parent_path();
  std::optional<fs::path> file = FindConfigFile(wd);
  if (!file) file = FindConfigFile(wd.parent_path());

  // 2-3. Read and parse it.
  Node root;
  bool have_file = false;
  if (file) {
    std::string content = ReadFile(*file);
    YAML::Node doc;
    try {
      doc = YAML::Load(content);
    } catch (const YAML::Exception& e) {
      // Turns the yaml-cpp exception into the program's own Error, so callers have one type to
      // catch and the message names the file.
      throw Error(fmt::format("parse config file {}: {}", file->string(), e.what()));
    }
    root = FromYAML(doc, file->string());
    // A null top level is allowed, as in an empty file or one with comments only; each key then
    // comes from the environment or its default.
    if (root.kind != Node::Kind::kMap && root.kind != Node::Kind::kNull) {
      throw Error(fmt::format("parse config file {}: the top level must be a mapping of keys",
                              file->string()));
    }
    have_file = true;
  }
  Sources src(have_file ? &root : nullptr, env);

  // 4. Fill the record.
  Config c;
  // The port stays a text; an unquoted 9000 in the file also arrives as "9000", because the tree
  // keeps scalars as written.
  c.server.port = GetString(src, "server.port", "9000");
  c.server.public_base_url = GetString(src, "server.public_base_url");
  c.server.trusted_proxies = GetList(src, "server.trusted_proxies", {"127.0.0.0/8", "::1/128"});
  c.server.cors_allowed_origins = GetList(src, "server.cors_allowed_origins");
  c.database.driver = GetString(src, "database.driver", "sqlite");
  c.database.dsn = GetString(src, "database.dsn");
  c.database.max_open_conns = GetInt(src, "database.max_open_conns", 25);
  c.database.max_idle_conns = GetInt(src, "database.max_idle_conns", 10);
  c.database.conn_max_lifetime = GetDuration(src, "database.conn_max_lifetime", minutes(30));
  c.database.simple_protocol = GetBool(src, "database.simple_protocol");
  c.jwt.secret = GetString(src, "jwt.secret", "replace-this-before-use");
  c.alert.webhook.type = GetString(src, "alert.webhook.type");
  c.alert.webhook.url = GetString(src, "alert.webhook.url");
  c.customer_id = GetString(src, "customer_id");
  c.log.level = GetString(src, "log.level", "info");
  c.onlyoffice.gateway_base = GetString(src, "onlyoffice.gateway_base");
  c.onlyoffice.storage = GetString(src, "onlyoffice.storage");
  c.onlyoffice.public_base = GetString(src, "onlyoffice.public_base");
  c.onlyoffice.caller_sign_secret = GetString(src, "onlyoffice.caller_sign_secret");
  c.onlyoffice.local.dir = GetString(src, "onlyoffice.local.dir");
  c.onlyoffice.oss.endpoint = GetString(src, "onlyoffice.oss.endpoint");
  c.onlyoffice.oss.bucket = GetString(src, "onlyoffice.oss.bucket");
  c.onlyoffice.oss.access_key_id = GetString(src, "onlyoffice.oss.access_key_id");
  c.onlyoffice.oss.access_key_secret = GetString(src, "onlyoffice.oss.access_key_secret");
  c.onlyoffice.oss.prefix = GetString(src, "onlyoffice.oss.prefix");
  c.review.base_url = GetString(src, "review.base_url");
  c.review.api_key = GetString(src, "review.api_key");
  c.review.timeout = GetDuration(src, "review.timeout", kDefaultReviewTimeout);
  c.review.max_file_mb = GetInt(src, "review.max_file_mb", 10);
  c.review.max_batch_files = GetInt(src, "review.max_batch_files", 2);
  c.review.result_dir = GetString(src, "review.result_dir", kDefaultResultDir);
  c.backup.enabled = GetBool(src, "backup.enabled");
  c.backup.schedule = GetString(src, "backup.schedule");
  c.backup.include_config = GetBool(src, "backup.include_config");
  c.backup.passphrase = GetString(src, "backup.passphrase");
  // A value under backup that does not convert still makes Load throw; the catch further down
  // covers only BackupConfig::Validate.
  c.backup.targets = GetTargets(src, "backup.targets");
  c.upgrade.source = GetString(src, "upgrade.source");
  c.upgrade.check_interval = GetDuration(src, "upgrade.check_interval", std::chrono::hours(24));
  c.upgrade.start_timeout = GetDuration(src, "upgrade.start_timeout", minutes(10));

  // 5. Where the file is.
  if (file) {
    fs::path abs = fs::absolute(*file, ec).lexically_normal();
    c.config_file = abs.string();
    c.config_dir = abs.parent_path().string();
  }

  // 6-9. Derived values and validation.
  if (c.database.driver == "sqlite" && c.database.dsn.empty()) c.database.dsn = kDefaultSQLiteDSN;
  c.database.Validate();
  c.review.Normalize();
  try {
    c.backup.Validate();
  } catch (const Error& e) {
    // Kept for later reporting, so a wrong backup section does not stop the rest of the program
    // from getting its configuration.
    c.backup.config_error = e.message();
  }
  return c;
}

}  // namespace tamrel::config
