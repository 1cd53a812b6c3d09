/*
 * Builds what an upgrade test needs without any release server or key file. The pieces chain in a
 * fixed order: MakeZip or MakeTar packs the entries, which may include a FakeProgram script,
 * ManifestFor records the hash and size of the finished zip bytes, and KeyPair signs a text such
 * as that manifest. Changing the bytes after a step breaks the hash or signature made from them,
 * which is also how a test can produce a bad package.
 */
#pragma once
// Test helpers: a scratch working directory (the store lives under ./data/versions),
// Ed25519 keys and signatures made with OpenSSL, and release packages built in memory.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/stream.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/tar/tar.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/zip/zip.hpp"

namespace tamrel::upgrade::testing {

// Runs the test inside a fresh folder and goes back afterwards.
class ScratchCwd {
 public:
  // Members are built in declaration order, so dir_ exists before the body enters it. The
  // destructor body runs before the members are destroyed, so the process has left the folder by
  // the time dir_ goes.
  ScratchCwd() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~ScratchCwd() { std::filesystem::current_path(old_); }
  std::string path() const { return dir_.path().string(); }

 private:
  tamrel::testing::TempDir dir_;
  std::filesystem::path old_;
};

// Makes a fresh Ed25519 key each time and owns it. Copying is deleted because two copies would
// free the same pkey.
struct KeyPair {
  std::string public_key;  // 32 raw bytes
  EVP_PKEY* pkey = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (c == nullptr || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &pkey) != 1) {
      throw std::runtime_error("keygen");
    }
    EVP_PKEY_CTX_free(c);
    // In and out: the room in the buffer going in, the length written coming out. Both are 32 for
    // Ed25519.
    size_t n = 32;
    public_key.resize(32);
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(public_key.data()), &n);
  }
  ~KeyPair() { EVP_PKEY_free(pkey); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // base64 of the signature over `msg`.
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // An Ed25519 signature is always 64 bytes.
    std::string sig(64, '\0');
    size_t n = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing. OpenSSL therefore
    // accepts the message only in this single call, not in pieces.
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
      throw std::runtime_error("sign");
    }
    EVP_MD_CTX_free(md);
    return crypto::Base64Encode(sig);
  }
};

// A zip holding the given entries (stored).
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip::Writer w;
  for (const auto& [name, data] : entries) {
    zip::WriteEntry e;
    e.name = name;
    e.data = data;
    e.method = zip::Method::kStore;
    w.Add(std::move(e));
  }
  return w.Finish();
}

inline std::string MakeTar(const std::vector<std::pair<std::string, std::string>>& entries) {
  io::StringWriter out;
  tar::Writer w(out);
  for (const auto& [name, data] : entries) {
    // A tar header precedes its data and holds the size, so the size must be given first and match
    // the bytes written next.
    w.BeginFile(name, data.size(), 0);
    w.Write(data);
  }
  w.Finish();
  return out.str();
}

// A shell script that answers "version" with `version` (or with `output` when given).
inline std::string FakeProgram(const std::string& output) {
  // The output sits inside single quotes, so it must not contain one. printf with '%s' adds no
  // line feed and leaves percent signs alone; any other argument prints nothing and succeeds.
  return "#!/bin/sh\nif [ \"$1\" = version ]; then printf '%s' '" + output + "'; exit 0; fi\nexit 0\n";
}

// Takes the package's bytes, not a path. Values are pasted in without JSON escaping, so they must
// hold no quotes or backslashes. The default url stays on the local machine, and an empty min_from
// leaves its key out.
inline std::string ManifestFor(const std::string& version, const std::string& zip,
                               const std::string& url = "http://127.0.0.1:1/p.zip",
                               const std::string& min_from = "") {
  std::string m = "{\n  \"version\": \"" + version + "\",\n  \"released_at\": \"2026-01-01T00:00:00Z\",\n";
  if (!min_from.empty()) m += "  \"min_upgrade_from\": \"" + min_from + "\",\n";
  m += "  \"artifacts\": {\n    \"linux-amd64\": {\"url\": \"" + url + "\", \"sha256\": \"" +
       crypto::HexEncode(crypto::Sha256(zip)) + "\", \"size\": " + std::to_string(zip.size()) +
       "}\n  }\n}\n";
  return m;
}

}  // namespace tamrel::upgrade::testing
