/*
 * Computes SHA-256 through OpenSSL's EVP calls, either at once or piece by piece. A hasher owns
 * one context, made ready by the constructor and again by Finish, so it can be reused. A
 * moved-from hasher has no state and must be assigned to before further use.
 */
#include "platform/crypto/sha256.hpp"

#include <openssl/evp.h>

#include "platform/base/error.hpp"

namespace tamrel::crypto {

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  // Also runs when the constructor throws after state_ is built; freeing null is allowed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

void Init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw Error("sha256: init failed");
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != kSha256Size) {
    throw Error("sha256: digest failed");
  }
  return out;
}

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) throw Error("sha256: out of memory");
  Init(state_->ctx);
}

// Defaulted here because deleting State needs its full definition.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw Error("sha256: update failed");
  }
}

std::string Sha256Hasher::Finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kSha256Size) {
    throw Error("sha256: final failed");
  }
  // A finalized context takes no more data until it is initialized again.
  Init(state_->ctx);
  return out;
}

}  // namespace tamrel::crypto
