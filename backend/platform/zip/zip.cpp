#include "platform/zip/zip.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace tamrel::zip {

namespace {

std::string ErrorText(zip_error_t* err) {
  const char* s = zip_error_strerror(err);
  return s != nullptr ? s : "unknown zip error";
}

}  // namespace

std::string ShownName(std::string_view name) {
  constexpr size_t kMaxChars = 200;
  size_t chars = 0, at = 0;
  for (; at < name.size(); ++at) {
    if ((static_cast<unsigned char>(name[at]) & 0xC0) != 0x80 && chars++ == kMaxChars) break;
  }
  return at < name.size() ? std::string(name.substr(0, at)) + "..." : std::string(name);
}

bool IsEncryptedOfficeFile(std::string_view bytes) {
  constexpr std::string_view kCompoundFile("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (!bytes.starts_with(kCompoundFile)) return false;
  // Stream names are stored in UTF-16LE in the file's directory entries.
  constexpr std::string_view kPackage(
      "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);
  return bytes.find(kPackage) != std::string_view::npos;
}

struct Archive::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za != nullptr) zip_discard(za);  // read-only: nothing is written back
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Archive Archive::Open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // libzip takes an empty buffer for a new, empty archive; as input it is no archive.
  if (bytes.empty()) {
    zip_error_set(&err, ZIP_ER_NOZIP, 0);
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    throw Error(text);
  }
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    throw Error(text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    throw Error(text);
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->za = za;  // owns src from here on
  return Archive(std::move(impl));
}

Archive Archive::OpenFile(const std::string& path) {
  zip_error_t err;
  zip_error_init(&err);
  // libzip opens an empty file as a new, empty archive; as input it is no archive.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    zip_error_set(&err, ZIP_ER_NOZIP, 0);
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    throw Error(text);
  }
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_init_with_code(&err, code);
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    throw Error(text);
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return Archive(std::move(impl));
}

uint64_t Archive::EntryCount() const {
  zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::string Archive::EntryName(uint64_t index) const {
  const char* name = zip_get_name(impl_->za, index, ZIP_FL_ENC_GUESS);
  if (name == nullptr) throw Error(ErrorText(zip_get_error(impl_->za)));
  return name;
}

std::optional<uint64_t> Archive::Find(std::string_view name) const {
  std::string n(name);
  zip_int64_t i = zip_name_locate(impl_->za, n.c_str(), ZIP_FL_ENC_GUESS);
  if (i < 0) return std::nullopt;
  return static_cast<uint64_t>(i);
}

void Archive::Copy(uint64_t index, uint64_t limit, io::Writer& out) const {
  zip_file_t* f = zip_fopen_index(impl_->za, index, 0);
  if (f == nullptr) {
    zip_error_t* err = zip_get_error(impl_->za);
    switch (zip_error_code_zip(err)) {
      case ZIP_ER_NOPASSWD:
      case ZIP_ER_WRONGPASSWD:
      case ZIP_ER_ENCRNOTSUPP:
        throw Error(kErrEncrypted, ErrorText(err));
      default:
        throw Error(ErrorText(err));
    }
  }
  struct Closer {
    zip_file_t* f;
    ~Closer() {
      if (f != nullptr) zip_fclose(f);
    }
  } closer{f};
  uint64_t done = 0;
  char buf[64 * 1024];
  for (;;) {
    // Ask for at most one byte past the limit: enough to know it was passed.
    uint64_t remaining = limit - done;
    uint64_t want = remaining >= sizeof buf ? sizeof buf : remaining + 1;
    zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) throw Error(ErrorText(zip_file_get_error(f)));
    if (n == 0) break;
    if (done + static_cast<uint64_t>(n) > limit) {
      const char* name = zip_get_name(impl_->za, index, ZIP_FL_ENC_GUESS);
      throw Error(kErrEntryTooLarge, fmt::format("zip entry \"{}\" unpacks to more than {} bytes",
                                                 ShownName(name != nullptr ? name : ""), limit));
    }
    out.Write(std::string_view(buf, static_cast<size_t>(n)));
    done += static_cast<uint64_t>(n);
  }
  closer.f = nullptr;
  if (zip_fclose(f) != 0) throw Error(ErrorText(zip_get_error(impl_->za)));
}

std::string Archive::Read(uint64_t index, uint64_t limit) const {
  struct Sink : io::Writer {
    std::string data;
    void Write(std::string_view piece) override { data.append(piece); }
  } sink;
  zip_stat_t st;
  zip_stat_init(&st);
  // The declared size is only a hint for the first allocation, never trusted beyond it.
  if (zip_stat_index(impl_->za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    sink.data.reserve(static_cast<size_t>(std::min<uint64_t>({st.size, limit, uint64_t{8} << 20})));
  }
  Copy(index, limit, sink);
  return std::move(sink.data);
}

Archive::EntryInfo Archive::Stat(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, index, 0, &st) != 0) throw Error(ErrorText(zip_get_error(impl_->za)));
  EntryInfo info;
  info.name = EntryName(index);
  if ((st.valid & ZIP_STAT_COMP_METHOD) != 0) info.method = static_cast<uint16_t>(st.comp_method);
  if ((st.valid & ZIP_STAT_MTIME) != 0) info.modified = st.mtime;
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(impl_->za, index, 0, &opsys, &attrs) != 0) {
    throw Error(ErrorText(zip_get_error(impl_->za)));
  }
  info.opsys = opsys;
  info.external_attributes = attrs;
  return info;
}

std::map<std::string, std::string, std::less<>> ReadAll(std::string_view bytes,
                                                        const ReadLimits& limits) {
  Archive a = Archive::Open(bytes);
  uint64_t n = a.EntryCount();
  if (n > limits.max_entries) {
    throw Error(kErrTooManyEntries,
                fmt::format("zip archive has {} entries, more than {}", n, limits.max_entries));
  }
  std::map<std::string, std::string, std::less<>> out;
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t remaining = limits.max_total_size - std::min(total, limits.max_total_size);
    uint64_t limit = std::min(limits.max_entry_size, remaining);
    std::string data;
    try {
      data = a.Read(i, limit);
    } catch (const Error& e) {
      if (errors::Is(e, kErrEntryTooLarge) && limit < limits.max_entry_size) {
        throw Error(kErrArchiveTooLarge, fmt::format("zip archive unpacks to more than {} bytes",
                                                     limits.max_total_size));
      }
      throw;
    }
    total += data.size();
    out.insert_or_assign(a.EntryName(i), std::move(data));
  }
  return out;
}

// The writer is written by hand rather than on libzip: libzip keeps entry times as time_t
// and cannot store the all-zero date and time fields that reproducible files need.
namespace {

void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// MS-DOS date and time fields in local time; times before 1980 become 1980-01-01.
void DosTime(std::time_t t, uint16_t& date, uint16_t& time) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (tm.tm_year > 207) tm.tm_year = 207;  // the field ends in 2107
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Raw Deflate (no zlib header) of data shorter than 4 GiB, in one pass over the whole
// buffer. Level 1 of libdeflate is several times faster than zlib's default level and
// packs the repetitive XML of workbooks and documents almost as tightly; every reader
// of Deflate reads it.
constexpr int kDeflateLevel = 1;

std::string DeflateRaw(const std::string& data) {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  // A compressor holds a few hundred kilobytes of tables: one per thread, kept.
  thread_local std::unique_ptr<libdeflate_compressor, Free> c(libdeflate_alloc_compressor(kDeflateLevel));
  if (!c) throw Error("zip writer: deflate init failed");
  // Left uninitialised: only the pages the compressor writes are ever touched.
  size_t bound = libdeflate_deflate_compress_bound(c.get(), data.size());
  std::unique_ptr<char[]> buf(new char[bound]);
  size_t n = libdeflate_deflate_compress(c.get(), data.data(), data.size(), buf.get(), bound);
  if (n == 0) throw Error("zip writer: deflate failed");
  return std::string(buf.get(), n);
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

struct Writer::Impl {
  std::string out;      // local headers and data so far
  std::string central;  // central directory records so far
  std::set<std::string, std::less<>> names;
  uint64_t entries = 0;
  bool finished = false;
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

void Writer::Add(WriteEntry entry) {
  Impl& w = *impl_;
  if (w.finished) throw Error("zip writer already finished");
  if (entry.name.empty() || entry.name.size() > 0xffff) {
    throw Error(fmt::format("zip entry name of {} bytes is not allowed", entry.name.size()));
  }
  if (w.names.contains(entry.name)) throw Error("File already exists");
  // Without ZIP64 records sizes and offsets stop below 4 GiB and entries at 65535.
  if (w.entries == 0xffff) throw Error("zip writer: too many entries");

  constexpr uint64_t kMax = 0xffffffffu;
  if (entry.data.size() >= kMax) throw Error("zip writer: archive beyond 4 GiB");
  uint32_t crc = static_cast<uint32_t>(
      libdeflate_crc32(0, entry.data.data(), entry.data.size()));
  uint16_t method = entry.method == Method::kDeflate ? 8 : 0;
  std::string payload = method == 8 ? DeflateRaw(entry.data) : std::move(entry.data);
  uint64_t unpacked = method == 8 ? entry.data.size() : payload.size();
  if (payload.size() >= kMax || w.out.size() + payload.size() + entry.name.size() + 30 >= kMax) {
    throw Error("zip writer: archive beyond 4 GiB");
  }
  uint16_t date = 0, time = 0;
  if (entry.modified) DosTime(*entry.modified, date, time);
  uint16_t flags = IsAscii(entry.name) ? 0 : 0x0800;  // bit 11: the name is UTF-8
  uint32_t offset = static_cast<uint32_t>(w.out.size());

  auto common = [&](std::string& s) {
    Put16(s, 20);  // version needed: 2.0 (Deflate)
    Put16(s, flags);
    Put16(s, method);
    Put16(s, time);
    Put16(s, date);
    Put32(s, crc);
    Put32(s, static_cast<uint32_t>(payload.size()));
    Put32(s, static_cast<uint32_t>(unpacked));
    Put16(s, static_cast<uint32_t>(entry.name.size()));
    Put16(s, 0);  // no extra field
  };
  Put32(w.out, 0x04034b50);
  common(w.out);
  w.out += entry.name;
  w.out += payload;

  Put32(w.central, 0x02014b50);
  Put16(w.central, (uint32_t{entry.opsys} << 8) | 20);  // made by: version 2.0 on opsys
  common(w.central);
  Put16(w.central, 0);   // comment length
  Put16(w.central, 0);   // disk number
  Put16(w.central, 0);   // internal attributes
  Put32(w.central, entry.external_attributes);
  Put32(w.central, offset);
  w.central += entry.name;

  w.names.insert(std::move(entry.name));
  ++w.entries;
}

std::string Writer::Finish() {
  Impl& w = *impl_;
  if (w.finished) throw Error("zip writer already finished");
  w.finished = true;
  if (w.out.size() + w.central.size() >= 0xffffffffu) throw Error("zip writer: archive beyond 4 GiB");
  std::string out = std::move(w.out);
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += w.central;
  Put32(out, 0x06054b50);
  Put16(out, 0);  // this disk
  Put16(out, 0);  // disk of the central directory
  Put16(out, static_cast<uint32_t>(w.entries));
  Put16(out, static_cast<uint32_t>(w.entries));
  Put32(out, static_cast<uint32_t>(w.central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);  // comment length
  w.central.clear();
  return out;
}

}  // namespace tamrel::zip
