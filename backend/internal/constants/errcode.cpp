/*
 * Answers what an error code means to a client: its text comes from one table and its HTTP status
 * from another, both keyed by the bare number. The lookups are independent, so a code can have a
 * text but no status row. An unlisted number is no error: the status falls back to 500 and the
 * text to an empty view.
 */
#include "internal/constants/errcode.hpp"

#include <unordered_map>

namespace tamrel::constants {
namespace {

// Both tables are built on first use (before the server accepts requests, by the warm-up
// in the router) and only read afterwards.
const std::unordered_map<int, std::string_view>& Messages() {
  // The views point at string literals, so a text handed out by Message stays valid for the whole
  // run.
  static const std::unordered_map<int, std::string_view> m = {
      {0, "成功"},
      {10000, "未知错误"},
      {10001, "参数错误"},
      {10002, "未认证或登录已失效"},
      {10003, "无访问权限"},
      {10004, "资源不存在"},
      {10005, "服务器内部错误"},
      {10006, "数据库操作失败"},
      {10007, "资源已存在"},
      {10008, "请求过于频繁，请稍后再试"},
      {11000, "账号或密码错误"},
      {11001, "令牌无效"},
      {11002, "令牌已过期，请重新登录"},
      {11003, "缺少认证令牌"},
      {11004, "账号已被锁定"},
      {11005, "请先修改密码"},
      {12000, "用户不存在"},
      {12001, "用户已存在"},
      {12002, "密码错误"},
      {12003, "签名链接无效"},
      {12004, "签名链接已过期,请联系管理员重新发起"},
      {12005, "该签名链接已使用,请勿重复提交"},
      {12006, "该签名链接已失效,请向管理员索取新链接"},
      {13000, "项目不存在"},
      {13001, "项目成员已存在"},
      {14000, "材料不存在"},
      {15000, "会计科目不存在"},
      {15001, "凭证数据不合法"},
      {16000, "缺少文件"},
      {16001, "文件上传失败"},
      {16002, "doc_type 必传"},
      {16003, "target_type 与 target_id 必传"},
      {17000, "AI 分析失败"},
      {17001, "栎评平台未配置，请先在 config.yaml 配置 review 段"},
      {17002, "栎评平台调用失败"},
      {18000, "组织不存在"},
      {18001, "角色不存在"},
      {18002, "成员不存在"},
      {19000, "审批流程不存在"},
  };
  return m;
}

// 10000, 10005, 10006, 16001 and 17000 have no entry and answer 500.
const std::unordered_map<int, int>& Statuses() {
  static const std::unordered_map<int, int> m = {
      {0, 200},     {10001, 400}, {10002, 401}, {10003, 403}, {10004, 404}, {10007, 409},
      {10008, 429}, {11000, 401}, {11001, 401}, {11002, 401}, {11003, 401}, {11004, 403},
      {11005, 403}, {12000, 404}, {12001, 409}, {12002, 401}, {12003, 400}, {12004, 400},
      {12005, 400}, {12006, 400}, {13000, 404}, {13001, 409}, {14000, 404}, {15000, 404},
      {15001, 400}, {16000, 400}, {16002, 400}, {16003, 400}, {17001, 503}, {17002, 502},
      {18000, 404}, {18001, 404}, {18002, 404}, {19000, 404},
  };
  return m;
}

}  // namespace

int ErrCode::HTTPStatus() const {
  const auto& m = Statuses();
  auto it = m.find(code_);
  // 500 covers both a listed code such as 10006 and a number in neither table; Known tells the two
  // apart.
  return it == m.end() ? 500 : it->second;
}

std::string_view ErrCode::Message() const {
  const auto& m = Messages();
  auto it = m.find(code_);
  return it == m.end() ? std::string_view() : it->second;
}

// Asks the message table alone, so 10000 is known although it has no status row.
bool ErrCode::Known() const { return Messages().count(code_) > 0; }

std::string TooLongMessage(std::string_view label, std::string_view key, int max_chars) {
  // Only the key is followed by a space: the key "name" gives "name 不能超过…", while a label runs
  // straight into the sentence.
  std::string out = label.empty() ? std::string(key) + " " : std::string(label);
  return out + "不能超过 " + std::to_string(max_chars) + " 个字符";
}

}  // namespace tamrel::constants
