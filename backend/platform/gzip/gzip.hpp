#pragma once
// gzip (RFC 1952) streams through zlib. The writer puts no file name, comment or time into
// the member header; the reader checks each member's CRC and length and reads members
// that follow one another as one stream, as gzip does.
#include <memory>
#include <string>

#include "platform/base/stream.hpp"

namespace tamrel::gzip {

inline constexpr int kDefaultLevel = -1;  // zlib's default (6)

class Writer : public io::Writer {
 public:
  explicit Writer(io::Writer& out, int level = kDefaultLevel);
  ~Writer() override;

  void Write(std::string_view data) override;
  // Ends the member (final block and trailer); nothing may be written afterwards.
  void Finish();

 private:
  void Deflate(std::string_view data, int flush);
  io::Writer& out_;
  struct State;
  std::unique_ptr<State> s_;
  bool finished_ = false;
};

// Throws Error "gzip: ..." when the data is not gzip, is damaged or ends early.
class Reader : public io::Reader {
 public:
  explicit Reader(io::Reader& in);
  ~Reader() override;

  size_t Read(char* buf, size_t n) override;

 private:
  bool Fill();
  io::Reader& in_;
  struct State;
  std::unique_ptr<State> s_;
  std::string in_buf_;
  bool eof_ = false, done_ = false;
};

}  // namespace tamrel::gzip
