/*
 * Checks a signed upgrade package and takes the program out of it. A signature is verified over
 * the raw manifest bytes before they are parsed, so a Manifest built here comes from signed text.
 * ReadBundle only unpacks and verifies nothing. Its manifest and signature have to go through
 * VerifyManifest, CheckUpgradable then picks the artifact for this platform, and CheckArtifactFile
 * compares the zip with it before ExtractBinary writes the program. No function enforces that
 * order, so callers must keep it.
 */
#include "internal/upgrade/manifest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/upgrade/store.hpp"
#include "internal/upgrade/version.hpp"
#include "internal/utils/text.hpp"
#include "platform/base/stream.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/json/value.hpp"
#include "platform/tar/tar.hpp"
#include "platform/zip/zip.hpp"

namespace tamrel::upgrade {

namespace {

const char* const kBadSignature =
    "manifest signature is invalid: the package was not published by us or has been modified";
const char* const kBadChecksum =
    "package checksum does not match the signed manifest: the file is corrupted or has been "
    "modified";
// Far above any real build: a package cannot make the staging write more than this.
constexpr uint64_t kMaxProgramSize = uint64_t{1} << 30;

// A missing field and a null both give an empty string, so callers cannot tell them apart; another
// type is an error that names the field.
std::string StrField(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return "";
  if (!it->value().is_string()) throw Error(fmt::format("{}: expected a string", key));
  return std::string(it->value().as_string());
}

bool VerifyEd25519(std::string_view key, std::string_view msg, std::string_view sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the message is verified in one call. A
  // failed allocation ends the chain with false, and both free calls accept null.
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// Unknown fields are ignored. Errors inside the try block gain the prefix "parse manifest", while
// a bad version keeps its own message.
Manifest ParseManifest(std::string_view bytes) {
  Manifest m;
  try {
    boost::json::value v = json::Parse(bytes);
    if (!v.is_object()) throw Error("manifest is not a JSON object");
    const auto& o = v.as_object();
    m.version = StrField(o, "version");
    m.released_at = StrField(o, "released_at");
    m.changelog_url = StrField(o, "changelog_url");
    m.min_upgrade_from = StrField(o, "min_upgrade_from");
    if (auto it = o.find("artifacts"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_object()) throw Error("artifacts: expected an object");
      for (const auto& [platform, av] : it->value().as_object()) {
        if (!av.is_object()) throw Error(fmt::format("artifacts.{}: expected an object", std::string(platform)));
        const auto& ao = av.as_object();
        Artifact a;
        a.url = StrField(ao, "url");
        a.sha256 = StrField(ao, "sha256");
        // A missing or null size leaves the field at its default. An unsigned 64-bit value, a
        // fraction or a string is refused.
        if (auto s = ao.find("size"); s != ao.end()) {
          if (s->value().is_int64()) {
            a.size = s->value().as_int64();
          } else if (s->value().is_uint64() || !s->value().is_null()) {
            throw Error("size: expected a 64-bit integer");
          }
        }
        m.artifacts[std::string(platform)] = a;
      }
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("parse manifest", e);
  }
  // CheckUpgradable compares this version without validating it again.
  if (!IsValidVersion(m.version)) {
    throw Error(fmt::format("manifest has invalid version {}", utils::Quote(m.version)));
  }
  return m;
}

// The last element of an entry name, trailing "/" removed.
std::string BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // "dist/manifest.json" gives "manifest.json", so a folder around the package's files makes no
  // difference.
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Manifest and signature are small: like the online fetch, at most 1 MiB of each is
// kept (a longer manifest then fails its signature check); the rest is skipped.
std::string ReadSmallEntry(tar::Reader& tr) {
  constexpr size_t kLimit = size_t{1} << 20;
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < kLimit) {
    // The request shrinks near the limit, so the result never exceeds 1 MiB; a read of 0 means the
    // entry has ended.
    size_t n = tr.Read(buf.data(), std::min(buf.size(), kLimit - out.size()));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

}  // namespace

// Tells only that some key text is present. A malformed key counts as configured and fails later
// in ReleasePublicKey.
bool KeyConfigured() { return !ReleasePublicKeyText().empty(); }

std::string ReleasePublicKey() {
  std::string_view text = ReleasePublicKeyText();
  if (text.empty()) throw Error(kErrNoReleaseKey);
  std::string key;
  try {
    key = crypto::Base64Decode(text);
  } catch (const Error&) {
    throw Error("release signing public key is malformed");
  }
  // A raw Ed25519 public key has exactly 32 bytes. Text that decodes to another length gets the
  // same message as text that is not Base64.
  if (key.size() != 32) throw Error("release signing public key is malformed");
  return key;
}

Manifest VerifyManifest(std::string_view manifest, std::string_view sig) {
  return VerifyManifestWith(ReleasePublicKey(), manifest, sig);
}

Manifest VerifyManifestWith(std::string_view public_key, std::string_view manifest,
                            std::string_view sig) {
  std::string raw;
  try {
    // Trimming lets a signature file end in a newline.
    raw = crypto::Base64Decode(utils::TrimSpace(sig));
  } catch (const Error&) {
    throw Error(kBadSignature);
  }
  // An Ed25519 signature has 64 bytes. A wrong length, bad Base64 and a failed verification all
  // give the same error.
  if (raw.size() != 64 || public_key.size() != 32 || !VerifyEd25519(public_key, manifest, raw)) {
    throw Error(kBadSignature);
  }
  return ParseManifest(manifest);
}

Artifact CheckUpgradable(const Manifest& m, std::string_view running) {
  // When the running version is not a valid one, for lack of anything to compare, both version
  // rules are skipped and the platform alone decides.
  if (IsValidVersion(running)) {
    // An equal version is refused too: v1.1.0 on v1.1.0 compares as 0.
    if (CompareVersions(m.version, running) <= 0) {
      throw Error(fmt::format("version {} is not newer than the running version {}", m.version,
                              running));
    }
    // A minimum that cannot be compared is ignored.
    if (IsValidVersion(m.min_upgrade_from) && CompareVersions(running, m.min_upgrade_from) < 0) {
      // With a minimum of v1.1.0, a running v1.0.0 compares below it and ends here, while v1.1.0
      // itself passes.
      throw Error(fmt::format("upgrading to {} requires {} or newer first; current version is {}",
                              m.version, m.min_upgrade_from, running));
    }
  }
  auto it = m.artifacts.find(kPlatformKey);
  if (it == m.artifacts.end()) {
    throw Error(fmt::format("release {} has no package for platform {}", m.version, kPlatformKey));
  }
  return it->second;
}

// The entries may come in any order, and names other than the three expected kinds are skipped.
// The zip is written to work_dir, which the caller provides; an error can leave a partial
// package.zip there.
Bundle ReadBundle(const std::string& package_path, const std::string& work_dir) {
  io::FileReader file(package_path);
  tar::Reader tr(file);
  Bundle b;
  bool have_manifest = false, have_sig = false, have_zip = false;
  try {
    while (auto entry = tr.Next()) {
      if (entry->type != tar::EntryType::kRegular) continue;
      std::string name = BaseName(entry->name);
      if (name == "manifest.json") {
        b.manifest = ReadSmallEntry(tr);
        have_manifest = true;
      } else if (name == "manifest.json.sig") {
        b.sig = ReadSmallEntry(tr);
        have_sig = true;
      } else if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
        if (have_zip) throw Error("upgrade package contains more than one zip");
        // The file name is fixed, so the name inside the package has no influence on where the zip
        // is written.
        b.zip_path = work_dir + "/package.zip";
        io::FileWriter out(b.zip_path, size_t{1} << 20, 0644);
        std::vector<char> buf(65536);
        while (size_t n = tr.Read(buf.data(), buf.size())) {
          out.Write(std::string_view(buf.data(), n));
        }
        out.Close();
        have_zip = true;
      }
    }
  } catch (const Error& e) {
    std::string_view msg = e.message();
    // Errors starting with "tar:" mean the file is not a readable package and are reworded.
    // Others, such as the one about a second zip, pass unchanged.
    if (msg.rfind("tar:", 0) == 0) throw Error::Wrap("not a valid upgrade package", e);
    throw;
  }
  if (!have_manifest || !have_sig || !have_zip) {
    throw Error(
        "not a valid upgrade package: expected manifest.json, manifest.json.sig and a .zip");
  }
  return b;
}

void CheckArtifactFile(const std::string& path, const Artifact& a) {
  io::FileReader in(path);
  crypto::Sha256Hasher h;
  int64_t count = 0;
  std::vector<char> buf(65536);
  while (size_t n = in.Read(buf.data(), buf.size())) {
    h.Update(std::string_view(buf.data(), n));
    count += static_cast<int64_t>(n);
  }
  // Size and hash must both match. The hash is compared as text, so the manifest must spell it
  // just as HexEncode does.
  if (count != a.size || crypto::HexEncode(h.Finish()) != a.sha256) throw Error(kBadChecksum);
}

void ExtractBinary(const std::string& zip_path, const std::string& dest) {
  // Read from the file and streamed to `dest`: neither the package nor the program is
  // ever held in memory, whatever their size. The entry's CRC and the size limit are
  // checked on the way.
  std::optional<zip::Archive> archive;
  try {
    archive.emplace(zip::Archive::OpenFile(zip_path));
  } catch (const std::exception& e) {
    throw Error::Wrap("open package zip", e);
  }
  std::optional<uint64_t> index;
  for (uint64_t i = 0; i < archive->EntryCount(); ++i) {
    // The full entry name has to match, unlike in ReadBundle: a program inside a folder of the zip
    // is not found. The first match wins.
    if (archive->EntryName(i) == kProgramName) {
      index = i;
      break;
    }
  }
  if (!index) throw Error(fmt::format("package zip has no {}", kProgramName));
  // Opened only after the entry was found, so a zip without the program leaves `dest` untouched.
  io::FileWriter out(dest, size_t{1} << 20, 0755);
  // The limit is 2^30 bytes, 1 GiB. If the copy throws, `dest` may be incomplete and must not be
  // used.
  archive->Copy(*index, kMaxProgramSize, out);
  // A mode given at creation is narrowed by the umask, and an existing file keeps its old one; the
  // chmod after closing sets 0755 in both cases.
  out.Close();
  ::chmod(dest.c_str(), 0755);
}

}  // namespace tamrel::upgrade
