#include "internal/middleware/logging.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <source_location>

#include "internal/logger/logger.hpp"
#include "internal/response/response.hpp"
#include "platform/http/stream.hpp"

namespace tamrel::middleware {

std::string NewTraceID() {
  static const char* kHex = "0123456789abcdef";
  unsigned char b[16];
  std::string out;
  if (RAND_bytes(b, sizeof b) == 1) {
    out.reserve(32);
    for (unsigned char c : b) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    return out;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t v = static_cast<uint64_t>(ns);
  do {
    out.insert(out.begin(), kHex[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

std::string CutLogField(std::string_view v) {
  if (v.size() <= kLogFieldBytes) return std::string(v);
  size_t n = kLogFieldBytes;
  // Never split a UTF-8 sequence: back off over continuation bytes.
  while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
  std::string out(v.substr(0, n));
  out += "...[cut, " + std::to_string(v.size()) + " bytes]";
  return out;
}

http::Step RequestLogger() {
  return http::Step{
      "RequestLogger", [](http::Context& c) {
        auto start = std::chrono::steady_clock::now();
        std::string id = NewTraceID();
        c.ctx().trace_id = id;
        c.SetHeader("X-Trace-Id", id);
        c.Next();
        if (c.path().rfind("/assets/", 0) == 0) return;
        double cost =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int status = c.status();
        logger::Level level = status >= 500   ? logger::Level::kError
                              : status >= 400 ? logger::Level::kWarning
                                              : logger::Level::kInfo;
        // A whole reply is logged at that level; only a streamed one whose pieces went out
        // may still be cut (at least a warning). Below the logger's level there is nothing
        // to gather.
        logger::Logger log = logger::FromContext(c.ctx());
        if (!log.Enabled(c.stream_sent() ? std::max(level, logger::Level::kWarning) : level)) {
          return;
        }
        std::vector<logger::Field> fields{
            {"method", CutLogField(c.method())},
            {"path", CutLogField(c.path())},
            {"status", status},
            {"cost", cost},
            {"client_ip", CutLogField(c.ClientIP())},
            {"user_agent", CutLogField(c.Header("User-Agent"))},
        };
        // A streamed reply cut off by its failing producer: the error that
        // a whole reply would have carried in its message.
        if (const auto* err = c.GetAs<std::string>(http::kStreamErrorKey)) {
          fields.push_back({"error", CutLogField(*err)});
        } else if (const auto* hidden = c.GetAs<std::string>(response::kErrorTextKey)) {
          // A failure whose own words the reply kept from its user.
          fields.push_back({"error", CutLogField(*hidden)});
        }
        // A streamed reply is logged once it has ended on its connection:
        // one the server cut off is no whole reply, whatever its status.
        c.WhenStreamEnds([log = std::move(log), level,
                          fields = std::move(fields)](const http::StreamEnd& end) mutable {
          if (!end.cut.empty()) {
            level = std::max(level, logger::Level::kWarning);
            fields.push_back({"cut", std::string(end.cut)});
            fields.push_back({"sent_bytes", end.sent_bytes});
          }
          if (!log.Enabled(level)) return;
          static const std::source_location loc = std::source_location::current();
          log.LogFields(level, "HTTP request", fields, &loc);
        });
      }};
}

}  // namespace tamrel::middleware
