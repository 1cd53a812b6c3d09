/*
 * Compresses and decompresses gzip data piece by piece between zlib and the project's stream
 * interfaces. The Writer pushes each filled part of its output buffer to the next writer, and only
 * Finish completes the member. The Reader pulls input through Fill when zlib has used up the last
 * block, and goes on across members until the input ends exactly after one. Each side keeps its
 * z_stream in a State whose destructor frees what zlib allocated.
 */
#include "platform/gzip/gzip.hpp"

#include <zlib.h>

#include <climits>

#include "platform/base/error.hpp"

namespace tamrel::gzip {
namespace {

constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr size_t kBufferSize = 64 * 1024;

// zlib does not always set a message; the text for the return code stands in then.
Error ZlibError(const char* what, const z_stream& zs, int rc) {
  return Error(std::string("gzip: ") + what + ": " + (zs.msg != nullptr ? zs.msg : zError(rc)));
}

}  // namespace

struct Writer::State {
  z_stream zs{};
  std::string out = std::string(kBufferSize, '\0');
  ~State() { deflateEnd(&zs); }
};

Writer::Writer(io::Writer& out, int level) : out_(out), s_(std::make_unique<State>()) {
  int rc = deflateInit2(&s_->zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw ZlibError("init", s_->zs, rc);
}

// Defined here because unique_ptr needs the complete State. It does not call Finish, so a Writer
// dropped before that leaves the member without its end.
Writer::~Writer() = default;

void Writer::Deflate(std::string_view data, int flush) {
  z_stream& zs = s_->zs;
  while (true) {
    // zlib counts input in a 32-bit uInt, so larger data goes in pieces, and only the last piece
    // carries the caller's flush mode.
    size_t piece = std::min<size_t>(data.size(), UINT_MAX);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(piece);
    zs.next_out = reinterpret_cast<Bytef*>(s_->out.data());
    zs.avail_out = static_cast<uInt>(s_->out.size());
    int rc = deflate(&zs, piece == data.size() ? flush : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) throw ZlibError("deflate", zs, rc);
    size_t produced = s_->out.size() - zs.avail_out;
    if (produced > 0) out_.Write(std::string_view(s_->out.data(), produced));
    data.remove_prefix(piece - zs.avail_in);
    // Finishing lasts until zlib reports the end of the stream. Otherwise all input must be
    // consumed and the output buffer not full, since a full one may mean that more output is
    // waiting.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (data.empty() && zs.avail_out != 0)) return;
  }
}

void Writer::Write(std::string_view data) {
  if (finished_) throw Error("gzip: write after finish");
  if (!data.empty()) Deflate(data, Z_NO_FLUSH);
}

void Writer::Finish() {
  if (finished_) return;
  Deflate({}, Z_FINISH);
  // Set only after the trailer went out; a second Finish then does nothing.
  finished_ = true;
}

struct Reader::State {
  z_stream zs{};
  ~State() { inflateEnd(&zs); }
};

Reader::Reader(io::Reader& in)
    : in_(in), s_(std::make_unique<State>()), in_buf_(kBufferSize, '\0') {
  int rc = inflateInit2(&s_->zs, kGzipWindow);
  if (rc != Z_OK) throw ZlibError("init", s_->zs, rc);
}

Reader::~Reader() = default;

// Call only when avail_in is 0, as it overwrites the buffer zlib reads from. The end of input is
// remembered, so the source is not asked again.
bool Reader::Fill() {
  if (eof_) return false;
  size_t k = in_.Read(in_buf_.data(), in_buf_.size());
  if (k == 0) {
    eof_ = true;
    return false;
  }
  s_->zs.next_in = reinterpret_cast<Bytef*>(in_buf_.data());
  s_->zs.avail_in = static_cast<uInt>(k);
  return true;
}

size_t Reader::Read(char* buf, size_t n) {
  if (done_ || n == 0) return 0;
  z_stream& zs = s_->zs;
  zs.next_out = reinterpret_cast<Bytef*>(buf);
  zs.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
  size_t want = zs.avail_out;
  // Repeats until at least one byte comes out, because a header or an empty member yields none and
  // returning 0 would look like the end.
  while (zs.avail_out == want) {
    if (zs.avail_in == 0 && !Fill()) throw Error("gzip: stream is truncated");
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after a member is an error.
      if (zs.avail_in == 0 && !Fill()) {
        done_ = true;
        break;
      }
      // Prepares for the next member's header but keeps the unread input, which already belongs to
      // that member.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_NEED_DICT) throw Error("gzip: data is damaged: needs a preset dictionary");
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) throw ZlibError("data is damaged", zs, rc);
    if (rc == Z_STREAM_ERROR) throw ZlibError("inflate", zs, rc);
    // Z_BUF_ERROR: no progress possible without more input; the loop reads more.
  }
  return want - zs.avail_out;
}

}  // namespace tamrel::gzip
