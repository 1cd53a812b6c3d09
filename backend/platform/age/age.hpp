#pragma once
// Passphrase encryption in the age v1 format ("age-encryption.org/v1"), compatible with the
// age tool's -p mode: one scrypt recipient stanza, an HMAC over the header, and the payload
// in 64 KiB ChaCha20-Poly1305 chunks. Both directions stream: memory stays at about one
// chunk whatever the size of the data.
//
// Only passphrase files are read. Any other recipient type, a second stanza, a work
// factor above the reader's limit or a non-canonical base64 spelling is refused with an
// English reason before any expensive work is done.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/age/primitives.hpp"
#include "platform/base/error.hpp"
#include "platform/base/stream.hpp"

namespace tamrel::age {

// The first bytes of every age file.
inline constexpr std::string_view kMagic = "age-encryption.org/v1";

inline constexpr int kDefaultWorkFactor = 18;  // log2 of the scrypt cost when writing
inline constexpr int kMaxWorkFactor = 22;      // highest the reader accepts by default
inline constexpr size_t kChunkSize = 64 * 1024;

// The passphrase does not open the file.
inline const ErrorKind kErrIncorrectPassphrase{"incorrect passphrase"};

// Encrypts everything written to it into `out`. The header goes out at construction;
// Finish seals the last chunk. Without Finish the output is incomplete and unreadable.
class Encrypter : public io::Writer {
 public:
  Encrypter(io::Writer& out, std::string_view passphrase, int work_factor = kDefaultWorkFactor);
  ~Encrypter() override;

  void Write(std::string_view data) override;
  void Finish();

 private:
  void SealChunk(bool last);
  io::Writer& out_;
  std::unique_ptr<detail::Aead> aead_;
  std::string buf_;
  uint64_t counter_ = 0;
  bool finished_ = false;
};

// Decrypts an age passphrase file read from `in`. The constructor reads and checks the
// header and derives the keys (errors: format, kErrIncorrectPassphrase); Read then
// returns authenticated plaintext only, and throws when a chunk is damaged, missing or
// followed by extra data.
class Decrypter : public io::Reader {
 public:
  Decrypter(io::Reader& in, std::string_view passphrase, int max_work_factor = kMaxWorkFactor);
  ~Decrypter() override;

  size_t Read(char* buf, size_t n) override;

 private:
  void OpenChunk();
  io::Reader& in_;
  std::unique_ptr<detail::Aead> aead_;
  std::string in_buf_;  // sealed bytes read ahead (at most one chunk and one byte)
  size_t in_len_ = 0;
  std::string out_;  // plaintext of the current chunk
  size_t out_pos_ = 0;
  uint64_t counter_ = 0;
  bool done_ = false;
};

}  // namespace tamrel::age
