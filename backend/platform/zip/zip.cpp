#include "platform/zip/zip.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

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
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // Ask for at most one byte past the limit: enough to know it was passed.
    uint64_t remaining = limit - done;
    uint64_t want = remaining >= buf.size() ? buf.size() : remaining + 1;
    zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) throw Error(ErrorText(zip_file_get_error(f)));
    if (n == 0) break;
    if (done + static_cast<uint64_t>(n) > limit) {
      const char* name = zip_get_name(impl_->za, index, ZIP_FL_ENC_GUESS);
      throw Error(kErrEntryTooLarge, fmt::format("zip entry \"{}\" unpacks to more than {} bytes",
                                                 ShownName(name != nullptr ? name : ""), limit));
    }
    out.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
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

// The "version needed" of every record: 2.0, Deflate.
constexpr uint16_t kVersion = 20;
constexpr uint64_t kMax32 = 0xffffffffu;
// The general-purpose flags: bit 11 the name is UTF-8, bit 3 the CRC and sizes follow
// the data in a data descriptor.
constexpr uint16_t kUTF8Name = 0x0800;
constexpr uint16_t kDescriptor = 0x0008;

// What the local header and the central record of an entry share.
struct Record {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0, date = 0;
  uint32_t crc = 0;
  uint64_t packed = 0, unpacked = 0;
};

void PutCommon(std::string& s, const Record& r, size_t name_size, bool sizes) {
  Put16(s, kVersion);
  Put16(s, r.flags);
  Put16(s, r.method);
  Put16(s, r.time);
  Put16(s, r.date);
  Put32(s, sizes ? r.crc : 0);
  Put32(s, sizes ? static_cast<uint32_t>(r.packed) : 0);
  Put32(s, sizes ? static_cast<uint32_t>(r.unpacked) : 0);
  Put16(s, static_cast<uint32_t>(name_size));
  Put16(s, 0);  // no extra field
}

// Raw Deflate of a stream handed over in pieces, at the same level as DeflateRaw
// (zlib's: libdeflate packs only whole buffers).
class DeflateStream {
 public:
  explicit DeflateStream(io::Writer& out) : out_(out) {
    if (deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw Error("zip writer: deflate init failed");
    }
    ready_ = true;
    buf_.reset(new char[kBuf]);
  }
  ~DeflateStream() {
    if (ready_) deflateEnd(&z_);
  }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  void Write(std::string_view data) {
    while (!data.empty()) {
      // zlib counts in 32 bits.
      const size_t n = std::min<size_t>(data.size(), size_t{1} << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z_.avail_in = static_cast<uInt>(n);
      Run(Z_NO_FLUSH);
      data.remove_prefix(n);
    }
  }
  void Finish() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    Run(Z_FINISH);
  }
  uint64_t packed() const { return packed_; }

 private:
  static constexpr size_t kBuf = 64 * 1024;
  void Run(int flush) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.get());
      z_.avail_out = kBuf;
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw Error("zip writer: deflate failed");
      const size_t n = kBuf - z_.avail_out;
      if (n > 0) {
        packed_ += n;
        out_.Write(std::string_view(buf_.get(), n));
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
    }
  }
  io::Writer& out_;
  z_stream z_{};
  bool ready_ = false;
  std::unique_ptr<char[]> buf_;
  uint64_t packed_ = 0;
};

}  // namespace

struct StreamWriter::Impl : io::Writer {
  explicit Impl(io::Writer& sink) : out(sink) {}

  // The bytes of the archive go out through here, counted.
  void Write(std::string_view data) override {
    out.Write(data);
    offset += data.size();
  }

  io::Writer& out;
  uint64_t offset = 0;  // archive bytes written so far
  std::string central;  // central directory records so far
  std::set<std::string, std::less<>> names;
  uint64_t entries = 0;
  bool finished = false;

  // The entry being written piece by piece.
  struct Open : io::Writer {
    explicit Open(Impl& w) : owner(w) {}
    void Write(std::string_view data) override {
      if (data.empty()) return;
      unpacked += data.size();
      if (unpacked >= kMax32) throw Error("zip writer: archive beyond 4 GiB");
      crc = static_cast<uint32_t>(libdeflate_crc32(crc, data.data(), data.size()));
      if (deflate) {
        deflate->Write(data);
      } else {
        owner.Write(data);
      }
    }
    Impl& owner;
    std::string name;
    Record rec;
    uint32_t offset = 0;
    uint8_t opsys = 0;
    uint32_t external_attributes = 0;
    uint64_t unpacked = 0;
    uint32_t crc = 0;
    std::optional<DeflateStream> deflate;
  };
  std::unique_ptr<Open> open;

  // Checks a new entry's name and places, and returns its header fields.
  Record Start(const std::string& name, Method method, const std::optional<std::time_t>& modified) {
    if (finished) throw Error("zip writer already finished");
    if (open) throw Error("zip writer: an entry is still open");
    if (name.empty() || name.size() > 0xffff) {
      throw Error(fmt::format("zip entry name of {} bytes is not allowed", name.size()));
    }
    if (names.contains(name)) throw Error("File already exists");
    // Without ZIP64 records sizes and offsets stop below 4 GiB and entries at 65535.
    if (entries == 0xffff) throw Error("zip writer: too many entries");
    if (offset + name.size() + 30 >= kMax32) throw Error("zip writer: archive beyond 4 GiB");
    Record r;
    r.method = method == Method::kDeflate ? 8 : 0;
    if (modified) DosTime(*modified, r.date, r.time);
    r.flags = IsAscii(name) ? 0 : kUTF8Name;
    return r;
  }

  void Central(const std::string& name, const Record& r, uint32_t at, uint8_t opsys,
               uint32_t external_attributes) {
    Put32(central, 0x02014b50);
    Put16(central, (uint32_t{opsys} << 8) | kVersion);  // made by: version 2.0 on opsys
    PutCommon(central, r, name.size(), true);
    Put16(central, 0);  // comment length
    Put16(central, 0);  // disk number
    Put16(central, 0);  // internal attributes
    Put32(central, external_attributes);
    Put32(central, at);
    central += name;
    names.insert(name);
    ++entries;
  }
};

StreamWriter::StreamWriter(io::Writer& out) : impl_(std::make_unique<Impl>(out)) {}
StreamWriter::~StreamWriter() = default;

void StreamWriter::Add(WriteEntry entry) {
  Impl& w = *impl_;
  Record r = w.Start(entry.name, entry.method, entry.modified);
  if (entry.data.size() >= kMax32) throw Error("zip writer: archive beyond 4 GiB");
  r.crc = static_cast<uint32_t>(libdeflate_crc32(0, entry.data.data(), entry.data.size()));
  r.unpacked = entry.data.size();
  std::string payload = r.method == 8 ? DeflateRaw(entry.data) : std::move(entry.data);
  r.packed = payload.size();
  if (payload.size() >= kMax32 || w.offset + payload.size() + entry.name.size() + 30 >= kMax32) {
    throw Error("zip writer: archive beyond 4 GiB");
  }
  const uint32_t at = static_cast<uint32_t>(w.offset);
  std::string head;
  Put32(head, 0x04034b50);
  PutCommon(head, r, entry.name.size(), true);
  head += entry.name;
  w.Write(head);
  w.Write(payload);
  w.Central(entry.name, r, at, entry.opsys, entry.external_attributes);
}

io::Writer& StreamWriter::Begin(std::string name, Method method) {
  Impl& w = *impl_;
  Record r = w.Start(name, method, std::nullopt);
  r.flags |= kDescriptor;
  auto open = std::make_unique<Impl::Open>(w);
  open->rec = r;
  open->offset = static_cast<uint32_t>(w.offset);
  std::string head;
  Put32(head, 0x04034b50);
  PutCommon(head, r, name.size(), false);
  head += name;
  w.Write(head);
  if (method == Method::kDeflate) open->deflate.emplace(w);
  open->name = std::move(name);
  w.open = std::move(open);
  return *w.open;
}

void StreamWriter::End() {
  Impl& w = *impl_;
  if (!w.open) throw Error("zip writer: no entry is open");
  std::unique_ptr<Impl::Open> e = std::move(w.open);
  if (e->deflate) e->deflate->Finish();
  Record r = e->rec;
  r.crc = e->crc;
  r.unpacked = e->unpacked;
  r.packed = e->deflate ? e->deflate->packed() : e->unpacked;
  if (r.packed >= kMax32 || w.offset + 16 >= kMax32) throw Error("zip writer: archive beyond 4 GiB");
  std::string descriptor;
  Put32(descriptor, 0x08074b50);
  Put32(descriptor, r.crc);
  Put32(descriptor, static_cast<uint32_t>(r.packed));
  Put32(descriptor, static_cast<uint32_t>(r.unpacked));
  w.Write(descriptor);
  w.Central(e->name, r, e->offset, e->opsys, e->external_attributes);
}

void StreamWriter::Finish() {
  Impl& w = *impl_;
  if (w.finished) throw Error("zip writer already finished");
  if (w.open) throw Error("zip writer: an entry is still open");
  w.finished = true;
  if (w.offset + w.central.size() >= kMax32) throw Error("zip writer: archive beyond 4 GiB");
  const uint32_t cd_offset = static_cast<uint32_t>(w.offset);
  std::string end = std::move(w.central);
  const uint32_t cd_size = static_cast<uint32_t>(end.size());
  Put32(end, 0x06054b50);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // disk of the central directory
  Put16(end, static_cast<uint32_t>(w.entries));
  Put16(end, static_cast<uint32_t>(w.entries));
  Put32(end, cd_size);
  Put32(end, cd_offset);
  Put16(end, 0);  // comment length
  w.Write(end);
}

uint64_t StreamWriter::written() const { return impl_->offset; }

struct Writer::Impl {
  struct Collect : io::Writer {
    void Write(std::string_view data) override { bytes.append(data); }
    std::string bytes;
  };
  Collect out;
  StreamWriter w{out};
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

void Writer::Add(WriteEntry entry) { impl_->w.Add(std::move(entry)); }

std::string Writer::Finish() {
  impl_->w.Finish();
  return std::move(impl_->out.bytes);
}

}  // namespace tamrel::zip
