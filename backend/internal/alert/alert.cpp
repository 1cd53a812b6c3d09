/*
 * Posts an alert text as JSON to one configured webhook, or drops it when no URL is set.
 * NewNotifier makes that choice once, so callers hold a Notifier and need no test of their own.
 * Each WebhookNotifier::Notify has Body shape the text for the configured type, sends it through
 * the client and turns a bad status into an Error.
 */
#include "internal/alert/alert.hpp"

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::alert {
namespace {

constexpr std::chrono::seconds kWebhookTimeout{10};

class NoopNotifier : public Notifier {
 public:
  void Notify(const Ctx&, std::string_view) const override {}
};

class WebhookNotifier : public Notifier {
 public:
  WebhookNotifier(std::string type, std::string url)
      : type_(std::move(type)), url_(std::move(url)), client_([] {
          // The options are built in place because client_ takes its timeout at construction.
          httpclient::Options o;
          o.timeout = kWebhookTimeout;
          return o;
        }()) {}

  void Notify(const Ctx& ctx, std::string_view text) const override {
    httpclient::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = Body(text);
    // The reply body is of no interest: stop reading as soon as it starts.
    httpclient::Response resp = client_.Do(ctx, req, [](std::string_view) { return false; });
    if (resp.status >= 300) {
      // The message may end up in logs, and webhook URLs often carry an access token, hence
      // RedactURL.
      throw Error(fmt::format("alert webhook {} answered with status {}",
                              httpclient::RedactURL(url_), resp.status));
    }
  }

 private:
  // Keys in alphabetical order; the type is compared exactly.
  std::string Body(std::string_view text) const {
    json::Writer w;
    w.BeginObject();
    if (type_ == "custom") {
      w.Member("message", text);
    } else if (type_ == "dingtalk") {
      w.Member("msgtype", "text");
      w.Key("text").BeginObject().Member("content", text).EndObject();
    } else {
      // Also taken for an empty or differently cased type: "Custom" lands here, not in the first
      // branch.
      w.Key("content").BeginObject().Member("text", text).EndObject();
      w.Member("msg_type", "text");
    }
    w.EndObject();
    return w.Take();
  }

  std::string type_;
  std::string url_;
  httpclient::Client client_;
};

}  // namespace

std::unique_ptr<Notifier> NewNotifier(const config::WebhookConfig& webhook) {
  if (webhook.url.empty()) return std::make_unique<NoopNotifier>();
  return std::make_unique<WebhookNotifier>(webhook.type, webhook.url);
}

}  // namespace tamrel::alert
