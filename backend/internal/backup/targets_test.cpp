#include "internal/backup/targets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/base/error.hpp"
#include "platform/testing/object_store.hpp"
#include "platform/testing/shell.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::backup {
namespace {
namespace fs = std::filesystem;
using tamrel::testing::ReadFile;
using tamrel::testing::ShellQuote;

// An HTTPS endpoint on 127.0.0.1 with a certificate of its own test CA. It records each
// request (method, headers, raw body with chunked framing removed) as <n>.json and answers
// 413 with a long page for paths starting with /big, 200 otherwise.
constexpr const char* kFake = R"PY(
import http.server, json, os, ssl, sys
cert, key, port_file, log = sys.argv[1:5]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                n = int(self.rfile.readline().strip(), 16)
                if n == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(n)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))
    def handle_any(self):
        data = self.body()
        n = len(os.listdir(log))
        with open(os.path.join(log, "%d.json" % n), "w") as f:
            json.dump({"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                       "body": data.decode("latin-1")}, f)
        if self.path.startswith("/big"):
            page = ("  <html>" + "x" * 2000 + "</html>").encode()
            self.send_response(413)
        else:
            page = b"ok"
            self.send_response(200)
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
    do_PUT = do_POST = handle_any
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
)PY";

// Each test gets its own folder, certificates and server process, so request numbering starts at 0
// in every test.
class HttpsTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = ShellQuote(dir_.path().string());
    auto r = tamrel::testing::RunCommand(
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
        " -subj /CN=tamrel-test-ca 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>&1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
        " -days 2 -extfile ext.cnf 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    fs::create_directories(dir_.path() / "log");
    tamrel::testing::WriteFile(dir_ / "fake.py", kFake);
    pid_ = fork();
    // The child only replaces itself with Python. If that fails, _exit ends it without running the
    // exit handlers and destructors it inherited from the test process.
    if (pid_ == 0) {
      execlp("python3", "python3", (dir_ / "fake.py").c_str(), (dir_ / "srv.pem").c_str(),
             (dir_ / "srv.key").c_str(), (dir_ / "port").c_str(), (dir_ / "log").c_str(), nullptr);
      _exit(127);
    }
    // Waits up to 200 × 50 ms, about 10 seconds. The server writes its port to a temporary name
    // and renames it, so once "port" exists its content is complete.
    for (int i = 0; i < 200 && !fs::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(dir_ / "port"));
    port_ = ReadFile(dir_ / "port");
    file_ = dir_ / "tamrel-20240101-000000-v1.tar.gz";
    // 300000 + 3 = 300003 bytes, the size Upload passes below. The distinct tail makes a cut-off
    // body differ from the file.
    tamrel::testing::WriteFile(file_, std::string(300000, 'b') + "end");
  }
  void TearDown() override {
    // SetUp can fail before the fork, and TearDown still runs. The check matters because kill with
    // -1 would signal every process the user may signal. Waiting afterwards reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  config::BackupTarget Https(const std::string& path, const std::string& method = "PUT") {
    config::BackupTarget t;
    t.type = "https";
    t.url = "https://127.0.0.1:" + port_ + path;
    t.method = method;
    return t;
  }
  // Makes the client accept the test CA; default options leave it with the system's certificates,
  // which do not include that CA.
  TargetOptions Trusting() { return TargetOptions{(dir_ / "ca.pem")}; }
  // The server names a log after the number of files already there, so n counts requests from 0 in
  // order of arrival.
  boost::json::object Request(int n) {
    return boost::json::parse(ReadFile(dir_ / ("log/" + std::to_string(n) + ".json"))).as_object();
  }
  // Returns all values under the name, ignoring case. Comparing with a one-element list therefore
  // also proves that a header was not sent twice.
  static std::vector<std::string> Header(const boost::json::object& req, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : req.at("headers").as_array()) {
      const auto& kv = h.as_array();
      if (strcasecmp(std::string(kv[0].as_string()).c_str(), std::string(name).c_str()) == 0) {
        out.emplace_back(kv[1].as_string());
      }
    }
    return out;
  }
  // Turns the outcome into text: empty on success, otherwise the error message. The target
  // forwards the digest as given, so the short "ab12" is enough to recognise it in the request.
  std::string Upload(const config::BackupTarget& t, const TargetOptions& o) {
    try {
      NewTarget(t, o)->Upload(Ctx{}, file_, "tamrel-20240101-000000-v1.tar.gz", "ab12", 300003);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  tamrel::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
  std::string file_;
};

TEST_F(HttpsTargetTest, PutSendsTheFileWithItsLengthAndConfiguredHeadersWin) {
  auto t = Https("/up?key=secret");
  // One header collides with a name the target sets itself and one is new, which covers both the
  // replacing and the appending path.
  t.headers = {{"X-Backup-Filename", "chosen.bin"}, {"Authorization", "Bearer k"}};
  ASSERT_EQ(Upload(t, Trusting()), "");
  auto req = Request(0);
  EXPECT_EQ(req.at("method").as_string(), "PUT");
  EXPECT_EQ(req.at("path").as_string(), "/up?key=secret");
  // A known length and no Transfer-Encoding show that PUT announces the size given by the caller
  // and is not chunked.
  EXPECT_EQ(Header(req, "Content-Length"), std::vector<std::string>{"300003"});
  EXPECT_TRUE(Header(req, "Transfer-Encoding").empty());
  EXPECT_EQ(Header(req, "Content-Type"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(Header(req, "X-Backup-Filename"), std::vector<std::string>{"chosen.bin"});
  EXPECT_EQ(Header(req, "X-Backup-SHA256"), std::vector<std::string>{"ab12"});
  EXPECT_EQ(Header(req, "Authorization"), std::vector<std::string>{"Bearer k"});
  EXPECT_EQ(std::string(req.at("body").as_string()), ReadFile(file_));
  // HTTPS copies are never pruned.
  EXPECT_NO_THROW(NewTarget(t, Trusting())->Prune(Ctx{}, "tamrel-", 1));
}

TEST_F(HttpsTargetTest, PostStreamsAChunkedFormWithTheDigestFirst) {
  // The method is given in lower case on purpose: the form is sent, and "POST" logged, only if the
  // target converts it first.
  ASSERT_EQ(Upload(Https("/form", "post"), Trusting()), "");
  auto req = Request(0);
  EXPECT_EQ(req.at("method").as_string(), "POST");
  EXPECT_TRUE(Header(req, "Content-Length").empty());
  EXPECT_EQ(Header(req, "Transfer-Encoding"), std::vector<std::string>{"chunked"});
  auto ct = Header(req, "Content-Type");
  ASSERT_EQ(ct.size(), 1u);
  ASSERT_EQ(ct[0].rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string body(req.at("body").as_string());
  auto sha = body.find("name=\"sha256\"");
  auto file = body.find("name=\"file\"; filename=\"tamrel-20240101-000000-v1.tar.gz\"");
  ASSERT_NE(sha, std::string::npos) << body.substr(0, 400);
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(sha, file);
  // A part's headers end with a blank line, so this finds the digest as the complete value of its
  // field and not merely somewhere in the form.
  EXPECT_NE(body.find("\r\n\r\nab12\r\n"), std::string::npos);
  EXPECT_NE(body.find(ReadFile(file_)), std::string::npos);
}

TEST_F(HttpsTargetTest, FailuresNameTheTargetNotTheAddress) {
  // A rejection carries the status and at most 512 bytes of the page, trimmed.
  std::string big = Upload(Https("/big"), Trusting());
  ASSERT_EQ(big.rfind("upload rejected: HTTP 413 <html>", 0), 0u) << big;
  // The page begins with two spaces. Of the 512 bytes kept, these two are trimmed after the cut,
  // leaving 510: the 6 of "<html>" and 504 times "x".
  EXPECT_EQ(big.size(), std::string("upload rejected: HTTP 413 ").size() + 510);

  // Certificate checks stay on: without the test CA the endpoint is refused.
  std::string untrusted = Upload(Https("/up?token=secret"), {});
  // The display name keeps host, port and path but drops the query, and has no slashes after
  // "https:".
  EXPECT_EQ(untrusted.rfind("PUT https:127.0.0.1:" + port_ + "/up: ", 0), 0u) << untrusted;

  // Nothing listens: the display name, never the query or the address itself.
  auto closed = Https("/up?token=secret");
  // The address is replaced after the helper has built the rest, so only the port differs from a
  // working target.
  closed.url = "https://127.0.0.1:1/up?token=secret";
  std::string refused = Upload(closed, Trusting());
  EXPECT_EQ(refused.rfind("PUT https:127.0.0.1:1/up: ", 0), 0u) << refused;
  for (const auto& e : {big, untrusted, refused}) {
    EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    EXPECT_EQ(e.find("https://"), std::string::npos) << e;
  }
}

// Object-store targets against the stand-in store of the server tests.
class OssTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!store_.available()) GTEST_SKIP() << "the object-store stand-in did not start";
  }
  config::BackupTarget Oss(const std::string& prefix, const std::string& secret = "oss-secret") {
    config::BackupTarget t;
    t.type = "oss";
    t.endpoint = store_.endpoint();
    t.bucket = "tamrel-bk";
    t.prefix = prefix;
    t.access_key_id = "oss-id";
    t.access_key_secret = secret;
    return t;
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    // The state is kept in a variable because the loop walks a reference into it; looping straight
    // over a temporary would leave that reference dangling.
    const boost::json::object st = store_.State("tamrel-bk");
    for (const auto& [k, v] : st.at("objects").as_object()) {
      out.emplace_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t Requests() { return store_.State("tamrel-bk").at("requests").as_array().size(); }

  tamrel::testing::FakeObjectStore store_{"oss-id", "oss-secret"};
  tamrel::testing::TempDir dir_;
};

TEST_F(OssTargetTest, UploadStoresUnderPrefixPlusFileName) {
  auto target = NewTarget(Oss("backups/"));
  EXPECT_EQ(target->Name(), "oss:tamrel-bk/backups/");
  // NewTarget promises to contact nobody, so opening the bucket must not send a request.
  EXPECT_EQ(Requests(), 0u) << "making a target contacted the store";
  const std::string name = "tamrel-20240101-000000-v1.tar.gz.age";
  const std::string path = dir_ / name;
  // 70003 bytes exceed the 65536-byte buffer of FileSHA256, so its loop has to join at least two
  // reads before the digest is compared with the store's.
  tamrel::testing::WriteFile(path, std::string(70000, 'z') + "end");
  auto [digest, size] = FileSHA256(path);
  target->Upload(Ctx{}, path, name, digest, size);
  auto st = store_.State("tamrel-bk");
  const auto& obj = st.at("objects").as_object().at("backups/" + name).as_object();
  EXPECT_EQ(std::string(obj.at("sha256").as_string()), digest);
  EXPECT_EQ(obj.at("size").as_int64(), size);
  EXPECT_EQ(st.at("uploads").as_int64(), 0);
}

TEST_F(OssTargetTest, PruneDeletesOnlyTheOldestOwnBackupsUnderThePrefix) {
  // In order of age. The second is encrypted, which shows that both endings count as one series
  // and that the date decides before the ending does.
  const std::vector<std::string> own = {
      "backups/tamrel-Acme-20240101-030000-v1.0.0.tar.gz",
      "backups/tamrel-Acme-20240102-030000-v1.0.0.tar.gz.age",
      "backups/tamrel-Acme-20240103-030000-v1.0.1.tar.gz",
      "backups/tamrel-Acme-20240104-030000-v1.0.1.tar.gz",
  };
  // The first five differ from a backup of this installation in name or place in one respect each,
  // or several; the dates of 2023 would make them the first to go if they were counted.
  const std::vector<std::string> foreign = {
      "backups/notes.tar.gz",
      "backups/tamrel-Acme-notes.tar.gz",                     // not of the pattern
      "backups/tamrel-Acme-West-20230101-000000-v1.tar.gz",   // another customer
      "backups/tamrel-Acme-20230101-000000-v1.tar.gz.bak",    // another ending
      "tamrel-Acme-20230101-000000-v1.tar.gz",                // outside the prefix
      "other/backups/tamrel-Acme-20230101-000000-v1.tar.gz",  // outside the prefix
  };
  boost::json::array seed;
  for (const auto& k : own) seed.emplace_back(k);
  for (const auto& k : foreign) seed.emplace_back(k);
  store_.Seed("tamrel-bk", seed);
  auto target = NewTarget(Oss("backups/"));

  // keep 0 keeps all and asks the store nothing.
  target->Prune(Ctx{}, "tamrel-Acme-", 0);
  EXPECT_EQ(Requests(), 0u);
  // No more own backups than kept: nothing goes.
  target->Prune(Ctx{}, "tamrel-Acme-", 4);
  EXPECT_EQ(Keys().size(), own.size() + foreign.size());

  // Of four own backups the newest two stay, so own[0] and own[1] are deleted together in a single
  // batch of 2.
  target->Prune(Ctx{}, "tamrel-Acme-", 2);
  std::vector<std::string> want = foreign;
  want.push_back(own[2]);
  want.push_back(own[3]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Keys(), want);
  auto st = store_.State("tamrel-bk");
  EXPECT_EQ(boost::json::serialize(st.at("delete_batches")), "[2]");
}

TEST_F(OssTargetTest, PruneOfManyOldBackupsDeletesInBatchesOfAThousand) {
  boost::json::array seed;
  for (int i = 0; i < 2503; ++i) {
    // Zero-padded fields make byte order follow i: 0 gives 20200101-000000 and 2502 gives
    // 20200103-000502. Values such as 000999 are no real clock time, so the test relies on the
    // name pattern accepting them.
    seed.emplace_back(fmt::format("tamrel-{:08d}-{:06d}-v1.tar.gz", 20200101 + i / 1000, i % 1000));
  }
  store_.Seed("tamrel-bk", seed);
  // 2503 names minus 3 kept leaves 2500 to delete. The listing has to join three pages before the
  // choice is made, or newer names on a later page would be missed.
  NewTarget(Oss(""))->Prune(Ctx{}, "tamrel-", 3);
  auto st = store_.State("tamrel-bk");
  EXPECT_EQ(boost::json::serialize(st.at("list_pages")), "[1000,1000,503]");
  EXPECT_EQ(boost::json::serialize(st.at("delete_batches")), "[1000,1000,500]");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"tamrel-20200103-000500-v1.tar.gz",
                                              "tamrel-20200103-000501-v1.tar.gz",
                                              "tamrel-20200103-000502-v1.tar.gz"}));
}

TEST_F(OssTargetTest, FailuresCarryNoSecret) {
  // Each case spoils one field of an otherwise valid configuration, and the expected prefix tells
  // which stage of NewOssTarget refused it.
  struct Case {
    std::string name;
    std::function<void(config::BackupTarget&)> change;
    std::string want_prefix;
  } cases[] = {
      {"bad endpoint", [](auto& t) { t.endpoint = "ftp://oss.example.com"; }, "oss client: "},
      {"no key id", [](auto& t) { t.access_key_id = ""; }, "oss client: "},
      {"bad bucket", [](auto& t) { t.bucket = "Bad_Bucket"; }, "oss bucket: "},
  };
  for (const Case& k : cases) {
    // The distinctive secret lets the search for "Sup3r" find even a partly printed key.
    auto t = Oss("p/", "Sup3r-secret-key");
    k.change(t);
    try {
      NewTarget(t);
      // Reached only when NewTarget did not throw, which would mean the bad setting went
      // unnoticed.
      ADD_FAILURE() << k.name;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(k.want_prefix, 0), 0u) << k.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("Sup3r"), std::string::npos) << e.what();
    }
  }
  // A key pair the store refuses: its 403, and still no secret.
  const std::string path = dir_ / "f.tar.gz";
  tamrel::testing::WriteFile(path, "data");
  // A wrong secret does not fail here, because building the target sends nothing; the refusal
  // comes with the first request of each operation.
  auto target = NewTarget(Oss("p/", "Sup3r-secret-key"));
  // Prune is called with keep 1 because 0 would return before any request. It fails at the
  // listing, so an empty bucket is enough.
  for (auto op : std::vector<std::function<void()>>{
           [&] { target->Upload(Ctx{}, path, "tamrel-20240101-000000-v1.tar.gz", "", 4); },
           [&] { target->Prune(Ctx{}, "tamrel-", 1); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("403"), std::string::npos) << what;
      EXPECT_NE(what.find("SignatureDoesNotMatch"), std::string::npos) << what;
      EXPECT_EQ(what.find("Sup3r"), std::string::npos) << what;
    }
  }
  // The refused upload must not have left an object behind.
  EXPECT_TRUE(Keys().empty());
}

}  // namespace
}  // namespace tamrel::backup
