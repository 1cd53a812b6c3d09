/*
 * Offers process diagnostics over HTTP: an index page, a timed CPU profile, heap statistics, a
 * thread list and the translation of addresses into function names. The handlers are free
 * functions without shared state of their own; the data comes from the profiling library. Kinds of
 * profile that cannot be produced keep their routes but answer 404. Registration puts the whole
 * set behind one gate step.
 */
#include "internal/handler/pprof.hpp"

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/profiling/profiling.hpp"

namespace tamrel::handler {
namespace {

// The nosniff header keeps a browser from guessing another type for the plain text.
void ServeError(http::Context& c, int status, std::string_view text) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Text(status, std::string(text) + "\n");
}

void UnknownProfile(http::Context& c) { ServeError(c, 404, "Unknown profile"); }

void Index(http::Context& c) {
  // The links are relative, so they rely on the page's trailing slash: from "/debug/pprof" without
  // it, "heap" would resolve to "/debug/heap".
  static const char kPage[] =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n"
      "/debug/pprof/<br>\n<br>\nTypes of profiles available:\n<table>\n"
      "<thead><td>Count</td><td>Profile</td></thead>\n"
      "<tr><td>1</td><td><a href='heap'>heap</a></td></tr>\n"
      "<tr><td>1</td><td><a href='threads'>threads</a></td></tr>\n"
      "</table>\n<a href='profile'>profile</a> (?seconds=N, 30 by default)<br>\n"
      "<a href='symbol'>symbol</a><br>\n<br>\n"
      "<p>heap: the allocator's statistics.<br>\n"
      "threads: every thread of the process with its CPU time.<br>\n"
      "profile: a CPU profile in the gperftools format; read it with "
      "<code>google-pprof --text &lt;program file&gt; &lt;profile&gt;</code>.<br>\n"
      "symbol: function names of program addresses (GET with \"?0x...+0x...\" or POST).</p>\n"
      "</body>\n</html>\n";
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(200, "text/html; charset=utf-8", kPage);
}

void Profile(http::Context& c) {
  int64_t sec = 0;
  std::string_view s = c.Query("seconds");
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), sec);
  // The whole text must be a positive number, otherwise 30 seconds are used. "10s" parses as 10
  // but leaves `end` before the "s", so it gives 30, as do an empty value, "0", "-5" and a number
  // too large for int64_t.
  if (ec != std::errc() || end != s.data() + s.size() || sec <= 0) sec = 30;
  std::string data;
  try {
    // The profile is complete before any header is set, so a failure can still be answered as a
    // plain 500.
    data = profiling::CPUProfile(std::chrono::seconds(sec));
  } catch (const Error& e) {
    ServeError(c, 500, std::string("Could not enable CPU profiling: ") + e.what());
    return;
  }
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", std::move(data));
}

void Heap(http::Context& c) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Text(200, profiling::HeapStats());
}

void Threads(http::Context& c) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Text(200, profiling::ThreadList());
}

// "num_symbols: 1", then "<address> <name>" for each address ("0x..." or decimal,
// joined by "+") whose function is known; unknown or malformed words are skipped.
void Symbol(http::Context& c) {
  std::string input;
  if (c.method() == "POST") {
    if (c.body_too_large() || c.body().size() > kSymbolBodyLimit) {
      ServeError(c, 413, "symbol request body too large");
      return;
    }
    input = c.body().ReadAll();
  } else {
    // The raw query is needed because form decoding would turn the "+" separators into spaces.
    input = c.raw_query();
  }
  std::string out = "num_symbols: 1\n";
  std::string_view rest = input;
  while (!rest.empty()) {
    size_t plus = rest.find('+');
    std::string_view word = rest.substr(0, plus);
    // For "0x10+0x20" the first pass takes "0x10" and leaves "0x20"; the second finds no "+" and
    // empties `rest`, which ends the loop.
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    // Strips a trailing line break or space, which a POST body may end with and which would make
    // the number malformed.
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) {
      word.remove_suffix(1);
    }
    int base = 10;
    // from_chars does not accept a "0x" prefix, so it is removed and base 16 chosen. A bare "0x"
    // is too short for this, is read in base 10, stops at the "x" and is skipped.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
      word.remove_prefix(2);
      base = 16;
    }
    uint64_t addr = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, base);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    std::string name = profiling::SymbolName(static_cast<uintptr_t>(addr));
    // Addresses are written in hex whatever their input form: decimal 255 comes back as 0xff.
    if (!name.empty()) out += fmt::format("{:#x} {}\n", addr, name);
  }
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Text(200, std::move(out));
}

}  // namespace

void registerPprof(const http::Group& api, http::Step gate) {
  // The gate is given to the sub-group, so routes added through `g` share it; one registered
  // directly on `api` would not.
  http::Group g = api.Sub("/debug/pprof", {std::move(gate)});
  g.GET("/", {{"pprof.Index", Index}});
  g.GET("/profile", {{"pprof.Profile", Profile}});
  // No execution tracer on this platform.
  g.GET("/trace", {{"pprof.Trace", UnknownProfile}});
  g.GET("/symbol", {{"pprof.Symbol", Symbol}});
  // The POST route sets the same limit that Symbol checks, so the two must change together.
  g.POST("/symbol", {{"pprof.Symbol", Symbol}}, http::RouteOptions{kSymbolBodyLimit});
  g.GET("/heap", {{"pprof.Heap", Heap}});
  // glibc malloc keeps no history of past allocations, nor records of thread creation,
  // blocking or lock contention.
  g.GET("/allocs", {{"pprof.Allocs", UnknownProfile}});
  g.GET("/threads", {{"pprof.Threads", Threads}});
  g.GET("/threadcreate", {{"pprof.ThreadCreate", UnknownProfile}});
  g.GET("/block", {{"pprof.Block", UnknownProfile}});
  g.GET("/mutex", {{"pprof.Mutex", UnknownProfile}});
}

}  // namespace tamrel::handler
