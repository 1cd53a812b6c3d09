#include "internal/response/response.hpp"

#include "internal/auth/password.hpp"
#include "platform/http/stream.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::response {
namespace detail {

void Send(http::Context& c, int status, int code, const DataFn& data, std::string_view message) {
  json::Writer w;
  w.BeginObject().Member("code", code).Key("data");
  if (data) {
    data(w);
  } else {
    w.BeginObject().EndObject();
  }
  w.Member("message", message).EndObject();
  c.JSON(status, w.Take());
}

// Pieces of about this size go out; the transport holds a few of them at most.
constexpr size_t kStreamPiece = 64 * 1024;

void SendStreamed(http::Context& c, const DataFn& data) {
  c.BeginStream(200, "application/json; charset=utf-8");
  json::Writer w;
  w.FlushTo([&c](std::string_view piece) { c.StreamWrite(piece); }, kStreamPiece);
  try {
    w.BeginObject().Member("code", 0).Key("data");
    data(w);
    w.Member("message", "").EndObject();
  } catch (const std::exception& e) {
    // A reply too long to go out whole found no place for a stream before its first
    // piece: refused, with nothing sent.
    if (errors::Is(e, http::kErrStreamsBusy) && c.CancelStream()) {
      FailStreamsBusy(c);
      return;
    }
    // Its session ended while it waited for its place: refused as the session gate refuses.
    if (errors::Is(e, http::kErrSessionEnded) && c.CancelStream()) {
      FailInternal(c, e);
      return;
    }
    if (!c.CancelStream() && !errors::Is(e, http::kErrClientGone)) {
      // Once pieces went out the reply can only be cut off; the request still counts as
      // the failure it is (a client that went away is no failure of ours).
      c.response().status = 500;
      c.Set(std::string(http::kStreamErrorKey), std::string(e.what()));
    }
    throw;
  } catch (...) {
    if (!c.CancelStream()) {
      c.response().status = 500;
      c.Set(std::string(http::kStreamErrorKey), std::string("unknown error"));
    }
    throw;
  }
  c.EndStream(w.str());
}

}  // namespace detail

void OK(http::Context& c) { detail::Send(c, 200, 0, nullptr, ""); }

void Fail(http::Context& c, constants::ErrCode code) {
  std::string_view msg = code.Known() ? code.Message() : constants::kCodeUnknown.Message();
  detail::Send(c, code.HTTPStatus(), code.Int(), nullptr, msg);
}

void FailMsg(http::Context& c, constants::ErrCode code, std::string_view message) {
  detail::Send(c, code.HTTPStatus(), code.Int(), nullptr, message);
}

void FailStreamsBusy(http::Context& c) {
  FailMsg(c, constants::kCodeTooManyRequests, constants::kServerBusyMessage);
}

namespace {

// 10005 with the table text of 10006 when `e` is, or wraps, a failure of a database call;
// its own text is kept for the request's log entry.
bool failDatabase(http::Context& c, const std::exception& e) {
  if (!sql::IsDatabaseError(e)) return false;
  c.Set(std::string(kErrorTextKey), std::string(e.what()));
  FailMsg(c, constants::kCodeInternal, constants::kCodeDatabase.Message());
  return true;
}

}  // namespace

void FailInternal(http::Context& c, const std::exception& e) {
  // The request's client went away before anything was sent: nothing to tell it, and no
  // failure of ours (499, as the access log shows it).
  if (errors::Is(e, http::kErrClientGone)) {
    // (A streamed reply whose pieces went out keeps its status: it was cut off.)
    if (!c.stream_sent()) {
      c.ResetBody();
      c.SetStatus(kClientClosedStatus);
    }
    return;
  }
  // No place or turn of heavy work came free for its long reply in time: nothing was sent.
  if (errors::Is(e, http::kErrStreamsBusy) && !c.stream_sent()) {
    FailStreamsBusy(c);
    return;
  }
  // Its session ended while its long reply waited: refused as the session gate refuses.
  if (errors::Is(e, http::kErrSessionEnded)) {
    FailMsg(c, constants::kCodeTokenExpired, "登录已失效");
    return;
  }
  // A text longer than its column is the caller's input, refused before the database saw
  // it (on MySQL it would be the database's own refusal).
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    if (const auto* t = errors::As<orm::ValueTooLong>(*err)) {
      const orm::Column& col = t->column();
      FailMsg(c, constants::kCodeInvalidParams,
              constants::TooLongMessage(col.label, col.json, col.MaxChars()));
      return;
    }
  }
  // No turn at the password hashing came: refused for load, as the log-in is.
  if (errors::Is(e, auth::kErrHashingBusy)) {
    Fail(c, constants::kCodeTooManyRequests);
    return;
  }
  if (failDatabase(c, e)) return;
  FailMsg(c, constants::kCodeInternal, e.what());
}

void FailError(http::Context& c, constants::ErrCode code, const std::exception& e) {
  if (failDatabase(c, e)) return;
  // What the transport ended (a client gone, no place or turn in time, a session ended)
  // is no failure of the operation's own.
  if (errors::Is(e, http::kErrClientGone) || errors::Is(e, http::kErrStreamsBusy) ||
      errors::Is(e, http::kErrSessionEnded)) {
    FailInternal(c, e);
    return;
  }
  FailMsg(c, code, e.what());
}

void FailStatus(http::Context& c, int status, constants::ErrCode code, std::string_view message) {
  detail::Send(c, status, code.Int(), nullptr, message);
}

}  // namespace tamrel::response
