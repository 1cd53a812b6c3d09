/*
 * Turns finished SQL statements and plain messages into one-line JSON log entries. A statement
 * arrives through the function that Hook returns, which calls Trace to measure the time and
 * TraceElapsed to choose a level or drop the statement; WriteEntry then builds the line and passes
 * it to the logger. The process log level is read again for each entry, so a change to it takes
 * effect at once, while the slow threshold is fixed in the hook's own copy of the logger.
 */
#include "internal/database/statement_logger.hpp"

#include <sys/stat.h>

#include "internal/logger/logger.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::database {

using logger::Level;

namespace {

// The location of the code that called the mapper, unless that code is the mapper's
// own or this package's (migrations, the automatic migration); "" for none.
std::string sqlCaller() {
  const orm::Loc* loc = orm::CurrentCaller();
  if (loc == nullptr) return "";
  std::string_view file = loc->file_name();
  // These are matched as substrings anywhere in the path, so a caller's file under any directory
  // with such a name is left out too.
  for (std::string_view skip :
       {"/platform/orm/", "/platform/sql/", "/internal/logger/", "/internal/database/"}) {
    if (file.find(skip) != std::string_view::npos) return "";
  }
  return logger::ShortCaller(file, loc->line());
}

// Writes one "SQL" entry: "level", "error", "traceId", "line", "sql", "rows", "cost",
// "time", "msg".
void WriteEntry(Level level, const tamrel::Error* err, const Ctx* ctx, const std::string* sql_text,
                int64_t rows, double cost, std::string_view msg) {
  json::Writer w;
  w.BeginObject().Member("level", logger::LevelName(level));
  if (err) w.Member("error", std::string_view(err->what()));
  if (ctx && !ctx->trace_id.empty()) w.Member("traceId", std::string_view(ctx->trace_id));
  if (sql_text) {
    // The caller is looked up only for statements; a plain message passes no SQL text and so gets
    // none of these four members.
    if (std::string line = sqlCaller(); !line.empty()) w.Member("line", std::string_view(line));
    w.Member("sql", std::string_view(*sql_text));
    w.Member("rows", rows);
    w.Member("cost", cost);
  }
  w.Member("time", logger::FormatTime(std::chrono::system_clock::now()));
  if (!msg.empty()) w.Member("msg", msg);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  // Colour is added to the finished line because the JSON writer would escape the control bytes
  // inside a value. When output is redirected the line stays plain JSON.
  if (sql_text && isTerminal(1)) line = colorizeSQLValue(line);
  logger::WriteLine(line);
}

}  // namespace

StatementLogger NewStatementLogger(std::chrono::nanoseconds slow_threshold) {
  return StatementLogger(slow_threshold);
}

void StatementLogger::Trace(const Ctx& ctx, std::chrono::steady_clock::time_point begin,
                            const sql::StatementFetch& fetch, const tamrel::Error* err) const {
  TraceElapsed(ctx, std::chrono::steady_clock::now() - begin, fetch, err);
}

void StatementLogger::TraceElapsed(const Ctx& ctx, std::chrono::nanoseconds elapsed,
                                   const sql::StatementFetch& fetch,
                                   const tamrel::Error* err) const {
  // A lookup that found nothing is not a failure of the statement.
  const bool failed = err != nullptr && !errors::Is(*err, orm::kErrRecordNotFound) &&
                      !errors::Is(*err, sql::kErrBudgetSpent);
  // A threshold of zero or less turns slow logging off, and a statement that takes exactly the
  // threshold is not slow.
  const bool slow = slowThreshold.count() > 0 && elapsed > slowThreshold;
  const Level process = logger::ProcessLevel();
  if (!failed && !slow && process > Level::kDebug) return;
  Level level = failed ? Level::kError : slow ? Level::kWarning : Level::kDebug;
  // A slow statement can still be dropped here: with the process level at error, its warning ranks
  // too low.
  if (level < process) return;
  std::string text = fetch.Sql();
  // Nanoseconds become seconds: 1,500,000,000 is written as 1.5.
  const double cost = static_cast<double>(elapsed.count()) / 1e9;
  // An error that does not count as a failure is withheld, so a slow lookup that found nothing is
  // logged as a warning without "error".
  WriteEntry(level, failed ? err : nullptr, &ctx, &text, fetch.Rows(), cost, "SQL");
}

void StatementLogger::Info(std::string_view msg) const {
  if (logger::ProcessLevel() <= Level::kInfo)
    WriteEntry(Level::kInfo, nullptr, nullptr, nullptr, 0, 0, msg);
}
void StatementLogger::Warn(std::string_view msg) const {
  if (logger::ProcessLevel() <= Level::kWarning) {
    WriteEntry(Level::kWarning, nullptr, nullptr, nullptr, 0, 0, msg);
  }
}
void StatementLogger::Error(std::string_view msg) const {
  if (logger::ProcessLevel() <= Level::kError)
    WriteEntry(Level::kError, nullptr, nullptr, nullptr, 0, 0, msg);
}

sql::StatementHook StatementLogger::Hook() const {
  // The hook captures a copy, not this, so it stays valid after the logger it came from is gone.
  StatementLogger copy = *this;
  return [copy](const Ctx& ctx, std::chrono::steady_clock::time_point begin,
                const sql::StatementFetch& fetch,
                const tamrel::Error* err) { copy.Trace(ctx, begin, fetch, err); };
}

std::string colorizeSQLValue(std::string_view line) {
  // The pattern cannot match inside an earlier value such as the error text, since quotes within a
  // JSON string are written with a backslash before them.
  constexpr std::string_view kKey = "\"sql\":\"";
  size_t k = line.find(kKey);
  if (k == std::string_view::npos) return std::string(line);
  size_t start = k + kKey.size();
  size_t i = start;
  while (i < line.size()) {
    if (line[i] == '\\') {
      // Steps over the backslash and the character it escapes, so an escaped quote in the SQL does
      // not end the value early.
      i += 2;
      continue;
    }
    if (line[i] == '"') break;
    ++i;
  }
  // No closing quote was found, so the line is returned unchanged. The index can pass the end by
  // one after a trailing backslash, hence >=.
  if (i >= line.size()) return std::string(line);
  std::string out;
  // The two escape sequences add 5 and 4 bytes.
  out.reserve(line.size() + 9);
  out.append(line.substr(0, start));
  out.append("\x1b[34m");
  out.append(line.substr(start, i - start));
  out.append("\x1b[0m");
  out.append(line.substr(i));
  return out;
}

bool isTerminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace tamrel::database
