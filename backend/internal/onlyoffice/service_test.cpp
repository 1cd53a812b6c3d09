#include "internal/onlyoffice/service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/logger/logger.hpp"
#include "internal/onlyoffice/storage.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/jwt.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/httpclient/test_server.hpp"
#include "platform/testing/shell.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::onlyoffice {
namespace {

using httpclient::testing::MakeReply;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

constexpr std::string_view kSecret = "shared-sign-secret";

// Captures the log lines written while it lives.
class LogCapture {
 public:
  // The sink belongs to the whole program and holds this object's address, so only one capture may
  // live at a time.
  LogCapture() {
    logger::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { logger::SetSink(nullptr); }
  std::vector<std::string> lines;
};

config::Config LocalConfig(const std::string& dir, const std::string& gateway) {
  config::Config c;
  c.customer_id = "acme";
  c.onlyoffice.gateway_base = gateway;
  c.onlyoffice.storage = "local";
  c.onlyoffice.local.dir = dir;
  // The trailing slashes have to be dropped by the service: the editor test expects
  // "/onlyoffice/local/save" right after the port.
  c.onlyoffice.public_base = "http://tamrel.test:8080///";
  c.onlyoffice.caller_sign_secret = std::string(kSecret);
  return c;
}

config::Config OssConfig(const std::string& gateway) {
  config::Config c;
  c.customer_id = "acme";
  c.onlyoffice.gateway_base = gateway;
  c.onlyoffice.storage = "oss";
  // Scheme and trailing slash are present, so a service made from this has to strip both to get
  // the bucket's host.
  c.onlyoffice.oss.endpoint = "https://oss-cn-test.example.com/";
  c.onlyoffice.oss.bucket = "docs-bucket";
  c.onlyoffice.oss.access_key_id = "id";
  c.onlyoffice.oss.access_key_secret = "secret";
  c.onlyoffice.oss.prefix = "online/";
  return c;
}

// A JWT with any header and claims, signed with HMAC under `key`.
std::string Craft(std::string_view header, std::string_view claims, std::string_view key,
                  crypto::HmacHash hash = crypto::HmacHash::kSha256) {
  // As in any signed JWT, the signature covers the two encoded parts joined by a dot. The hash is
  // chosen apart from the header's "alg", so a caller who names HS512 there must pass the matching
  // hash too.
  std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  return input + "." + crypto::Base64UrlEncode(crypto::Hmac(hash, key, input));
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each case changes a complete local setup, builds the service and compares both switches and the
// log. Only the empty storage setting turns documents off silently; the other disabled cases must
// log one warning that names their reason. "OSS" in capitals counts as unknown, because the value
// is compared exactly, and the warning has to repeat it.
TEST(StorageChoice, SettingsDecideStorageAndWarnings) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    bool enabled, local;
    std::string warning;  // "" = no log entry
  } cases[] = {
      {"local complete", [](config::Config&) {}, true, true, ""},
      {"storage empty", [](config::Config& c) { c.onlyoffice.storage = ""; }, false, false, ""},
      {"gateway empty", [](config::Config& c) { c.onlyoffice.gateway_base = ""; }, false, false,
       "onlyoffice.gateway_base 未配置,在线文档功能禁用"},
      {"local without secret", [](config::Config& c) { c.onlyoffice.caller_sign_secret = ""; },
       false, false,
       "onlyoffice local 模式需要 local.dir/public_base/caller_sign_secret,在线文档功能禁用"},
      {"upper-case value", [](config::Config& c) { c.onlyoffice.storage = "OSS"; }, false, false,
       "未知的 onlyoffice.storage 取值(应为 oss|local),在线文档功能禁用"},
      {"oss complete", [](config::Config& c) { c = OssConfig("http://gw"); }, true, false, ""},
      {"oss without bucket",
       [](config::Config& c) {
         c = OssConfig("http://gw");
         c.onlyoffice.oss.bucket = "";
       },
       false, false, "onlyoffice.oss 配置不全,在线文档功能禁用"},
      {"oss bad bucket",
       [](config::Config& c) {
         c = OssConfig("http://gw");
         // The setting is filled in, so it passes the completeness test and fails only when the
         // bucket is opened, which has a warning of its own.
         c.onlyoffice.oss.bucket = "Bad_Bucket";
       },
       false, false, "初始化 OSS bucket 失败,在线文档功能禁用"},
      {"oss bad endpoint",
       [](config::Config& c) {
         c = OssConfig("http://gw");
         c.onlyoffice.oss.endpoint = "ftp://x";
       },
       false, false, "初始化 OSS 客户端失败,在线文档功能禁用"},
  };
  for (const Case& k : cases) {
    config::Config cfg = LocalConfig("/tmp/none", "http://gw");
    k.change(cfg);
    // Must exist before the service, whose constructor writes the warnings.
    LogCapture log;
    Service s(cfg);
    EXPECT_EQ(s.Enabled(), k.enabled) << k.name;
    EXPECT_EQ(s.LocalMode(), k.local) << k.name;
    if (k.warning.empty()) {
      EXPECT_TRUE(log.lines.empty()) << k.name;
    } else {
      // ASSERT leaves the test here when the count is wrong, since the next lines read lines[0],
      // which an empty list does not have.
      ASSERT_EQ(log.lines.size(), 1u) << k.name;
      EXPECT_NE(log.lines[0].find(k.warning), std::string::npos) << log.lines[0];
      EXPECT_NE(log.lines[0].find("\"level\":\"warning\""), std::string::npos) << log.lines[0];
    }
    if (k.name == "upper-case value") {
      EXPECT_NE(log.lines[0].find("\"storage\":\"OSS\""), std::string::npos) << log.lines[0];
    }
    if (!k.enabled) {
      // A service that is off can still be built; using it is what throws. ADD_FAILURE is reached
      // only when no exception comes.
      try {
        s.CreateBlankDoc(Ctx::Background(), "acme/x.docx");
        ADD_FAILURE() << k.name;
      } catch (const Error& e) {
        EXPECT_TRUE(errors::Is(e, kErrNotConfigured)) << k.name;
        EXPECT_STREQ(e.what(), "OnlyOffice 在线文档功能未配置");
      }
    }
  }
}

// Names keep ASCII letters, digits, "_" and "-", so the Chinese title leaves nothing and becomes
// "doc", "plan report" loses its space, and sixty letters are cut to forty. The last customer_id
// shows the workspace rule: with the outer spaces, slashes, double dots and ? # % removed it comes
// out as "acme".
TEST(FileKey, WorkspaceAndNamePart) {
  struct Case {
    std::string customer_id, name, want_prefix;
  } cases[] = {
      {"acme", "项目立项书.docx", "acme/doc-"},
      {"acme", "plan report", "acme/planreport-"},
      {"acme", std::string(60, 'a'), "acme/" + std::string(40, 'a') + "-"},
      {"acme", "v1_final-2.DOCX", "acme/v1_final-2DOCX-"},
      {"acme", ".docx", "acme/doc-"},
      {"  a/c\\m..e?#% ", "x", "acme/x-"},
  };
  // A version 4 UUID: the third group begins with 4 and the fourth with 8, 9, a or b.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.docx");
  for (const Case& k : cases) {
    config::Config cfg;
    cfg.customer_id = k.customer_id;
    Service s(cfg);
    std::string key = s.NewFileKey(k.name);
    // rfind with position 0 is a starts-with test. ASSERT protects the substr after it, which
    // would throw for a key shorter than the prefix.
    ASSERT_EQ(key.rfind(k.want_prefix, 0), 0u) << k.customer_id << " " << k.name << " " << key;
    EXPECT_TRUE(std::regex_match(key.substr(k.want_prefix.size()), uuid)) << key;
  }
  config::Config cfg;
  cfg.customer_id = "acme";
  Service s(cfg);
  EXPECT_NE(s.NewFileKey("a"), s.NewFileKey("a"));
}

// Blank ids trim to nothing, and "/..\" and "%#?" are removed whole, which leaves an empty
// workspace; "." stays as it is and "..." loses one pair, which leaves ".". NewFileKey refuses
// both results.
TEST(FileKey, NoWorkspaceIsRefused) {
  for (std::string id : {"", "   ", "/..\\", "%#?", ".", "..."}) {
    config::Config cfg;
    cfg.customer_id = id;
    Service s(cfg);
    try {
      s.NewFileKey("plan");
      ADD_FAILURE() << "accepted customer_id '" << id << "'";
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrNoWorkspace));
      EXPECT_NE(std::string(e.what()).find("customer_id"), std::string::npos);
    }
  }
}

TEST(BuiltinTemplates, ListAndRead) {
  auto all = ProjectDocumentTemplates("");
  // Counts the templates built into the program, so adding or removing one means changing this
  // number.
  ASSERT_EQ(all.size(), 7u);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_LE(std::tie(all[i - 1].group, all[i - 1].category, all[i - 1].name),
              std::tie(all[i].group, all[i].category, all[i].name));
  }
  auto one = ProjectDocumentTemplates(" 立项报告 ");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].key, "立项管理/立项报告/项目立项书.docx");
  EXPECT_EQ(one[0].group, "立项管理");
  EXPECT_EQ(one[0].name, "项目立项书");
  EXPECT_EQ(ProjectDocumentTemplates("检测测试报告").size(), 2u);
  EXPECT_TRUE(ProjectDocumentTemplates("无此分类").empty());

  // A .docx file is a ZIP archive, whose local file header begins with these four bytes. A key of
  // blanks must still give a document.
  EXPECT_EQ(ReadProjectDocumentTemplate(" ").substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(ReadProjectDocumentTemplate(""), BlankDocx());
  EXPECT_EQ(ReadProjectDocumentTemplate("立项管理/立项报告/项目立项书.docx").substr(0, 2), "PK");
  try {
    ReadProjectDocumentTemplate("立项管理/立项报告/无.docx");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrTemplateNotFound));
    EXPECT_STREQ(e.what(), "模板不存在");
  }
}

TEST(LocalStorage, KeysMustBeCleanRelativePaths) {
  LocalStorage s("/srv/docs", "http://x", "k");
  EXPECT_EQ(s.Path("acme/a.docx"), "/srv/docs/acme/a.docx");
  EXPECT_EQ(s.Path("a..b/c.docx"), "/srv/docs/a..b/c.docx");
  // The key with a NUL needs its explicit length of 3; as a plain literal it would end at the NUL
  // and become "a". Two dots are refused only as a whole path segment, which is why "a..b" passes
  // above.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "/etc/passwd", "../x", "a//b", "./a", "a/./b",
                          "a/../b", "a/..", "a/", "a\\b", std::string("a\0b", 3)}) {
    try {
      s.Path(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("非法文档 key: ", 0), 0u) << e.what();
    }
  }
}

TEST(LocalStorage, PutReplacesAtomicallyAndDeleteIsIdempotent) {
  testing::TempDir dir;
  LocalStorage s(dir.path().string(), "http://x", "k");
  auto ctx = Ctx::Background();
  s.Put(ctx, "acme/sub/a.docx", "first");
  EXPECT_EQ(testing::ReadFile(dir / "acme/sub/a.docx"), "first");
  std::string v1 = s.Version("acme/sub/a.docx");
  // A version is a number, a dash and the size in bytes, here 5 for "first".
  EXPECT_TRUE(std::regex_match(v1, std::regex("[0-9]+-5"))) << v1;
  s.Put(ctx, "acme/sub/a.docx", "second!");
  EXPECT_EQ(testing::ReadFile(dir / "acme/sub/a.docx"), "second!");
  // The new content has 7 bytes, so the versions differ even if both writes gave the same leading
  // number.
  EXPECT_NE(s.Version("acme/sub/a.docx"), v1);
  auto perms = std::filesystem::status(dir / "acme/sub/a.docx").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
  // A failed replace (the target is a folder) keeps nothing half-written behind.
  std::filesystem::create_directories(dir / "acme/sub/dir.docx/inner");
  // The target folder is not empty, so a file cannot take its place and Put has to throw.
  EXPECT_THROW(s.Put(ctx, "acme/sub/dir.docx", "x"), Error);
  for (const auto& e : std::filesystem::directory_iterator(dir / "acme/sub")) {
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  }
  s.Delete(ctx, "acme/sub/a.docx");
  EXPECT_FALSE(std::filesystem::exists(dir / "acme/sub/a.docx"));
  // Deleting again, and deleting what was never stored, must not throw; an exception would fail
  // the test.
  s.Delete(ctx, "acme/sub/a.docx");
  s.Delete(ctx, "never/stored.docx");
  try {
    s.Version("acme/sub/a.docx");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrDocNotFound));
  }
}

TEST(LocalStorage, DownloadTokenClaimsAndChecks) {
  LocalStorage s("/d", "http://x", std::string(kSecret));
  auto now = std::chrono::system_clock::now();
  std::string token = s.SignDownloadToken("acme/a.docx", now);
  // The token goes through the general JWT check first, so its claims are pinned down apart from
  // the storage's own verification. It is valid for 1800 seconds, half an hour from issue.
  crypto::VerifiedJwt v = crypto::VerifyJwt(token, kSecret);
  EXPECT_EQ(v.alg, "HS256");
  auto claims = boost::json::parse(v.claims_json).as_object();
  EXPECT_EQ(claims.at("file").as_string(), "acme/a.docx");
  EXPECT_EQ(claims.at("aud").as_string(), "tamrel-dl");
  EXPECT_EQ(claims.at("exp").as_int64(), claims.at("iat").as_int64() + 1800);
  EXPECT_EQ(s.VerifyDownloadToken(token), "acme/a.docx");

  int64_t t = Now();
  std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // The accepted cases give the audience once as a string and once as a list. The HS512 token is
  // signed correctly with the right secret, so what refuses it is its algorithm. Doubled braces in
  // the claim texts are fmt's way to write a literal brace.
  struct Case {
    std::string name, token;
    bool ok;
  } cases[] = {
      {"fresh", Craft(hs256, fmt::format(R"({{"file":"k","aud":"tamrel-dl","exp":{}}})", t + 60), kSecret), true},
      {"audience list", Craft(hs256, fmt::format(R"({{"file":"k","aud":["tamrel-dl"],"exp":{}}})", t + 60), kSecret), true},
      {"expired", Craft(hs256, fmt::format(R"({{"file":"k","aud":"tamrel-dl","exp":{}}})", t - 1), kSecret), false},
      {"other secret", Craft(hs256, fmt::format(R"({{"file":"k","aud":"tamrel-dl","exp":{}}})", t + 60), "other"), false},
      {"no audience", Craft(hs256, fmt::format(R"({{"file":"k","exp":{}}})", t + 60), kSecret), false},
      {"other audience", Craft(hs256, fmt::format(R"({{"file":"k","aud":"x","exp":{}}})", t + 60), kSecret), false},
      {"HS512", Craft(R"({"alg":"HS512","typ":"JWT"})", fmt::format(R"({{"file":"k","aud":"tamrel-dl","exp":{}}})", t + 60), kSecret, crypto::HmacHash::kSha512), false},
      {"no exp", Craft(hs256, R"({"file":"k","aud":"tamrel-dl"})", kSecret), false},
      {"empty file", Craft(hs256, fmt::format(R"({{"file":"","aud":"tamrel-dl","exp":{}}})", t + 60), kSecret), false},
      {"garbage", "a.b.c", false},
  };
  for (const Case& k : cases) {
    // Both ways of going wrong are caught: a bad token that passes fails on k.ok after the call,
    // and a good one that is refused fails in the handler.
    try {
      EXPECT_EQ(s.VerifyDownloadToken(k.token), "k") << k.name;
      EXPECT_TRUE(k.ok) << k.name;
    } catch (const Error& e) {
      EXPECT_FALSE(k.ok) << k.name;
      EXPECT_TRUE(errors::Is(e, kErrBadSignature)) << k.name;
    }
  }
}

// A save signature ties a key to the SHA-256 of the body. The digest must match in lower-case hex,
// and the audience must be missing or an empty list: even "" is refused. That keeps out download
// tokens, which carry an audience.
TEST(LocalStorage, SaveSignatureChecks) {
  LocalStorage s("/d", "http://x", std::string(kSecret));
  std::string body = "new document bytes";
  std::string sum = crypto::HexEncode(crypto::Sha256(body));
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int64_t t = Now();
  std::string h = R"({"alg":"HS256","typ":"JWT"})";
  struct Case {
    std::string name, claims;
    bool ok;
  } cases[] = {
      {"valid", fmt::format(R"({{"file":"k","sha256":"{}","exp":{}}})", sum, t + 60), true},
      {"empty audience list", fmt::format(R"({{"file":"k","sha256":"{}","exp":{},"aud":[]}})", sum, t + 60), true},
      {"upper-case digest", fmt::format(R"({{"file":"k","sha256":"{}","exp":{}}})", upper, t + 60), false},
      {"digest of other body", fmt::format(R"({{"file":"k","sha256":"{}","exp":{}}})", crypto::HexEncode(crypto::Sha256("x")), t + 60), false},
      {"with audience", fmt::format(R"({{"file":"k","sha256":"{}","exp":{},"aud":"tamrel-dl"}})", sum, t + 60), false},
      {"with empty audience", fmt::format(R"({{"file":"k","sha256":"{}","exp":{},"aud":""}})", sum, t + 60), false},
      {"no exp", fmt::format(R"({{"file":"k","sha256":"{}"}})", sum), false},
      {"expired", fmt::format(R"({{"file":"k","sha256":"{}","exp":{}}})", sum, t - 5), false},
      {"no file", fmt::format(R"({{"sha256":"{}","exp":{}}})", sum, t + 60), false},
  };
  for (const Case& k : cases) {
    try {
      EXPECT_EQ(s.VerifySaveSignature(Craft(h, k.claims, kSecret), body), "k") << k.name;
      EXPECT_TRUE(k.ok) << k.name;
    } catch (const Error& e) {
      EXPECT_FALSE(k.ok) << k.name;
      EXPECT_TRUE(errors::Is(e, kErrBadSignature)) << k.name;
    }
  }
  // A download token never passes as a save signature.
  EXPECT_THROW(s.VerifySaveSignature(s.SignDownloadToken("k", std::chrono::system_clock::now()), body), Error);
}

// The query of a received request as (name, value) pairs in their order, decoded.
std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  auto decode = [](std::string s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
      // In a query "+" stands for a space and %XX for one byte, so "%E9%A1%B9" becomes the three
      // bytes of 项.
      if (s[i] == '+') {
        o.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size() + 0) {
        o.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        o.push_back(s[i]);
      }
    }
    return o;
  };
  size_t i = 0;
  // After the last pair i is one past the size, which ends the loop. For "a=1&b=2", of size 7, i
  // takes the values 0, 4 and 8.
  while (i <= rest.size()) {
    size_t j = rest.find('&', i);
    if (j == std::string::npos) j = rest.size();
    std::string pair = rest.substr(i, j - i);
    size_t eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    i = j + 1;
  }
  return out;
}

// The folder starts empty, so the first call must fail on the version before the gateway is asked.
// The request count of 1 further down proves it: only the call after CreateBlankDoc reached the
// server.
TEST(EditorConfig, LocalParametersSortedAndReadOnlyMode) {
  testing::TempDir dir;
  TestServer gw([](const ReceivedRequest&) { return MakeReply(200, {}, R"({"document":{}})"); });
  config::Config cfg = LocalConfig(dir.path().string(), gw.Url(""));
  Service s(cfg);
  auto ctx = Ctx::Background();
  std::string key = "acme/plan-1.docx";
  // No file yet: the version cannot be read.
  try {
    s.FetchEditorConfig(ctx, key, "t", "1", "u", false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("读取本地文档版本失败: ", 0), 0u) << e.what();
  }
  s.CreateBlankDoc(ctx, key);
  EXPECT_EQ(s.FetchEditorConfig(ctx, key, "项目 立项书", "7", "", true), R"({"document":{}})");
  ASSERT_EQ(gw.RequestCount(), 1u);
  ReceivedRequest r = gw.Requests()[0];
  EXPECT_EQ(r.target.rfind("/api/editor-config?", 0), 0u) << r.target;
  auto pairs = QueryPairs(r.target);
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (auto& [n, v] : pairs) {
    names.push_back(n);
    values[n] = v;
  }
  // The names arrive in ascending order because the parameters are kept in a std::map. "uname" is
  // missing, as it was passed empty.
  EXPECT_EQ(names, (std::vector<std::string>{"dl", "file", "lang", "mode", "save", "storage",
                                             "title", "uid", "ver"}));
  EXPECT_EQ(values["storage"], "local");
  EXPECT_EQ(values["mode"], "view");
  EXPECT_EQ(values["file"], key);
  EXPECT_EQ(values["lang"], "zh-CN");
  EXPECT_EQ(values["title"], "项目 立项书");
  EXPECT_EQ(values["save"], "http://tamrel.test:8080/onlyoffice/local/save");
  ASSERT_EQ(values["dl"].rfind("http://tamrel.test:8080/onlyoffice/local/dl?token=", 0), 0u);
  std::string token = values["dl"].substr(values["dl"].find("token=") + 6);
  // The link handed to the gateway must open the stored document, which its size confirms.
  EXPECT_EQ(s.OpenLocalDoc(token).size, BlankDocx().size());
  EXPECT_TRUE(std::regex_match(values["ver"], std::regex("[0-9]+-[0-9]+")));
  // Not read-only: no mode; the user name goes along.
  s.FetchEditorConfig(ctx, key, "", "", "张三", false);
  auto again = QueryPairs(gw.Requests()[1].target);
  std::set<std::string> n2;
  for (auto& [n, v] : again) n2.insert(n);
  EXPECT_EQ(n2, (std::set<std::string>{"dl", "file", "lang", "save", "storage", "uname", "ver"}));
}

TEST(EditorConfig, GatewayFailures) {
  // Sent after two spaces: the first 512 bytes hold the 2 spaces, the 6 of "<html>" and 504 times
  // "x", and trimming takes the spaces off, which gives the expected text.
  std::string html = "<html>" + std::string(2000, 'x') + "</html>";
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // the error text; "" = success
  } cases[] = {
      {"500 long page", MakeReply(500, {}, "  " + html), "OnlyOffice 网关返回 500: " + ("<html>" + std::string(504, 'x'))},
      {"200 not JSON", MakeReply(200, {}, "  <html>oops</html>\n"), "OnlyOffice 网关返回 200: <html>oops</html>"},
      {"200 cut JSON", MakeReply(200, {}, R"({"a":)"), R"(OnlyOffice 网关返回 200: {"a":)"},
      {"200 JSON", MakeReply(200, {}, R"({"editorConfig":{"mode":"edit"}})"), ""},
  };
  for (const Case& k : cases) {
    TestServer gw([&](const ReceivedRequest&) { return k.reply; });
    Service s(OssConfig(gw.Url("")));
    try {
      std::string out = s.FetchEditorConfig(Ctx::Background(), "acme/a.docx", "", "", "", false);
      EXPECT_TRUE(k.want.empty()) << k.name;
      EXPECT_EQ(out, k.reply.body);
      auto pairs = QueryPairs(gw.Requests()[0].target);
      // With object storage only "storage" joins the common parameters: no download link, save
      // address or version. The empty title, uid and uname are left out.
      EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                           {"file", "acme/a.docx"}, {"lang", "zh-CN"}, {"storage", "oss"}}));
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), k.want) << k.name;
    }
  }
  // An unreachable gateway.
  TestServer closed([](const ReceivedRequest&) { return MakeReply(200, {}, "{}"); });
  std::string dead = closed.Url("");
  // Nothing is expected to listen on port 1, so the connection fails and the error comes back
  // wrapped in the gateway message.
  config::Config cfg = OssConfig("http://127.0.0.1:1");
  Service s(cfg);
  try {
    s.FetchEditorConfig(Ctx::Background(), "acme/a.docx", "", "", "", false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("请求 OnlyOffice 网关失败: ", 0), 0u) << e.what();
  }
}

// Returns exactly n bytes: a header of 9 bytes, filled up with "x". An n below 9 would cut the
// header.
std::string PDF(size_t n) {
  std::string s = "%PDF-1.7\n";
  s.resize(n, 'x');
  return s;
}

TEST(ConvertedPDF, TrustedAddresses) {
  TestServer gw([](const ReceivedRequest&) { return MakeReply(200, {}, PDF(100)); });
  std::string base = "http://127.0.0.1:" + std::to_string(gw.port());
  Service local([&] {
    config::Config c = LocalConfig("/tmp/x", base);
    return c;
  }());
  Service oss(OssConfig(base));
  // Host names are compared as text, so "localhost" is refused although it may reach the same
  // server as the numeric address. Scheme and port count too, while surrounding spaces and an
  // upper-case scheme do no harm. The bucket's host is refused for the local service and, over
  // http, for the one with object storage.
  struct Case {
    const Service* s;
    std::string address;
    bool trusted;
  } cases[] = {
      {&local, base + "/cache/files/out.pdf?x=1", true},
      {&local, "  HTTP://127.0.0.1:" + std::to_string(gw.port()) + "/a.pdf ", true},
      {&local, "http://127.0.0.1:1/a.pdf", false},
      {&local, "http://localhost:" + std::to_string(gw.port()) + "/a.pdf", false},
      {&local, "https://127.0.0.1:" + std::to_string(gw.port()) + "/a.pdf", false},
      {&local, "ftp://127.0.0.1/a.pdf", false},
      {&local, "/relative.pdf", false},
      {&local, "https://docs-bucket.oss-cn-test.example.com/a.pdf", false},
      {&oss, "http://docs-bucket.oss-cn-test.example.com/a.pdf", false},
      {&oss, "https://evil.example.com/a.pdf", false},
  };
  for (const Case& k : cases) {
    try {
      std::string pdf = k.s->FetchConvertedPDF(Ctx::Background(), k.address);
      EXPECT_TRUE(k.trusted) << k.address;
      EXPECT_EQ(pdf, PDF(100));
    } catch (const Error& e) {
      EXPECT_FALSE(k.trusted) << k.address << ": " << e.what();
      // The kind is checked so that an address which was let through and then failed on the
      // network does not count as refused.
      EXPECT_TRUE(errors::Is(e, kErrPDFURL)) << k.address << ": " << e.what();
    }
  }
  // With object storage the endpoint and the bucket's host on it are trusted over https
  // only: these fail on the network (nothing listens), not on the check.
  config::Config near = OssConfig(base);
  near.onlyoffice.oss.endpoint = "localhost:1";
  Service oss_near(near);
  for (std::string addr : {"https://docs-bucket.localhost:1/a.pdf", "https://LOCALHOST:1/a.pdf",
                           "http://docs-bucket.localhost:1/a.pdf", "https://other.localhost:1/a.pdf"}) {
    try {
      oss_near.FetchConvertedPDF(Ctx::Background(), addr);
      ADD_FAILURE() << addr;
    } catch (const Error& e) {
      bool refused = errors::Is(e, kErrPDFURL);
      // Refusal is expected for the http address and the foreign host. The two others, one of them
      // in upper case, have to fail with another error, which shows that they got past the check.
      EXPECT_EQ(refused, addr.rfind("http://", 0) == 0 || addr.find("other") != std::string::npos)
          << addr << ": " << e.what();
    }
  }
}

TEST(ConvertedPDF, RedirectsSizesAndContent) {
  std::atomic<int> hops{0};
  std::string body;
  // The handler needs the server's own address for its Location headers, but the server is not
  // constructed yet when the lambda is made. The pointer is set right after, before a request is
  // sent.
  TestServer* self = nullptr;
  TestServer gw([&](const ReceivedRequest& r) {
    // /r/<n>/... redirects n more times, then serves `body`.
    if (r.target.rfind("/r/", 0) == 0) {
      int n = r.target[3] - '0';
      // /r/3/x leads to /r/2/x, /r/1/x and /final.pdf, three redirects and one too many; /r/2/x
      // needs two and succeeds.
      std::string next = n > 1 ? "/r/" + std::to_string(n - 1) + "/x" : "/final.pdf";
      return MakeReply(302, {{"Location", self->Url(next)}}, "");
    }
    // Another host than the gateway's, so the redirect check has to stop it, and kErrPDFURL must
    // still be recognisable in the error.
    if (r.target == "/away") return MakeReply(302, {{"Location", "http://127.0.0.2:1/a.pdf"}}, "");
    if (r.target == "/missing") return MakeReply(404, {}, "  not here  ");
    return MakeReply(200, {}, body);
  });
  self = &gw;
  Service s(LocalConfig("/tmp/x", "http://127.0.0.1:" + std::to_string(gw.port())));
  auto fetch = [&](const std::string& path) { return s.FetchConvertedPDF(Ctx::Background(), gw.Url(path)); };
  // The sizes test the edge: 64 MiB, or 67108864 bytes, passes and one byte more is refused.
  // "%PDF" lacks the dash, so its four bytes are too few for a header.
  struct Case {
    std::string path, body, want;  // want: "" = success
  } cases[] = {
      {"/r/2/x", PDF(10), ""},
      {"/r/3/x", PDF(10), "下载 PDF 失败: PDF 下载重定向次数过多"},
      {"/away", PDF(10), "PDF 下载地址不合法"},
      {"/missing", PDF(10), "下载 PDF 失败: 网关返回 404: not here"},
      {"/a.pdf", "", "转换结果为空"},
      {"/a.pdf", "%PDF", "转换结果不是 PDF 文件"},
      {"/a.pdf", "<html>" + std::string(100, ' '), "转换结果不是 PDF 文件"},
      {"/a.pdf", PDF(size_t{64} << 20), ""},
      {"/a.pdf", PDF((size_t{64} << 20) + 1), "PDF 超过 64MB"},
  };
  for (const Case& k : cases) {
    // The handler reads this variable by reference, so it must be set before the fetch.
    body = k.body;
    try {
      std::string got = fetch(k.path);
      EXPECT_TRUE(k.want.empty()) << k.path << " " << k.body.size();
      EXPECT_EQ(got.size(), k.body.size());
    } catch (const Error& e) {
      // An empty want is found in any text, so it takes the next expectation to catch a success
      // case that threw.
      EXPECT_NE(std::string(e.what()).find(k.want), std::string::npos)
          << k.path << ": " << e.what();
      EXPECT_FALSE(k.want.empty()) << k.path << ": " << e.what();
      if (k.path == "/away") {
        EXPECT_TRUE(errors::Is(e, kErrPDFURL));
      }
    }
  }
}

TEST(LocalDocuments, OpenAndSaveThroughTheService) {
  testing::TempDir dir;
  Service s(LocalConfig(dir.path().string(), "http://gw"));
  // A second storage on the same folder with the same secret; it signs the download token that the
  // service accepts further down.
  LocalStorage direct(dir.path().string(), "http://x", std::string(kSecret));
  auto ctx = Ctx::Background();
  s.CreateDocFromTemplateData(ctx, "acme/a.docx", "abc",
                              [](std::string_view in) { return std::string(in) + "-filled"; });
  EXPECT_EQ(testing::ReadFile(dir / "acme/a.docx"), "abc-filled");

  std::string body = "saved bytes";
  std::string sum = crypto::HexEncode(crypto::Sha256(body));
  // Signs a save under the given file name for the next minute. The digest is that of `body`, so
  // the signature fits no other content.
  auto sig = [&](std::string file) {
    return Craft(R"({"alg":"HS256","typ":"JWT"})",
                 fmt::format(R"({{"file":"{}","sha256":"{}","exp":{}}})", file, sum, Now() + 60), kSecret);
  };
  s.SaveLocalDoc(sig("acme/a.docx"), body);
  EXPECT_EQ(testing::ReadFile(dir / "acme/a.docx"), body);
  // The gate sees the key and decides: its refusal leaves the file as it was.
  s.CreateDocFromTemplateData(ctx, "acme/a.docx", "abc");
  std::string gated;
  // The gate throws without calling write, so the refusal reaches the caller and the file still
  // holds "abc".
  EXPECT_THROW(s.SaveLocalDoc(sig("acme/a.docx"), body,
                              [&](const std::string& key, const std::function<void()>&) {
                                gated = key;
                                throw Error("refused");
                              }),
               Error);
  EXPECT_EQ(gated, "acme/a.docx");
  EXPECT_EQ(testing::ReadFile(dir / "acme/a.docx"), "abc");
  s.SaveLocalDoc(sig("acme/a.docx"), body,
                 [](const std::string&, const std::function<void()>& write) { write(); });
  EXPECT_EQ(testing::ReadFile(dir / "acme/a.docx"), body);
  try {
    // The signature is valid, so it is the missing file that stops this: a save replaces a
    // document and does not create one.
    s.SaveLocalDoc(sig("acme/missing.docx"), body);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrDocNotFound));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "acme/missing.docx"));
  LocalDoc doc = s.OpenLocalDoc(direct.SignDownloadToken("acme/a.docx", std::chrono::system_clock::now()));
  EXPECT_EQ(doc.size, body.size());

  // Storage without local mode refuses the two local operations.
  Service oss(OssConfig("http://gw"));
  EXPECT_THROW(oss.OpenLocalDoc("x"), Error);
  try {
    oss.SaveLocalDoc("x", "");
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrNotConfigured));
  }
}

}  // namespace
}  // namespace tamrel::onlyoffice

namespace tamrel::onlyoffice {
namespace {

// The object-store stand-in of the server tests (tests/fake_objectstore.py), run by
// Debian's Python: it prints its endpoint, serves until `<dir>/done` appears, then writes
// the requests it saw to `<dir>/requests.json`.
constexpr const char* kStoreScript = R"(
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
from fake_objectstore import FakeObjectStore
store = FakeObjectStore(access_key_id="doc-id", access_key_secret="doc-secret").start()
print(store.endpoint, flush=True)
deadline = time.time() + 60
while not os.path.exists(os.path.join(sys.argv[2], "done")) and time.time() < deadline:
    time.sleep(0.02)
out = [{"method": r["method"], "bucket": r["bucket"], "key": r["key"], "ok": r["ok"],
        "status": r["status"], "size": r["size"]} for r in store.requests]
json.dump(out, open(os.path.join(sys.argv[2], "requests.json"), "w"))
store.stop()
)";

// Runs the store as a child process and talks to it over HTTP, its printed endpoint and two files
// in the folder. A blank document is stored, deleted, and sent again under a wrong secret; then
// the store's own record of the requests is compared with what was expected.
TEST(ObjectStorage, StandInStoreSeesSignedPutAndDeleteOfPrefixAndKey) {
  const char* src = std::getenv("TAMREL_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "TAMREL_SOURCE_DIR is not set";
  testing::TempDir dir;
  std::string cmd = std::string(tamrel::testing::kPython) + " -c " +
                    tamrel::testing::ShellQuote(kStoreScript) + " " +
                    tamrel::testing::ShellQuote(std::string(src) + "/tests") + " " +
                    tamrel::testing::ShellQuote(dir.path().string());
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {0};
  // Waits until the script prints its endpoint, which it does after starting the store, so
  // requests sent from here on find it running.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  std::string endpoint(line);
  while (!endpoint.empty() && (endpoint.back() == '\n' || endpoint.back() == '\r')) endpoint.pop_back();

  config::Config cfg = OssConfig("http://gw");
  cfg.onlyoffice.oss.endpoint = endpoint;
  cfg.onlyoffice.oss.bucket = "docs-bucket";
  cfg.onlyoffice.oss.access_key_id = "doc-id";
  cfg.onlyoffice.oss.access_key_secret = "doc-secret";
  // Ends without a slash: prefix and key are joined as they are, and the object name checked below
  // is their plain concatenation.
  cfg.onlyoffice.oss.prefix = "tenant/online-";
  Service s(cfg);
  ASSERT_TRUE(s.Enabled());
  auto ctx = Ctx::Background();
  std::string key = s.NewFileKey("plan.docx");
  s.CreateBlankDoc(ctx, key);
  s.DeleteDoc(ctx, key);
  // The first service holds its own copy of the settings, so this change affects only the second.
  cfg.onlyoffice.oss.access_key_secret = "wrong-secret";
  Service wrong(cfg);
  std::string refused;
  try {
    wrong.CreateBlankDoc(ctx, key);
  } catch (const objectstore::APIError& e) {
    refused = e.code;
  }
  // The order matters: this file ends the script's loop, pclose waits for the script to exit, and
  // only then is requests.json complete.
  testing::WriteFile(dir / "done", "");
  pclose(p);
  EXPECT_EQ(refused, "SignatureDoesNotMatch");
  auto got = boost::json::parse(testing::ReadFile(dir / "requests.json")).as_array();
  ASSERT_EQ(got.size(), 3u) << boost::json::serialize(got);
  std::string object = "tenant/online-" + key;
  struct Want {
    std::string method;
    bool ok;
    int64_t size;
  } want[] = {{"PUT", true, static_cast<int64_t>(BlankDocx().size())}, {"DELETE", true, 0},
              {"PUT", false, static_cast<int64_t>(BlankDocx().size())}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = got[i].as_object();
    EXPECT_EQ(r.at("method").as_string(), want[i].method) << i;
    EXPECT_EQ(r.at("bucket").as_string(), "docs-bucket") << i;
    EXPECT_EQ(r.at("key").as_string(), object) << i;
    EXPECT_EQ(r.at("ok").as_bool(), want[i].ok) << i;
    // The refused PUT is expected with the full size as well: the store records the body it
    // received although it rejects the signature.
    EXPECT_EQ(r.at("size").as_int64(), want[i].size) << i;
  }
}

}  // namespace
}  // namespace tamrel::onlyoffice
