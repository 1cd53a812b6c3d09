#include "internal/response/response.hpp"

#include <gtest/gtest.h>

#include "internal/auth/password.hpp"
#include "platform/http/router.hpp"
#include "platform/http/stream.hpp"
#include "platform/http/testing.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::response {

// A record that writes itself, as records do through their descriptor.
struct Item {
  uint64_t id;
  std::string name;
};
void WriteJSON(json::Writer& w, const Item& i) {
  w.BeginObject().Member("id", i.id).Member("name", i.name).EndObject();
}

namespace {

http::Request RootRequest() {
  http::Request req;
  req.method = "GET";
  req.target = "/";
  return req;
}

http::testing::Result Reply(std::function<void(http::Context&)> fn) {
  http::Router r;
  r.Handle("GET", "/", {http::Step{"op", std::move(fn)}});
  return http::testing::Get(r, "/");
}

TEST(Envelope, SuccessShapes) {
  struct Case {
    std::function<void(http::Context&)> fn;
    const char* body;
  } cases[] = {
      {[](http::Context& c) { OK(c); }, R"({"code":0,"data":{},"message":""})"},
      {[](http::Context& c) { OK(c, std::vector<Item>{}); }, R"({"code":0,"data":[],"message":""})"},
      {[](http::Context& c) { OK(c, Item{3, "a<b"}); },
       R"({"code":0,"data":{"id":3,"name":"a\u003cb"},"message":""})"},
      {[](http::Context& c) { OK(c, std::optional<Item>()); }, R"({"code":0,"data":null,"message":""})"},
      {[](http::Context& c) { OK(c, std::map<std::string, bool>{{"token", true}, {"changed", false}}); },
       R"({"code":0,"data":{"changed":false,"token":true},"message":""})"},
      {[](http::Context& c) { OK(c, Raw{R"({"url":"/uploads/x.png"})"}); },
       R"({"code":0,"data":{"url":"/uploads/x.png"},"message":""})"},
      {[](http::Context& c) { OK(c, [](json::Writer& w) { w.BeginArray().Int(1).EndArray(); }); },
       R"({"code":0,"data":[1],"message":""})"},
      {[](http::Context& c) {
         std::vector<Item> page;
         for (uint64_t i = 1; i <= 10; ++i) page.push_back({i, "n"});
         List(c, page, 25);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    auto res = Reply(c.fn);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    if (c.body != nullptr) {
      EXPECT_EQ(res.body, c.body);
    } else {
      EXPECT_EQ(res.body.rfind(R"({"code":0,"data":{"items":[{"id":1,"name":"n"},)", 0), 0u) << res.body;
      EXPECT_NE(res.body.find(R"({"id":10,"name":"n"}],"total":25},"message":""})"), std::string::npos);
    }
  }
}

TEST(Envelope, Failures) {
  using constants::ErrCode;
  struct Case {
    std::function<void(http::Context&)> fn;
    int status;
    const char* body;
  } cases[] = {
      {[](http::Context& c) { Fail(c, constants::kCodeNotFound); }, 404,
       R"({"code":10004,"data":{},"message":"资源不存在"})"},
      {[](http::Context& c) { Fail(c, constants::kCodeInternal); }, 500,
       R"({"code":10005,"data":{},"message":"服务器内部错误"})"},
      {[](http::Context& c) { Fail(c, ErrCode(99999)); }, 500,
       R"({"code":99999,"data":{},"message":"未知错误"})"},
      {[](http::Context& c) { FailMsg(c, constants::kCodeInvalidParams, "导出行数超出上限"); }, 400,
       R"({"code":10001,"data":{},"message":"导出行数超出上限"})"},
      {[](http::Context& c) { FailMsg(c, constants::kCodeInvalidParams, "a<b & c>d"); }, 400,
       R"({"code":10001,"data":{},"message":"a\u003cb \u0026 c\u003ed"})"},
      {[](http::Context& c) { FailMsg(c, constants::kCodeForbidden, ""); }, 403,
       R"({"code":10003,"data":{},"message":""})"},
      // A failure of the database keeps its words (names of tables, keys and values) to
      // the statement log, also when it is wrapped; any other error keeps its text.
      {[](http::Context& c) {
         FailInternal(c, Error::Wrap("create user", sql::MysqlError(
                                                        "Duplicate entry 'Admin' for key "
                                                        "'idx_users_account'",
                                                        1062, "23000")));
       },
       500, R"({"code":10005,"data":{},"message":"数据库操作失败"})"},
      {[](http::Context& c) {
         FailInternal(c, Error::Wrap("a", Error::Wrap("b", sql::PgError("deadlock detected", "40P01"))));
       },
       500, R"({"code":10005,"data":{},"message":"数据库操作失败"})"},
      {[](http::Context& c) {
         FailInternal(c, sql::SqliteError("UNIQUE constraint failed: members.id_card", 2067));
       },
       500, R"({"code":10005,"data":{},"message":"数据库操作失败"})"},
      {[](http::Context& c) {
         FailInternal(c, Error::Wrap("save", sql::SqliteError("no such column: x", 1)));
       },
       500, R"({"code":10005,"data":{},"message":"数据库操作失败"})"},
      {[](http::Context& c) {
         FailInternal(c, Error::Wrap("read", sql::DbError("Lost connection to server")));
       },
       500, R"({"code":10005,"data":{},"message":"数据库操作失败"})"},
      {[](http::Context& c) { FailInternal(c, Error("生成失败: 没有数据")); }, 500,
       R"({"code":10005,"data":{},"message":"生成失败: 没有数据"})"},
      // Whatever code the caller meant, a failing database answers as above.
      {[](http::Context& c) {
         FailError(c, constants::kCodeNotFound,
                   Error::Wrap("find", sql::SqliteError("LIKE or GLOB pattern too complex", 1)));
       },
       500, R"({"code":10005,"data":{},"message":"数据库操作失败"})"},
      {[](http::Context& c) {
         FailError(c, constants::kCodeAIAnalysisFailed, sql::PgError("canceling statement", "57014"));
       },
       500, R"({"code":10005,"data":{},"message":"数据库操作失败"})"},
      {[](http::Context& c) { FailError(c, constants::kCodeNotFound, Error("记录不存在")); }, 404,
       R"({"code":10004,"data":{},"message":"记录不存在"})"},
      {[](http::Context& c) { FailStatus(c, 414, constants::kCodeInvalidParams, "过长"); }, 414,
       R"({"code":10001,"data":{},"message":"过长"})"},
      // The client went away: nothing for it, and no failure (no 500 in the log).
      {[](http::Context& c) { FailInternal(c, Error::Wrap("read", Error(http::kErrClientGone))); }, 499, ""},
      // The session ended while a long reply waited: as the session gate refuses it.
      {[](http::Context& c) { FailInternal(c, Error(http::kErrSessionEnded)); }, 401,
       R"({"code":11002,"data":{},"message":"登录已失效"})"},
      // No turn at the password hashing: refused for load, as the log-in is.
      {[](http::Context& c) { FailInternal(c, Error::Wrap("create user", Error(auth::kErrHashingBusy))); },
       429, R"({"code":10008,"data":{},"message":"请求过于频繁，请稍后再试"})"},
  };
  for (const auto& c : cases) {
    auto res = Reply(c.fn);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Envelope, TheDatabasesWordsAreKeptForTheLogOnly) {
  std::string kept = "unset";
  auto res = Reply([&](http::Context& c) {
    FailInternal(c, Error::Wrap("list materials", sql::SqliteError("LIKE or GLOB pattern too complex", 1)));
    const auto* text = c.GetAs<std::string>(kErrorTextKey);
    kept = text == nullptr ? "" : *text;
  });
  EXPECT_EQ(res.body.find("LIKE"), std::string::npos) << res.body;
  EXPECT_EQ(kept, "list materials: LIKE or GLOB pattern too complex");
  // A text the reply carries is not kept twice.
  Reply([&](http::Context& c) {
    FailError(c, constants::kCodeNotFound, Error("记录不存在"));
    kept = c.Get(kErrorTextKey) == nullptr ? "" : "kept";
  });
  EXPECT_EQ(kept, "");
}

// The transport's end of a streamed reply: keeps the pieces it is sent.
struct PieceSink : http::StreamSink {
  std::vector<std::string> pieces;
  int status = 0;
  std::string type;
  void Send(const http::Response& head, std::string_view bytes) override {
    status = head.status;
    type = std::string(head.headers.Get("Content-Type"));
    pieces.emplace_back(bytes);
  }
  std::string Joined() const {
    std::string out;
    for (const std::string& p : pieces) out += p;
    return out;
  }
};

std::vector<Item> ManyItems() {
  std::vector<Item> items;
  for (uint64_t i = 0; i < 6000; ++i) items.push_back({i, "名称<" + std::to_string(i) + ">&"});
  return items;
}

TEST(Envelope, StreamedReplyHasTheBytesOfTheWholeOne) {
  const std::vector<Item> items = ManyItems();
  auto streamed = [&](http::Context& c) {
    OKStreamedArray(c, [&](const auto& emit) {
      for (const Item& i : items) emit(i);
    });
  };
  const std::string whole = Reply([&](http::Context& c) { OK(c, items); }).body;
  ASSERT_GT(whole.size(), 200u * 1024);
  EXPECT_EQ(Reply(streamed).body, whole);  // no transport to stream to: one plain reply
  EXPECT_EQ(Reply([](http::Context& c) { OKStreamedArray(c, [](const auto&) {}); }).body,
            R"({"code":0,"data":[],"message":""})");

  http::Context c(RootRequest());
  PieceSink sink;
  c.SetStreamSink(&sink);
  streamed(c);
  EXPECT_TRUE(c.stream_ended());
  EXPECT_EQ(sink.Joined(), whole);
  EXPECT_GE(sink.pieces.size(), 3u);
  for (const std::string& p : sink.pieces) EXPECT_LT(p.size(), 65u * 1024);
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.type, "application/json; charset=utf-8");
  EXPECT_TRUE(c.response().body.empty());
}

TEST(Envelope, StreamedReplyThatFails) {
  auto failing = [](size_t before) {
    return [before](http::Context& c) {
      try {
        OKStreamedArray(c, [&](const auto& emit) {
          std::vector<Item> items = ManyItems();
          for (size_t i = 0; i < before; ++i) emit(items[i]);
          throw Error("读取失败");
        });
      } catch (const std::exception& e) {
        FailMsg(c, constants::kCodeInternal, e.what());
      }
    };
  };
  // Nothing went out yet: the caller's error envelope is the reply.
  for (size_t before : {0, 5}) {
    http::Context c(RootRequest());
    PieceSink sink;
    c.SetStreamSink(&sink);
    failing(before)(c);
    EXPECT_TRUE(sink.pieces.empty());
    EXPECT_EQ(c.status(), 500);
    EXPECT_EQ(c.response().body, R"({"code":10005,"data":{},"message":"读取失败"})");
  }
  // Pieces went out: the reply stays as sent and is never ended, so the transport cuts
  // the connection instead of completing a broken document.
  http::Context c(RootRequest());
  PieceSink sink;
  c.SetStreamSink(&sink);
  failing(5000)(c);
  EXPECT_FALSE(sink.pieces.empty());
  EXPECT_FALSE(c.stream_ended());
  // The request counts as the failure it is, with the error for the access log.
  EXPECT_EQ(c.status(), 500);
  ASSERT_NE(c.GetAs<std::string>(http::kStreamErrorKey), nullptr);
  EXPECT_EQ(*c.GetAs<std::string>(http::kStreamErrorKey), "读取失败");
  EXPECT_EQ(sink.Joined().find("读取失败"), std::string::npos);
  EXPECT_EQ(sink.Joined().find(R"("message")"), std::string::npos);
  EXPECT_TRUE(c.response().body.empty());
}

// A client that goes away is no failure: before the first piece the request ends with
// nothing for it (499); after, the reply keeps the status it went out with.
TEST(Envelope, StreamedReplyWhoseClientLeft) {
  for (size_t before : {size_t{5}, size_t{5000}}) {
    http::Context c(RootRequest());
    PieceSink sink;
    c.SetStreamSink(&sink);
    try {
      OKStreamedArray(c, [&](const auto& emit) {
        std::vector<Item> items = ManyItems();
        for (size_t i = 0; i < before; ++i) emit(items[i]);
        throw Error(http::kErrClientGone);
      });
    } catch (const std::exception& e) {
      FailInternal(c, e);
    }
    EXPECT_EQ(c.status(), sink.pieces.empty() ? 499 : 200) << before;
    EXPECT_EQ(sink.pieces.empty(), before == 5) << before;
    EXPECT_TRUE(c.response().body.empty()) << before;
    EXPECT_EQ(c.GetAs<std::string>(http::kStreamErrorKey), nullptr) << before;
  }
}

// A reply without a place when the first piece is due: refused with nothing sent, as the
// session gate refuses when its session ended while it waited. A reply that ends within
// what the transport holds back needs no place: it is one plain reply.
TEST(Envelope, StreamedReplyWithoutAPlaceIsRefused) {
  struct Sink : PieceSink {
    bool place = true;
    bool session_ended = false;
    uint64_t held = 0, reserved = 0;
    uint64_t HeldBytes() const override { return held; }
    bool Reserve(uint64_t user) override {
      reserved = user;
      return place && !session_ended;
    }
    bool SessionEnded() const override { return session_ended; }
  };
  const std::vector<Item> items = ManyItems();
  const std::string whole = Reply([&](http::Context& c) { OK(c, items); }).body;
  const std::string busy = R"({"code":10008,"data":{},"message":"服务器繁忙，请稍后重试"})";
  const std::string ended = R"({"code":11002,"data":{},"message":"登录已失效"})";
  struct Case {
    const char* name;
    bool place;
    bool session_ended;
    uint64_t held;
    bool read, reserved, pieces;
    int status;
    const std::string& body;  // of the plain reply
  } cases[] = {
      {"no place when the first piece is due", false, false, 64 << 10, true, true, false, 429, busy},
      // (refused before it asks for a place)
      {"the session ended while it gathered", true, true, 64 << 10, true, false, false, 401, ended},
      {"short enough to be held", false, false, 1 << 20, true, false, false, 200, whole},
      {"longer than what is held", true, false, 64 << 10, true, true, true, 200, ""},
  };
  for (const auto& k : cases) {
    http::Context c(RootRequest());
    c.ctx().user_id = 7;
    Sink sink;
    sink.place = k.place;
    sink.session_ended = k.session_ended;
    sink.held = k.held;
    c.SetStreamSink(&sink);
    size_t read = 0;
    OKStreamedArray(c, [&](const auto& emit) {
      for (const Item& i : items) {
        ++read;
        emit(i);
      }
    });
    EXPECT_EQ(read > 0, k.read) << k.name;
    EXPECT_EQ(sink.reserved, k.reserved ? 7u : 0u) << k.name;
    EXPECT_EQ(!sink.pieces.empty(), k.pieces) << k.name;
    EXPECT_EQ(c.status(), k.status) << k.name;
    EXPECT_TRUE(c.response().body == k.body) << k.name;
    if (k.pieces) {
      EXPECT_TRUE(sink.Joined() == whole) << k.name;
    }
  }
}

}  // namespace
}  // namespace tamrel::response
