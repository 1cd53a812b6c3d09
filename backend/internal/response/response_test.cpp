#include "internal/response/response.hpp"

#include <gtest/gtest.h>

#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"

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
  };
  for (const auto& c : cases) {
    auto res = Reply(c.fn);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

}  // namespace
}  // namespace tamrel::response
