#include "internal/handler/xlsx_reply.hpp"

#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/handler/query.hpp"
#include "internal/response/response.hpp"
#include "platform/http/stream.hpp"

namespace tamrel::handler {
namespace {

// The pieces handed to the transport: about as large as those of the long lists.
constexpr size_t kPiece = 64 * 1024;

class ReplyWriter : public io::Writer {
 public:
  explicit ReplyWriter(http::Context& c) : c_(c) { buf_.reserve(kPiece * 2); }
  void Write(std::string_view data) override {
    buf_.append(data);
    if (buf_.size() >= kPiece) {
      c_.StreamWrite(buf_);
      buf_.clear();
    }
  }
  const std::string& rest() const { return buf_; }

 private:
  http::Context& c_;
  std::string buf_;
};

}  // namespace

void sendXLSXStreamed(http::Context& c, std::string_view file_name, std::string_view sheet_name,
                      const std::function<void(ucbase::XLSXSheetWriter&)>& rows,
                      const std::function<void(http::Context&, const std::exception&)>& fail) {
  c.BeginStream(200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  c.SetHeader("Content-Disposition",
              "attachment; filename*=UTF-8''" + EscapeDispositionName(file_name));
  // Nothing has gone out yet: the reply is replaced by the refusal or the error.
  auto replace = [&](const std::exception& e) {
    c.ResetBody();
    if (errors::Is(e, http::kErrStreamsBusy)) {
      response::FailStreamsBusy(c);
    } else if (errors::Is(e, http::kErrSessionEnded) || errors::Is(e, http::kErrClientGone)) {
      response::FailInternal(c, e);
    } else if (fail) {
      fail(c, e);
    } else {
      response::FailInternal(c, e);
    }
  };
  ReplyWriter out(c);
  try {
    ucbase::XLSXSheetWriter sheet(sheet_name, out);
    rows(sheet);
    sheet.Finish();
  } catch (const std::exception& e) {
    if (c.CancelStream()) {
      replace(e);
      return;
    }
    if (!errors::Is(e, http::kErrClientGone)) {
      // Once pieces went out the reply can only be cut off; the request still counts as
      // the failure it is (a client that went away is no failure of ours).
      c.response().status = 500;
      c.Set(std::string(http::kStreamErrorKey), std::string(e.what()));
    }
    return;  // cut off: never ended
  }
  c.EndStream(out.rest());
}

}  // namespace tamrel::handler
