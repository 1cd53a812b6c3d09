#pragma once
// The reply envelope of the JSON API: {"code","data","message"} (keys in that order),
// written by OK, List, Fail and FailMsg. They write status, "Content-Type" and body and
// return; the caller returns right after (a middleware step also aborts the chain).
//
// Data is written through json::Writer. A type takes part by a function
//   void WriteJSON(tamrel::json::Writer& w, const T& value);
// found by argument-dependent lookup; records are written from their descriptor; strings,
// numbers, booleans, std::optional (empty: null), std::vector (an array) and std::map
// with text keys (an object, keys sorted) work as they are. A callable taking
// json::Writer& may be given instead, and Raw passes already encoded JSON.
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "platform/http/context.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::response {

// Already encoded JSON, inserted as one value.
struct Raw {
  std::string_view json;
};

template <typename T>
void Write(json::Writer& w, const T& v);

namespace detail {

template <typename T>
concept HasWriteJSON = requires(json::Writer& w, const T& v) { WriteJSON(w, v); };

// A record type with its descriptor: written in declared column order.
template <typename T>
concept IsRecord = requires { T::Schema(); };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsTextMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

using DataFn = std::function<void(json::Writer&)>;

// Writes the envelope with `status`.
void Send(http::Context& c, int status, int code, const DataFn& data, std::string_view message);
// Writes the success envelope while `data` produces it.
void SendStreamed(http::Context& c, const DataFn& data);

}  // namespace detail

template <typename T>
void Write(json::Writer& w, const T& v) {
  if constexpr (detail::HasWriteJSON<T>) {
    WriteJSON(w, v);
  } else if constexpr (detail::IsRecord<T>) {
    orm::WriteJson(w, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.Raw(v.json);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsTextMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no WriteJSON(json::Writer&, const T&) for this type");
  }
}

// 200, code 0, message "", data {}.
void OK(http::Context& c);

// 200, code 0, message "", data as given: a value (see above) or a callable that writes
// exactly one value.
template <typename T>
void OK(http::Context& c, const T& data) {
  if constexpr (std::is_invocable_v<const T&, json::Writer&>) {
    detail::Send(c, 200, 0, [&](json::Writer& w) { data(w); }, "");
  } else {
    detail::Send(c, 200, 0, [&](json::Writer& w) { Write(w, data); }, "");
  }
}

// The same reply as OK, for data too long to hold whole (a year of journal lines): the
// body goes out in pieces while it is written, so that it is never held whole; with a
// callable that reads the rows as it writes them, neither are the rows. When `data` throws before the first
// piece went out, nothing is answered yet and the exception goes on, so the caller
// answers its error as usual; after that the reply is cut off (the connection ends).
template <typename T>
void OKStreamed(http::Context& c, const T& data) {
  if constexpr (std::is_invocable_v<const T&, json::Writer&>) {
    detail::SendStreamed(c, [&](json::Writer& w) { data(w); });
  } else {
    detail::SendStreamed(c, [&](json::Writer& w) { Write(w, data); });
  }
}

// OKStreamed with one array as data: `each(emit)` calls emit(element) for every element,
// in order (elements as for OK).
template <typename Each>
void OKStreamedArray(http::Context& c, const Each& each) {
  OKStreamed(c, [&](json::Writer& w) {
    w.BeginArray();
    each([&w](const auto& e) { Write(w, e); });
    w.EndArray();
  });
}

// 200, code 0, data {"items": the list, "total": the full number of matching rows}.
// `items` is a vector (see above) or a callable that writes one array.
template <typename Items>
void List(http::Context& c, const Items& items, int64_t total) {
  detail::Send(
      c, 200, 0,
      [&](json::Writer& w) {
        w.BeginObject().Key("items");
        if constexpr (std::is_invocable_v<const Items&, json::Writer&>) {
          items(w);
        } else {
          Write(w, items);
        }
        w.Member("total", total).EndObject();
      },
      "");
}

// The code's status (500 without one), its table message (that of 10000 for a code not in
// the table), data {}.
void Fail(http::Context& c, constants::ErrCode code);
// The code's status, the given message unchanged (also when empty), data {}.
void FailMsg(http::Context& c, constants::ErrCode code, std::string_view message);
// 429 10008 with the server-busy text: no place came free for a reply too long to go
// out whole (the server is busy; the user asked nothing too often).
void FailStreamsBusy(http::Context& c);
// The status and code given, with the message unchanged, data {}: for the refusals whose
// status no code of the table has (a request target too long, 414).
void FailStatus(http::Context& c, int status, constants::ErrCode code, std::string_view message);
// 10005 with the error's text, or with the table text of 10006 when the error is, or wraps,
// a failure of a database call: the database's own words (table, column and key names, the
// statement, the driver's complaint) never reach a user; they go to the request's log entry
// (kErrorTextKey) and the statement log.
// A text too long for its column (orm::ValueTooLong, also wrapped) is the caller's: 10001
// "<label>不能超过 N 个字符". A client that went away (http::kErrClientGone, from a
// checkpoint or before a long reply's first piece) gets nothing: status 499, no body. A
// session that ended while a long reply waited for its place (http::kErrSessionEnded)
// gets the session gate's 11002 "登录已失效".
// A password hashing that found no turn (auth::kErrHashingBusy) is refused for load as the
// log-in is: 429 10008 with its table text.
void FailInternal(http::Context& c, const std::exception& e);
// `code` with the error's text; a failure of a database call answers as FailInternal instead,
// whatever code the caller meant (a database that fails is no missing record and no bad
// parameter, and its words are for the log).
void FailError(http::Context& c, constants::ErrCode code, const std::exception& e);

// The request-store key (a std::string) of an error whose text the reply did not carry: the
// request's log entry gives it as "error".
inline constexpr std::string_view kErrorTextKey = "response.error";

// The status of a request whose client went away before its reply.
inline constexpr int kClientClosedStatus = 499;

}  // namespace tamrel::response
