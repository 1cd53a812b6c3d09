#pragma once
// Test helper: the object-store stand-in of the server tests (tests/fake_objectstore.py)
// run by Debian's Python on 127.0.0.1, driven over its standard input and output with one
// JSON command and one JSON reply per line. It checks every request's signature, so a
// test against it also checks the signing. Header-only; include it from tests only, and
// link Boost::json.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/testing/shell.hpp"

namespace tamrel::testing {

class FakeObjectStore {
 public:
  // Starts the store for one key pair. When the source folder is unknown (the test does
  // not run under CTest) nothing starts and available() is false.
  FakeObjectStore(const std::string& key_id, const std::string& secret) {
    const char* src = std::getenv("TAMREL_SOURCE_DIR");
    if (src == nullptr) return;
    signal(SIGPIPE, SIG_IGN);  // a store that died shows as a failed call, not a killed test
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    const std::string tests = std::string(src) + "/tests";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execl(kPython, kPython, "-c", kScript, tests.c_str(), key_id.c_str(), secret.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (pid_ < 0 || to_ == nullptr || from_ == nullptr) return;
    boost::json::value hello = ReadLine();
    if (hello.is_object() && hello.as_object().contains("endpoint")) {
      endpoint_ = std::string(hello.as_object().at("endpoint").as_string());
    }
  }
  ~FakeObjectStore() {
    if (to_ != nullptr) fclose(to_);  // end of input stops the store
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      int st = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
  }
  FakeObjectStore(const FakeObjectStore&) = delete;
  FakeObjectStore& operator=(const FakeObjectStore&) = delete;

  bool available() const { return !endpoint_.empty(); }
  // "http://127.0.0.1:<port>"
  const std::string& endpoint() const { return endpoint_; }

  // Sets the store's test switches: "fail_parts" (list of part numbers), "fail_complete",
  // "fail_delete_batch" (from 1), "part_delay" (seconds).
  void Set(boost::json::object settings) {
    settings["op"] = "set";
    Call(settings);
  }
  // Puts one small object under each key.
  void Seed(const std::string& bucket, const boost::json::array& keys) {
    Call({{"op", "seed"}, {"bucket", bucket}, {"keys", keys}});
  }
  // What the store holds and saw: "objects" {key: {"size", "sha256"}} of `bucket`,
  // "uploads" (unfinished multipart uploads), "parts" [[number, size], ...],
  // "delete_batches" [key count, ...], "list_pages" [key count, ...],
  // "max_parts_in_flight", "requests" [{"method", "key", "query", "status", "ok"}, ...].
  boost::json::object State(const std::string& bucket) {
    return Call({{"op", "state"}, {"bucket", bucket}}).as_object();
  }

 private:
  static constexpr const char* kScript = R"PY(
import hashlib, json, sys
sys.path.insert(0, sys.argv[1])
from fake_objectstore import FakeObjectStore
store = FakeObjectStore(access_key_id=sys.argv[2], access_key_secret=sys.argv[3]).start()
print(json.dumps({"endpoint": store.endpoint}), flush=True)
for line in sys.stdin:
    cmd = json.loads(line)
    op = cmd.pop("op")
    out = {}
    with store.lock:
        if op == "set":
            for k, v in cmd.items():
                setattr(store, k, set(v) if k == "fail_parts" else v)
        elif op == "seed":
            for k in cmd["keys"]:
                store.objects[(cmd["bucket"], k)] = b"old backup"
        elif op == "state":
            b = cmd["bucket"]
            out = {
                "objects": {k: {"size": len(v), "sha256": hashlib.sha256(v).hexdigest()}
                            for (ob, k), v in store.objects.items() if ob == b},
                "uploads": len(store.uploads),
                "parts": sorted([n, size] for _, n, size in store.parts),
                "delete_batches": [len(keys) for keys in store.delete_batches],
                "list_pages": store.list_pages,
                "max_parts_in_flight": store.max_parts_in_flight,
                "requests": [{"method": r["method"], "key": r["key"], "query": r["query"],
                              "status": r["status"], "ok": r["ok"]} for r in store.requests],
            }
    print(json.dumps(out), flush=True)
store.stop()
)PY";

  boost::json::value ReadLine() {
    std::string line;
    char buf[65536];
    while (fgets(buf, sizeof buf, from_) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    return ec ? boost::json::value() : v;
  }
  boost::json::value Call(const boost::json::object& cmd) {
    if (to_ == nullptr || from_ == nullptr) return boost::json::object();
    std::string line = boost::json::serialize(cmd) + "\n";
    fputs(line.c_str(), to_);
    fflush(to_);
    boost::json::value v = ReadLine();
    return v.is_object() ? v : boost::json::object();
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string endpoint_;
};

}  // namespace tamrel::testing
