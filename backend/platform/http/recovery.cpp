/*
 * Turns an exception that escapes the later steps of a request into a 500 response and a report on
 * standard error. Recovery wraps the rest of the chain in a try block; its handler calls
 * ReportPanic, which gathers time, request, exception text and throw stack into one string and
 * writes it out. ReportPanic depends on running inside that handler, because it asks the runtime
 * for the exception in flight.
 */
#include "platform/http/recovery.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "platform/http/throwtrace.hpp"

namespace tamrel::http {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence the free deleter; on failure the raw
  // name is used.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string CurrentExceptionText() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "(no exception)";
  std::string type = "unknown";
  // The type is null for exceptions foreign to C++, and then "unknown" stays.
  if (std::type_info* t = abi::__cxa_current_exception_type()) type = Demangle(t->name());
  try {
    // Rethrowing is the way to reach what(); an exception not derived from std::exception is
    // reported by type alone.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return type + ": " + ex.what();
  } catch (...) {
    return type;
  }
}

void WriteAll(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // A short write goes on with the remaining bytes; an error drops the rest of the report.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void ReportPanic(const Context& c) {
  void* frames[48];
  int n = throwtrace::Last(frames, 48);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The path only: queries and headers may carry tokens.
  std::string report = std::string("[recovery] ") + when + " panic recovered: " + c.method() + " " +
                       c.path();
  if (!c.ctx().trace_id.empty()) report += " traceId=" + c.ctx().trace_id;
  report += "\n  exception: " + CurrentExceptionText() + "\n  thrown at:\n";
  // Symbols are written with the report, in one go, so that reports of several threads
  // do not interleave.
  char** names = n > 0 ? backtrace_symbols(frames, n) : nullptr;
  for (int i = 0; i < n; ++i) {
    report += "    ";
    report += names != nullptr ? names[i] : "?";
    report += "\n";
  }
  // backtrace_symbols returns one block holding the array and its strings, so a single free
  // releases them all.
  std::free(names);
  WriteAll(report);
}

Step Recovery() {
  return Step{"Recovery", [](Context& c) {
                try {
                  c.Next();
                } catch (...) {
                  ReportPanic(c);
                  c.ResetBody();
                  c.SetStatus(500);
                  c.Abort();
                }
              }};
}

}  // namespace tamrel::http
