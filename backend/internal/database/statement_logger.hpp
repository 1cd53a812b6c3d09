#pragma once
// The statement logger: the driver calls it after every statement. Failed statements
// are logged at error, slow ones (over the threshold) at warning, and all at debug;
// when a statement is neither failed nor slow and debug is off, nothing is formatted
// and the SQL text is never produced.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::database {

class StatementLogger {
 public:
  explicit StatementLogger(std::chrono::nanoseconds slow_threshold)
      : slowThreshold(slow_threshold) {}

  // Called after a statement that started at `begin`.
  void Trace(const Ctx& ctx, std::chrono::steady_clock::time_point begin,
             const sql::StatementFetch& fetch, const tamrel::Error* err) const;
  // The same with the elapsed time given (the clock is read by the caller).
  void TraceElapsed(const Ctx& ctx, std::chrono::nanoseconds elapsed,
                    const sql::StatementFetch& fetch, const tamrel::Error* err) const;

  // Entries of the mapper itself, without "line" and "traceId".
  void Info(std::string_view msg) const;
  void Warn(std::string_view msg) const;
  void Error(std::string_view msg) const;

  // The hook to install on a handle.
  sql::StatementHook Hook() const;

  std::chrono::nanoseconds slowThreshold;
};

StatementLogger NewStatementLogger(std::chrono::nanoseconds slow_threshold);

// Wraps the value of the first "sql" member of a log line in ANSI blue, for consoles.
std::string colorizeSQLValue(std::string_view line);
// True when standard output is a character device (a console).
bool isTerminal(int fd);

}  // namespace tamrel::database
