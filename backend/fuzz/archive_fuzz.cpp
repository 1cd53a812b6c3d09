// The backup file readers on hostile files: an input that begins like an age file is
// decrypted with a fixed passphrase (the reader's work-factor limit is kept tiny so that
// scrypt costs nothing), anything else is read as a tar stream, with every entry name put
// through the name check. Whatever comes out can never be more than went in.
#include <string>

#include "fuzz/fuzz_limits.hpp"
#include "platform/age/age.hpp"
#include "platform/tar/entry_name.hpp"
#include "platform/tar/tar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrel;
  std::string_view input = fuzz::Text(data, size);
  io::ViewReader in(input);
  char buf[8192];
  uint64_t total = 0;
  try {
    if (input.starts_with(age::kMagic)) {
      age::Decrypter dec(in, "pw", 2);
      while (size_t k = dec.Read(buf, sizeof buf)) total += k;
    } else {
      tar::Reader r(in);
      while (auto e = r.Next()) {
        try {
          std::string clean = tar::CheckEntryName(e->name);
          if (clean.empty() || clean.front() == '/' || clean.starts_with("../")) __builtin_trap();
        } catch (const Error&) {
        }
        uint64_t got = 0;
        while (size_t k = r.Read(buf, sizeof buf)) got += k;
        if (got != e->size) __builtin_trap();  // an entry is read whole or refused
        total += got;
      }
    }
    if (total > size) __builtin_trap();  // nothing is invented
  } catch (const Error&) {
    // Not an archive, damaged, cut or not openable with the passphrase: refused.
  }
  return 0;
}
