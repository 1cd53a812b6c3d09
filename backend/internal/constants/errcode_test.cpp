/*
 * Checks the code tables through the public methods: a sweep over the numbers counts what is
 * listed, and a few samples pin exact statuses and texts.
 */
#include "internal/constants/errcode.hpp"

#include <gtest/gtest.h>

namespace tamrel::constants {
namespace {

TEST(ErrCode, TableHas39MessagesAnd34Statuses) {
  int messages = 0, statuses = 0;
  std::vector<int> no_status;
  // Sweeping numbers instead of the named constants also finds a row that has no constant.
  for (int code = 0; code < 100000; ++code) {
    ErrCode c(code);
    if (!c.Known()) {
      // Catches a status row whose message row was forgotten.
      EXPECT_EQ(c.HTTPStatus(), 500) << code;
      continue;
    }
    ++messages;
    EXPECT_FALSE(c.Message().empty());
    // A row that says 500 looks the same as a missing one here, so it would land in no_status.
    if (c.HTTPStatus() != 500) {
      ++statuses;
    } else {
      no_status.push_back(code);
    }
  }
  EXPECT_EQ(messages, 39);
  EXPECT_EQ(statuses, 34);
  EXPECT_EQ(no_status, (std::vector<int>{10000, 10005, 10006, 16001, 17000}));
}

TEST(ErrCode, MessagesKeepTheirExactPunctuation) {
  struct Case {
    ErrCode code;
    int status;
    const char* message;
  } cases[] = {
      {kSuccess, 200, "成功"},
      {kCodeNotFound, 404, "资源不存在"},
      {kCodeInternal, 500, "服务器内部错误"},
      {kCodeTooManyRequests, 429, "请求过于频繁，请稍后再试"},           // full-width comma
      {kCodeSignLinkExpired, 400, "签名链接已过期,请联系管理员重新发起"},  // ASCII comma
      {kCodeReviewNotConfigured, 503, "栎评平台未配置，请先在 config.yaml 配置 review 段"},
      {kCodeReviewCallFailed, 502, "栎评平台调用失败"},
      {kCodeTargetRequired, 400, "target_type 与 target_id 必传"},
      {kCodeApprovalFlowNotFound, 404, "审批流程不存在"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code.HTTPStatus(), c.status) << c.code.Int();
    EXPECT_EQ(c.code.Message(), c.message) << c.code.Int();
  }
  EXPECT_EQ(ErrCode(99999).Message(), "");
}

}  // namespace
}  // namespace tamrel::constants
