#include "platform/age/age.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/age/header.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/random.hpp"

namespace tamrel::age {
namespace {

constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr size_t kFileKeySize = 16;
constexpr size_t kNonceSize = 16;
constexpr size_t kSealedChunk = kChunkSize + detail::Aead::kTagSize;

// The stanza body is sealed under an all-zero nonce: each wrapping key is used once.
constexpr unsigned char kZeroNonce[detail::Aead::kNonceSize] = {};

std::string HeaderMac(std::string_view file_key, std::string_view header) {
  return crypto::HmacSha256(detail::HkdfSha256(file_key, "", "header"), header);
}

// Chunk nonces: an 11-byte big-endian counter and a final byte of 1 on the last chunk.
void ChunkNonce(uint64_t counter, bool last, unsigned char* nonce) {
  std::memset(nonce, 0, detail::Aead::kNonceSize);
  for (int i = 10; i >= 3; --i) {
    nonce[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  nonce[11] = last ? 1 : 0;
}

}  // namespace

Encrypter::Encrypter(io::Writer& out, std::string_view passphrase, int work_factor) : out_(out) {
  if (passphrase.empty()) throw Error("age: the passphrase is empty");
  if (work_factor < 1 || work_factor > 30) throw Error("age: scrypt work factor out of range");
  std::string file_key = crypto::RandomBytes(kFileKeySize);
  detail::ScryptStanza s;
  s.salt = crypto::RandomBytes(16);
  s.work_factor = work_factor;
  std::string wrap_key =
      detail::Scrypt(passphrase, std::string(kScryptLabel) + s.salt, work_factor);
  s.body = detail::Aead(wrap_key).Seal(kZeroNonce, file_key);
  std::string header = detail::FormatHeader(s);
  std::string mac = HeaderMac(file_key, header);
  std::string nonce = crypto::RandomBytes(kNonceSize);
  out_.Write(header + " " + crypto::Base64RawEncode(mac) + "\n" + nonce);
  aead_ = std::make_unique<detail::Aead>(detail::HkdfSha256(file_key, nonce, "payload"));
  buf_.reserve(kChunkSize);
}

Encrypter::~Encrypter() = default;

void Encrypter::SealChunk(bool last) {
  unsigned char nonce[detail::Aead::kNonceSize];
  ChunkNonce(counter_++, last, nonce);
  out_.Write(aead_->Seal(nonce, buf_));
  buf_.clear();
}

void Encrypter::Write(std::string_view data) {
  if (finished_) throw Error("age: write after finish");
  while (!data.empty()) {
    // A full chunk is sealed only once more data arrives: the last chunk must carry the
    // last-chunk flag even when the payload is an exact multiple of the chunk size.
    if (buf_.size() == kChunkSize) SealChunk(false);
    size_t take = std::min(kChunkSize - buf_.size(), data.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
}

void Encrypter::Finish() {
  if (finished_) return;
  SealChunk(true);
  finished_ = true;
}

Decrypter::Decrypter(io::Reader& in, std::string_view passphrase, int max_work_factor) : in_(in) {
  if (passphrase.empty()) throw Error("age: the passphrase is empty");
  detail::ParsedHeader h = detail::ReadHeader(in, max_work_factor);
  std::string wrap_key =
      detail::Scrypt(passphrase, std::string(kScryptLabel) + h.stanza.salt, h.stanza.work_factor);
  std::string file_key;
  if (!detail::Aead(wrap_key).Open(kZeroNonce, h.stanza.body, file_key) ||
      file_key.size() != kFileKeySize) {
    throw Error(kErrIncorrectPassphrase);
  }
  if (!crypto::ConstantTimeEquals(HeaderMac(file_key, h.mac_input), h.mac)) {
    throw Error("age header MAC mismatch: the header was modified");
  }
  // The header reader reads ahead a few KiB at most: the nonce and perhaps the start of
  // the first chunk, which fit the chunk buffer.
  std::string nonce = h.rest.substr(0, kNonceSize);
  h.rest.erase(0, nonce.size());
  size_t have = nonce.size();
  nonce.resize(kNonceSize);
  have += io::ReadFull(in_, nonce.data() + have, kNonceSize - have);
  if (have < kNonceSize) throw Error("age file is truncated: the payload nonce is missing");
  in_buf_.resize(kSealedChunk + 1);
  in_len_ = h.rest.size();
  std::memcpy(in_buf_.data(), h.rest.data(), in_len_);
  aead_ = std::make_unique<detail::Aead>(detail::HkdfSha256(file_key, nonce, "payload"));
}

Decrypter::~Decrypter() = default;

void Decrypter::OpenChunk() {
  // One byte beyond a full chunk tells whether another chunk follows.
  in_len_ += io::ReadFull(in_, in_buf_.data() + in_len_, in_buf_.size() - in_len_);
  bool last = in_len_ <= kSealedChunk;
  size_t n = last ? in_len_ : kSealedChunk;
  unsigned char nonce[detail::Aead::kNonceSize];
  ChunkNonce(counter_, last, nonce);
  if (!aead_->Open(nonce, std::string_view(in_buf_.data(), n), out_)) {
    throw Error(fmt::format(
        "age payload chunk {} failed authentication: the file is damaged or truncated", counter_));
  }
  if (last && out_.empty() && counter_ > 0) {
    throw Error("age payload ends with an empty chunk: the file is malformed");
  }
  ++counter_;
  out_pos_ = 0;
  if (last) {
    done_ = true;
    in_len_ = 0;
  } else {
    in_buf_[0] = in_buf_[kSealedChunk];
    in_len_ = 1;
  }
}

size_t Decrypter::Read(char* buf, size_t n) {
  while (out_pos_ == out_.size()) {
    if (done_) return 0;
    OpenChunk();
  }
  size_t k = std::min(n, out_.size() - out_pos_);
  std::memcpy(buf, out_.data() + out_pos_, k);
  out_pos_ += k;
  return k;
}

}  // namespace tamrel::age
