/*
 * Turns log calls into JSON lines and hands them to a replaceable sink or to file descriptor 1.
 * One process-wide state holds the level, the shared logger and the sink; Init and SetSink change
 * it without a lock, so they belong before other threads start logging. An entry passes the level
 * check, has its bound and own fields encoded by type, gets its time and source location, and
 * leaves through WriteLine as one string.
 */
#include "internal/logger/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/json/writer.hpp"

namespace tamrel::logger {
namespace {

struct State {
  Level level = Level::kInfo;
  Logger process{Level::kInfo};
  Sink sink;
};

// Built on first use, so logging also works from the initialisers of other static objects, before
// Init has run.
State& state() {
  static State s;
  return s;
}

void AppendField(json::Writer& w, const Field& f) {
  w.Key(f.key);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else {
          // Only RawJson is left here. Its text goes in unquoted and unescaped, so it must already
          // be valid JSON or the whole line is broken.
          w.Raw(v.json);
        }
      },
      f.value);
}

}  // namespace

Field Err(const std::exception& e) { return Field("error", e.what()); }
Field Err(std::string_view text) { return Field("error", text); }

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

// "fatal" is not accepted as a threshold: it gives (info, false) like an unknown word. The casts
// to unsigned char matter because the cctype functions are undefined for negative char values.
std::pair<Level, bool> ParseLevel(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "debug") return {Level::kDebug, true};
  if (t == "info") return {Level::kInfo, true};
  if (t == "warn" || t == "warning") return {Level::kWarning, true};
  if (t == "error") return {Level::kError, true};
  return {Level::kInfo, false};
}

void Init(std::string_view level_text) {
  auto [level, ok] = ParseLevel(level_text);
  state().level = level;
  // Assigned in place, so references from L() see the new level, while copies made earlier by With
  // or FromContext keep their old one.
  state().process = Logger(level);
  if (!ok && !level_text.empty()) {
    // Comes after the new logger is in place; at the info fallback a warning passes the filter,
    // whatever level was set before.
    state().process.Warn("invalid log level, fell back to info", {{"given", level_text}});
  }
}

const Logger& L() { return state().process; }
Level ProcessLevel() { return state().level; }

Logger FromContext(const Ctx& ctx) {
  if (ctx.trace_id.empty()) return state().process;
  return state().process.With({"traceId", ctx.trace_id});
}

void SetSink(Sink sink) { state().sink = std::move(sink); }

void WriteLine(std::string_view line) {
  if (state().sink) {
    state().sink(line);
    return;
  }
  // One write call per line; a short write of a pipe is continued, a failure drops it.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string ShortCaller(std::string_view path, unsigned line) {
  size_t seen = 0;
  for (size_t i = path.size(); i-- > 0;) {
    // Scans from the right and cuts after the second slash: "/a/b/c.cpp" becomes "b/c.cpp". With
    // fewer than two slashes the path stays whole.
    if (path[i] == '/' && ++seen == 2) {
      path = path.substr(i + 1);
      break;
    }
  }
  return std::string(path) + ":" + std::to_string(line);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Shifting the epoch count by eight hours and then splitting it as if it were UTC keeps the
  // result independent of the host's time zone.
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() + 8LL * 3600 * 1000;
  long long days = ms / 86400000;
  long long rem = ms % 86400000;
  // Division truncates toward zero, so times before the shifted epoch leave a negative remainder.
  // For -3600000 ms, day 0 becomes day -1 and the remainder 82800000, which is 23:00 on
  // 1969-12-31.
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lld+08:00",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), rem / 3600000, rem / 60000 % 60,
                rem / 1000 % 60, rem % 1000);
  return buf;
}

Logger Logger::With(Field f) const {
  Logger copy = *this;
  copy.bound_.push_back(std::move(f));
  return copy;
}

void Logger::Log(Level l, std::string_view msg, Fields f, Loc loc) const {
  if (!Enabled(l)) return;
  std::vector<Field> fields(f);
  LogFields(l, msg, fields, with_caller_ ? &loc : nullptr);
}

void Logger::LogFields(Level l, std::string_view msg, const std::vector<Field>& f,
                       const Loc* loc) const {
  // Checked again because callers may come here directly, without passing through Log.
  if (!Enabled(l)) return;
  json::Writer w;
  w.BeginObject().Member("level", LevelName(l));
  for (const auto& b : bound_) AppendField(w, b);
  for (const auto& e : f) AppendField(w, e);
  w.Member("time", FormatTime(std::chrono::system_clock::now()));
  if (loc != nullptr && with_caller_) w.Member("line", ShortCaller(loc->file_name(), loc->line()));
  if (!msg.empty()) w.Member("msg", msg);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  WriteLine(line);
}

void Logger::Fatal(std::string_view msg, Fields f, Loc loc) const {
  std::vector<Field> fields(f);
  // A fatal entry is written whatever the level.
  Logger copy = *this;
  // Only the copy is lowered, so the fatal entry keeps the bound fields and the shared logger
  // stays unchanged.
  copy.level_ = Level::kDebug;
  copy.LogFields(Level::kFatal, msg, fields, with_caller_ ? &loc : nullptr);
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // pushed out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tamrel::logger
