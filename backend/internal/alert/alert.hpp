#pragma once
// The alert notifier: operators hear of failed backups and upgrades through one
// outgoing webhook. The texts are the callers'; the notifier only posts them, once per
// call, without retry or queue, and logs nothing itself.
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "platform/base/ctx.hpp"

namespace tamrel::alert {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends `text`. Throws tamrel::Error when the request fails or the webhook answers
  // with a status of 300 or more (after redirects). Safe to call from several threads.
  virtual void Notify(const Ctx& ctx, std::string_view text) const = 0;
};

// A webhook notifier for the settings, or one that does nothing when the URL is empty.
// Body shapes by type: "custom" {"message"}, "dingtalk" {"msgtype","text":{"content"}},
// anything else {"content":{"text"},"msg_type"}.
std::unique_ptr<Notifier> NewNotifier(const config::WebhookConfig& webhook);

}  // namespace tamrel::alert
