/*
 * Tests the age encrypter and decrypter against each other, against files damaged or built by
 * hand, and against the installed age tool. Most cases encrypt a patterned payload, edit the
 * resulting bytes at computed offsets and match part of the error text. The offsets rest on the
 * file layout: version line, stanza line, body line, MAC line, a 16-byte nonce, then the sealed
 * chunks. A change to that layout, or to the wording of an error, therefore has to be carried into
 * the helpers and tables here.
 */
#include "platform/age/age.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/age/age_peer_test.hpp"
#include "platform/age/header.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/random.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::age {
namespace {

using tamrel::testing::ReadFile;
using tamrel::testing::WriteFile;

constexpr int kFastWorkFactor = 10;  // keeps scrypt quick where the cost is not the point

// Without the i / 251 term the bytes would repeat every 256 positions and all full chunks would
// hold the same plaintext. With it, the same offset in two neighbouring chunks differs, so a
// mix-up of chunks shows in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

std::string Encrypt(std::string_view plain, std::string_view pw, int wf = kFastWorkFactor,
                    size_t piece = 10007) {
  // The default piece of 10007 bytes does not divide the chunk size: the seventh write covers
  // bytes 60042 to 70048 and so crosses the edge at 65536. An empty payload makes no Write call at
  // all, which leaves Finish to produce the single chunk.
  io::StringWriter out;
  Encrypter enc(out, pw, wf);
  for (size_t i = 0; i < plain.size(); i += piece) enc.Write(plain.substr(i, piece));
  enc.Finish();
  return out.str();
}

// Reads in odd-sized pieces so that chunk edges fall inside reads.
std::string Decrypt(std::string_view file, std::string_view pw, size_t piece = 777) {
  io::ViewReader in(file);
  Decrypter dec(in, pw);
  std::string out;
  std::string buf(piece, '\0');
  while (size_t k = dec.Read(buf.data(), buf.size())) out.append(buf, 0, k);
  return out;
}

// Covers errors from the Decrypter's constructor as well as from its reads, since Decrypt does
// both. An empty result means that the whole file was decrypted.
std::string ErrorOf(std::string_view file, std::string_view pw) {
  try {
    Decrypt(file, pw);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Skips the line break and three dashes (4), a space and the 43 base64 characters of the 32-byte
// MAC (44), and the closing line break (1). The result is the offset of the payload nonce, not of
// the first chunk.
size_t PayloadStart(const std::string& file) { return file.find("\n---") + 4 + 44 + 1; }

// The header holds the version line, one scrypt stanza with `work_factor` and its
// one-line body, and nothing else.
void ExpectOneScryptStanza(const std::string& file, const std::string& work_factor) {
  std::string head = file.substr(0, file.find("\n---"));
  std::istringstream lines(head);
  std::string version, stanza, body;
  std::getline(lines, version);
  std::getline(lines, stanza);
  std::getline(lines, body);
  EXPECT_EQ(version, "age-encryption.org/v1");
  // A 16-byte salt takes 22 base64 characters without padding; the 3 are a space and a two-digit
  // work factor.
  ASSERT_EQ(stanza.size(), std::string("-> scrypt ").size() + 22 + 3) << stanza;
  EXPECT_TRUE(stanza.starts_with("-> scrypt "));
  EXPECT_TRUE(stanza.ends_with(" " + work_factor)) << stanza;
  // The 16-byte file key and its 16-byte tag make 32 bytes, or 43 characters unpadded.
  EXPECT_EQ(body.size(), 43u);
  // Text left over here would be a second stanza or a longer body.
  EXPECT_TRUE(lines.eof() || lines.peek() == EOF);
}

TEST(Age, RoundTripsAcrossChunkEdges) {
  // The last chunk carries its own flag, so an exact multiple of 64 KiB needs no empty
  // chunk after it, and an empty payload is one empty sealed chunk.
  struct Case {
    size_t size, chunks;
  } cases[] = {{0, 1},
               {1, 1},
               {kChunkSize - 1, 1},
               {kChunkSize, 1},
               {kChunkSize + 1, 2},
               {3 * kChunkSize, 3},
               {3 * kChunkSize + 5, 4}};
  for (const auto& c : cases) {
    std::string plain = Pattern(c.size);
    std::string file = Encrypt(plain, "correct horse");
    ExpectOneScryptStanza(file, "10");
    // The nonce takes 16 bytes and each chunk adds a 16-byte tag. For a payload of 65537 bytes in
    // two chunks that is 16 + 65537 + 32 = 65585.
    EXPECT_EQ(file.size() - PayloadStart(file), 16 + c.size + 16 * c.chunks) << c.size;
    EXPECT_EQ(Decrypt(file, "correct horse"), plain) << c.size;
    // With a buffer larger than a chunk, a Read still returns one chunk at most, so the caller has
    // to loop.
    EXPECT_EQ(Decrypt(file, "correct horse", kChunkSize + 3), plain) << c.size;
  }
}

TEST(Age, WrongPassphraseIsReportedAsSuch) {
  std::string file = Encrypt("secret", "right");
  try {
    Decrypt(file, "wrong");
    FAIL() << "decrypted with the wrong passphrase";
  } catch (const Error& e) {
    // A wrong passphrase yields a wrong wrapping key, so opening the stanza body fails before the
    // header MAC is looked at.
    EXPECT_TRUE(errors::Is(e, kErrIncorrectPassphrase));
    EXPECT_STREQ(e.what(), "incorrect passphrase");
  }
}

TEST(Age, DamagedOrCutPayloadIsRefused) {
  std::string plain = Pattern(2 * kChunkSize + 100);
  std::string file = Encrypt(plain, "pw");
  // The payload is two full chunks and a last one of 100 + 16 bytes, numbered 0 to 2 in the
  // messages.
  size_t p = PayloadStart(file) + 16;  // first sealed chunk
  size_t sealed = kChunkSize + 16;
  // The reader takes whatever ends the input for the last chunk, and that flag is part of the
  // nonce. With chunk 2 dropped, chunk 1 is opened as the last one although it was sealed without
  // the flag, so the error names chunk 1. An extra byte joins the short last chunk and spoils its
  // tag. Swapped chunks fail at 0 because the nonce also holds the counter.
  struct Case {
    const char* what;
    std::string file;
    const char* error;
  } cases[] = {
      {"bit flipped in chunk 0",
       [&] {
         auto f = file;
         f[p + 5] ^= 1;
         return f;
       }(),
       "age payload chunk 0 failed authentication"},
      {"bit flipped in the last chunk",
       [&] {
         auto f = file;
         f[f.size() - 3] ^= 0x40;
         return f;
       }(),
       "age payload chunk 2 failed authentication"},
      {"last chunk dropped", file.substr(0, p + 2 * sealed),
       "age payload chunk 1 failed authentication"},
      {"cut inside a chunk", file.substr(0, p + sealed + 1000),
       "age payload chunk 1 failed authentication"},
      {"extra bytes after the end", file + "x", "age payload chunk 2 failed authentication"},
      {"chunks swapped",
       file.substr(0, p) + file.substr(p + sealed, sealed) + file.substr(p, sealed) +
           file.substr(p + 2 * sealed),
       "age payload chunk 0 failed authentication"},
      {"payload nonce cut", file.substr(0, PayloadStart(file) + 7), "the payload nonce is missing"},
      {"nothing after the nonce", file.substr(0, p), "age payload chunk 0 failed authentication"},
      {"header MAC changed",
       [&] {
         auto f = file;
         size_t m = f.find("\n--- ") + 5;
         // The first character of the MAC has no unused bits, so swapping it for another letter
         // keeps the base64 canonical and changes the decoded value. The failure then comes from
         // the comparison, not from the header parser.
         f[m] = f[m] == 'A' ? 'B' : 'A';
         return f;
       }(),
       "age header MAC mismatch"},
  };
  for (const auto& c : cases) {
    std::string err = ErrorOf(c.file, "pw");
    EXPECT_TRUE(err.starts_with(c.error) || err.find(c.error) != std::string::npos)
        << c.what << ": " << err;
  }
  // A reader that stops early still saw only authenticated bytes: the first chunk.
  std::string cut = file.substr(0, p + sealed + 1000);
  io::ViewReader in(cut);
  Decrypter dec(in, "pw");
  std::string first(kChunkSize, '\0');
  // Asks for exactly one chunk, so the cut chunk 1, which would throw, is not opened.
  EXPECT_EQ(io::ReadFull(dec, first.data(), first.size()), kChunkSize);
  EXPECT_EQ(first, plain.substr(0, kChunkSize));
}

TEST(Age, EmptyLastChunkAfterDataIsRefused) {
  // Our writer never makes this shape (a full chunk is held back until more data comes),
  // so build it by hand: one full chunk without the flag, then an empty last chunk.
  std::string file_key = crypto::RandomBytes(16);
  // The body stays empty until the salt exists, because the wrapping key depends on it.
  detail::ScryptStanza s{crypto::RandomBytes(16), kFastWorkFactor, ""};
  const unsigned char zero[12] = {};
  s.body =
      detail::Aead(detail::Scrypt("pw", "age-encryption.org/v1/scrypt" + s.salt, s.work_factor))
          .Seal(zero, file_key);
  std::string header = detail::FormatHeader(s);
  // The labels and the order of derivation must match the Encrypter's. Otherwise the file would be
  // refused for a bad key or MAC and the rule about empty chunks would not be reached.
  std::string mac = crypto::HmacSha256(detail::HkdfSha256(file_key, "", "header"), header);
  std::string nonce = crypto::RandomBytes(16);
  detail::Aead payload(detail::HkdfSha256(file_key, nonce, "payload"));
  // Byte 10 is the low end of the chunk counter and byte 11 the last-chunk flag, so n0 means chunk
  // 0 with more to follow and n1 means chunk 1, the last.
  unsigned char n0[12] = {}, n1[12] = {};
  n1[10] = 1;
  n1[11] = 1;
  std::string file = header + " " + crypto::Base64RawEncode(mac) + "\n" + nonce +
                     payload.Seal(n0, Pattern(kChunkSize)) + payload.Seal(n1, "");
  // Both chunks authenticate, so only the explicit check for an empty last chunk can refuse this
  // file.
  EXPECT_NE(ErrorOf(file, "pw").find("ends with an empty chunk"), std::string::npos)
      << ErrorOf(file, "pw");
}

// The last base64 character of a 16- or 32-byte value has unused low bits; setting the
// lowest one spells the same bytes differently.
char FlipUnusedBit(char c) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 22 characters carry 132 bits for a 128-bit salt, and 43 carry 258 for a 256-bit body, so the
  // lowest bit is spare in both. The encoder leaves it 0; "A" (index 0) becomes "B" (index 1).
  return kAlphabet[kAlphabet.find(c) ^ 1];
}

// A real header, then edited into each malformed or unsupported shape. None of these
// reach scrypt, so a huge work factor costs nothing.
TEST(Age, HeaderRefusals) {
  std::string file = Encrypt("x", "pw");
  // The version line is 21 characters and a line break, so the stanza line starts at 22.
  size_t stanza_end = file.find('\n', 22);
  std::string stanza = file.substr(22, stanza_end - 22);  // "-> scrypt SALT 10"
  std::string salt = stanza.substr(10, 22);
  // Puts `s` in place of the stanza line and keeps the rest. The MAC no longer fits, but the
  // header is parsed before the MAC is compared, so the parser's own error is the one seen.
  auto with_stanza = [&](const std::string& s) {
    return file.substr(0, 22) + s + file.substr(stanza_end);
  };
  std::string body_line = file.substr(stanza_end + 1, 43);
  // The second stanza goes in after the first body: 1 for the line break that ends the stanza line
  // and 44 for the body with its own. The cut at 40 falls inside the salt. "010" would read as a
  // permitted 10, so only its leading zero can cause the refusal.
  struct Case {
    const char* what;
    std::string file;
    const char* error;
  } cases[] = {
      {"not age", "hello world\n", "not an age file"},
      {"other version", "age-encryption.org/v2\n" + file.substr(22),
       "unsupported age format version"},
      {"x25519 recipient", with_stanza("-> X25519 abc"), "encrypted to a \"X25519\" recipient"},
      {"second stanza",
       file.substr(0, stanza_end + 1 + 44) + stanza + "\n" + body_line + "\n" +
           file.substr(stanza_end + 45),
       "more than one recipient stanza"},
      {"work factor 23", with_stanza("-> scrypt " + salt + " 23"),
       "scrypt work factor 23 is above the limit of 22"},
      {"leading zero", with_stanza("-> scrypt " + salt + " 010"), "invalid scrypt work factor"},
      {"work factor 0", with_stanza("-> scrypt " + salt + " 0"), "invalid scrypt work factor"},
      {"padded salt", with_stanza("-> scrypt " + salt + "== 10"), "scrypt salt is not canonical"},
      {"non-canonical salt",
       with_stanza("-> scrypt " + salt.substr(0, 21) + FlipUnusedBit(salt[21]) + " 10"),
       "scrypt salt is not canonical"},
      {"missing work factor", with_stanza("-> scrypt " + salt),
       "must have a salt and a work factor"},
      {"double space", with_stanza("-> scrypt  " + salt + " 10"), "empty argument"},
      {"no stanza", file.substr(0, 22) + file.substr(file.find("---")), "no recipient stanza"},
      {"cut header", file.substr(0, 40), "age header is truncated"},
      {"body not canonical",
       file.substr(0, stanza_end + 1) + body_line.substr(0, 42) + FlipUnusedBit(body_line[42]) +
           file.substr(stanza_end + 44),
       "stanza body is not canonical"},
  };
  for (const auto& c : cases) {
    std::string err = ErrorOf(c.file, "pw");
    EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
  }
}

TEST(AgeInterop, AgeToolDecryptsOurFile) {
  // Within tamrel::age the bare name `testing` finds tamrel::age::testing, so the shared helpers
  // need their full qualification.
  tamrel::testing::TempDir dir;
  std::string plain = Pattern(2 * kChunkSize + 17) + "tail 中文";
  io::FileWriter f(dir / "in.age");
  Encrypter enc(f, "tamrel test passphrase");  // the default work factor 18
  enc.Write(plain);
  enc.Finish();
  // The file is closed before the tool opens it by path.
  f.Close();
  ExpectOneScryptStanza(ReadFile(dir / "in.age"), "18");
  auto r = testing::RunAge("tamrel test passphrase", {"-d", "-o", dir / "out", dir / "in.age"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "out"), plain);
  // The failure with another passphrase shows that the typed text really reaches the tool.
  auto bad = testing::RunAge("not it", {"-d", "-o", dir / "out2", dir / "in.age"});
  EXPECT_NE(bad.status, 0) << bad.out;
}

TEST(AgeInterop, WeDecryptTheAgeToolsFiles) {
  tamrel::testing::TempDir dir;
  // The two edge sizes: an empty payload, and one that fills a chunk exactly. The reader accepts
  // an empty chunk only as chunk 0, so a full chunk followed by an empty one would be refused.
  for (size_t size : {size_t{0}, kChunkSize}) {
    std::string plain = Pattern(size);
    WriteFile(dir / "plain", plain);
    auto r = testing::RunAge("from the tool", {"-p", "-o", dir / "x.age", dir / "plain"});
    ASSERT_EQ(r.status, 0) << r.out;
    io::FileReader in(dir / "x.age");
    Decrypter dec(in, "from the tool");
    // Ten spare bytes let surplus plaintext show up, and they make ReadFull go on until the
    // Decrypter reports the end.
    std::string got(size + 10, '\0');
    got.resize(io::ReadFull(dec, got.data(), got.size()));
    EXPECT_EQ(got, plain) << size;
  }
}

}  // namespace
}  // namespace tamrel::age
