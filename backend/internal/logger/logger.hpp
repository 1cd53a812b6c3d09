#pragma once
// The process logger: one JSON object per line on standard output, written with a
// single write so that lines of concurrent threads never interleave. Member order:
// "level", the logger's bound fields, the entry's fields, "time" (UTC+8, milliseconds),
// "line" (source location), "msg".
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/ctx.hpp"

namespace tamrel::logger {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };

// A pre-encoded JSON value for a field (lists, objects).
struct RawJson {
  std::string json;
};

struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, RawJson>;
  std::string key;
  Value value;

  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  Field(std::string_view k, long v) : key(k), value(int64_t{v}) {}
  Field(std::string_view k, long long v) : key(k), value(int64_t{v}) {}
  Field(std::string_view k, unsigned v) : key(k), value(uint64_t{v}) {}
  Field(std::string_view k, unsigned long v) : key(k), value(uint64_t{v}) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(uint64_t{v}) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, RawJson v) : key(k), value(std::move(v)) {}
};

// The field "error" with the text of an exception.
Field Err(const std::exception& e);
Field Err(std::string_view text);

using Fields = std::initializer_list<Field>;
using Loc = std::source_location;

class Logger {
 public:
  // A logger that writes at `level` with no bound fields.
  explicit Logger(Level level = Level::kInfo, bool with_caller = true)
      : level_(level), with_caller_(with_caller) {}

  // A copy with one more bound field.
  Logger With(Field f) const;

  bool Enabled(Level l) const { return l >= level_; }
  Level level() const { return level_; }

  void Debug(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    Log(Level::kDebug, msg, f, loc);
  }
  void Info(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    Log(Level::kInfo, msg, f, loc);
  }
  void Warn(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    Log(Level::kWarning, msg, f, loc);
  }
  void Error(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const {
    Log(Level::kError, msg, f, loc);
  }
  // Writes the entry and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const;

  void Log(Level l, std::string_view msg, Fields f, Loc loc = Loc::current()) const;
  // Same with a run-time list of fields; `loc` null writes no "line".
  void LogFields(Level l, std::string_view msg, const std::vector<Field>& f, const Loc* loc) const;

 private:
  Level level_;
  bool with_caller_;
  std::vector<Field> bound_;
};

// Parses a level text: trimmed, case ignored; "debug", "info", "warn"/"warning",
// "error". Anything else (the empty text too) gives (info, false).
std::pair<Level, bool> ParseLevel(std::string_view text);
std::string_view LevelName(Level l);

// Rebuilds the process logger at the parsed level; an unknown non-empty text falls back
// to info with the warning "invalid log level, fell back to info".
void Init(std::string_view level_text);

// The process logger, shared by reference.
const Logger& L();
// The current process level.
Level ProcessLevel();

// The request logger of a context: the process logger with "traceId" bound when the
// context carries one.
Logger FromContext(const Ctx& ctx);

// "path:line" from the last two segments of a source path.
std::string ShortCaller(std::string_view path, unsigned line);

// Where lines go. Tests capture them; the default is standard output (fd 1).
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);
// Writes one complete line to the current sink.
void WriteLine(std::string_view line);

// The time stamp of log lines: fixed UTC+8, e.g. 2025-03-01T09:30:05.042+08:00.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace tamrel::logger
