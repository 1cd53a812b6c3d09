/*
 * Builds the signature state of a user or member and writes it as JSON. The validity is worked out
 * for the given moment and stored as a plain flag, so it does not change as time passes.
 */
#include "internal/usecase/signtoken/signtoken.hpp"
#include "internal/utils/signature_validity.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::signtoken {
void WriteTimeMember(json::Writer& w, std::string_view key, const std::optional<Time>& t) {
  w.Key(key);
  if (t) {
    w.String(orm::FormatRfc3339(*t));
  } else {
    w.Null();
  }
}

void WriteMembers(json::Writer& w, const SignatureInfo& s) {
  w.Member("signature", s.signature);
  WriteTimeMember(w, "signature_signed_at", s.signed_at);
  WriteTimeMember(w, "signature_expires_at", s.expires_at);
  w.Member("signature_valid", s.valid);
}

void WriteJSON(json::Writer& w, const SignatureInfo& s) {
  w.BeginObject();
  WriteMembers(w, s);
  w.EndObject();
}

SignatureInfo BuildSignatureInfo(std::string signature, std::optional<Time> signed_at, Time now) {
  SignatureInfo s;
  s.valid = utils::SignatureValid(signature, signed_at, now);
  s.expires_at = utils::SignatureExpiresAt(signed_at);
  s.signed_at = signed_at;
  // Moved last, because the validity check above still has to read the text.
  s.signature = std::move(signature);
  return s;
}

}  // namespace tamrel::signtoken
