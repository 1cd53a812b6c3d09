/*
 * Issues phone-signing links and serves the two requests of the page behind them. A link carries a
 * token: the page's first read resolves it to a signer and shows the signature state, and the save
 * consumes it together with the new signature. The serve functions hold this flow and take the
 * lookups as callbacks, so other kinds of signers can share them; UserHandler supplies those for
 * users. Token errors are mapped to link codes in one place, failSignToken.
 */
#include <boost/json.hpp>

#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/sign_url.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/signature.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::handler {

// Any error that is not expired, replaced or used ends as an invalid link, even one that has
// nothing to do with tokens. Callers that can meet other failures must sort them out first.
void failSignToken(http::Context& c, const std::exception& e) {
  if (errors::Is(e, signtoken::kErrSignTokenExpired)) {
    response::Fail(c, constants::kCodeSignLinkExpired);
  } else if (errors::Is(e, signtoken::kErrSignTokenRevoked)) {
    response::Fail(c, constants::kCodeSignLinkRevoked);
  } else if (errors::Is(e, signtoken::kErrSignTokenUsed)) {
    response::Fail(c, constants::kCodeSignLinkUsed);
  } else {
    response::Fail(c, constants::kCodeSignLinkInvalid);
  }
}

void respondSignTokenSaveError(http::Context& c, const std::exception& e) {
  if (errors::Is(e, utils::kErrInvalidPNGDataURL) ||
      errors::Is(e, signtoken::kErrSignatureRequired)) {
    // The signer can correct these, so the error's own text is passed on.
    response::FailMsg(c, constants::kCodeInvalidParams, e.what());
  } else if (errors::Is(e, signtoken::kErrSignTokenInvalid) ||
             errors::Is(e, signtoken::kErrSignTokenExpired) ||
             errors::Is(e, signtoken::kErrSignTokenUsed) ||
             errors::Is(e, signtoken::kErrSignTokenRevoked)) {
    failSignToken(c, e);
  } else {
    response::FailInternal(c, e);
  }
}

void replySignLink(http::Context& c, std::string_view public_base, std::string_view port,
                   std::string_view page_path, const model::UserSignToken& t) {
  auto [url, lan_only] = buildSignLink(c, public_base, port, page_path, t.token);
  response::OK(c, [&](json::Writer& w) {
    w.BeginObject();
    // Keys are written in ascending order, and a link without an expiry still has the key, with
    // null.
    w.Key("expires_at");
    if (t.expires_at) {
      w.String(orm::FormatRfc3339(*t.expires_at));
    } else {
      w.Null();
    }
    w.Member("lan_only", lan_only).Member("sign_url", url).Member("token", t.token);
    w.EndObject();
  });
}

void replySignerInfo(http::Context& c, std::string_view name,
                     const signtoken::SignatureInfo& info) {
  // Writes null for a missing time, so the page finds both time keys in each reply.
  auto time = [](json::Writer& w, std::string_view key, const std::optional<signtoken::Time>& t) {
    w.Key(key);
    if (t) {
      w.String(orm::FormatRfc3339(*t));
    } else {
      w.Null();
    }
  };
  response::OK(c, [&](json::Writer& w) {
    // A map-built reply: keys in ascending order.
    w.BeginObject().Member("name", name).Member("signature", info.signature);
    // "signature" sorts before its longer forms, then "_expires_at", "_signed_at", "_valid"; a new
    // key has to be put in at its sorted place.
    time(w, "signature_expires_at", info.expires_at);
    time(w, "signature_signed_at", info.signed_at);
    w.Member("signature_valid", info.valid).EndObject();
  });
}

void UserHandler::IssueSignToken(http::Context& c) {
  if (!requireModule(c, auth_, middleware::UserID(c), "permission_management")) return;
  try {
    // Takes two ids: the user who is to sign, from the path, and the administrator who issues the
    // link.
    model::UserSignToken t = users_.IssueUserSignToken(c.ctx(), pathID(c), middleware::UserID(c));
    replySignLink(c, public_base_url_, port_, "/h5/sign", t);
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeUserNotFound);
    } else {
      response::FailInternal(c, e);
    }
  }
}

void serveH5SignInfo(http::Context& c, const std::function<H5Signer(std::string_view token)>& signer,
                     const std::function<signtoken::SignatureInfo(uint64_t id)>& info) {
  const std::string token(c.Query("token"));
  H5Signer who;
  // Whatever the lookup throws counts as a refused link. The read of the signature state has its
  // own handler below, so its failures can be told apart.
  try {
    who = signer(token);
  } catch (const std::exception& e) {
    failSignToken(c, e);
    return;
  }
  try {
    replySignerInfo(c, who.name, info(who.id));
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      // The signer was deleted after the token was resolved. The record error is replaced by a
      // token error, so the page shows an invalid link and not an internal error.
      failSignToken(c, Error(signtoken::kErrSignTokenInvalid));
    } else {
      response::FailInternal(c, e);
    }
  }
}

void serveH5SaveSignature(
    http::Context& c,
    const std::function<uint64_t(std::string_view token, std::string_view signature)>& consume,
    const std::function<signtoken::SignatureInfo(uint64_t id)>& info) {
  std::string signature;
  // Comes before the token is touched, so a body that cannot be read does not use up the link.
  if (!bindSignature(c, &signature)) return;
  const std::string token(c.Query("token"));
  uint64_t id = 0;
  try {
    id = consume(token, signature);
  } catch (const std::exception& e) {
    respondSignTokenSaveError(c, e);
    return;
  }
  // The signature is saved and the token consumed by now, so a failure here is internal and must
  // not be reported as a refused link.
  try {
    response::OK(c, info(id));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

// The token gives both id and name, so the name needs no second lookup; the signature state is
// then read by that id.
void UserHandler::H5SignInfo(http::Context& c) {
  serveH5SignInfo(
      c,
      [&](std::string_view token) {
        usercrud::SignTokenUser u = users_.FindUserSignToken(c.ctx(), token);
        return H5Signer{u.user_id, std::move(u.name)};
      },
      [&](uint64_t id) { return users_.FindUserSignatureInfo(c.ctx(), id); });
}

void UserHandler::H5SaveSignature(http::Context& c) {
  serveH5SaveSignature(
      c,
      [&](std::string_view token, std::string_view signature) {
        // Returns the id of the user whose token it was, which the second callback uses to read
        // the new state.
        return users_.ConsumeUserSignToken(c.ctx(), token, signature);
      },
      [&](uint64_t id) { return users_.FindUserSignatureInfo(c.ctx(), id); });
}

}  // namespace tamrel::handler
