#include "platform/xml/xml.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace tamrel::xml {

namespace {

// Separates the namespace URI from the local name in the names expat reports. A control
// character cannot occur in either.
constexpr char kSeparator = '\x01';

Name SplitName(const XML_Char* raw) {
  std::string_view s(raw);
  size_t sep = s.find(kSeparator);
  if (sep == std::string_view::npos) return {{}, s};
  return {s.substr(0, sep), s.substr(sep + 1)};
}

struct State {
  XML_Parser parser;
  Handler* handler;
  std::exception_ptr error;  // a handler's exception, rethrown after the parse stops
  std::vector<Attribute> attrs;
  size_t depth = 0;  // open elements
  size_t max_depth;
  size_t max_markup;  // kNoMarkupBound for none

  template <typename F>
  void Guard(F&& f) {
    if (error) return;
    try {
      f();
    } catch (...) {
      // Exceptions must not unwind through expat's C frames.
      error = std::current_exception();
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* st = static_cast<State*>(data);
  st->Guard([&] {
    if (++st->depth > st->max_depth) {
      throw Error(kErrTooDeep, fmt::format("line {}, column {}: elements nested deeper than {}",
                                           XML_GetCurrentLineNumber(st->parser),
                                           XML_GetCurrentColumnNumber(st->parser) + 1,
                                           st->max_depth));
    }
    st->attrs.clear();
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      st->attrs.push_back({SplitName(a[0]), a[1]});
    }
    st->handler->StartElement(SplitName(name), st->attrs);
  });
}

void XMLCALL OnEnd(void* data, const XML_Char* name) {
  auto* st = static_cast<State*>(data);
  st->Guard([&] {
    --st->depth;
    st->handler->EndElement(SplitName(name));
  });
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<State*>(data);
  st->Guard([&] { st->handler->CharacterData(std::string_view(s, static_cast<size_t>(len))); });
}

constexpr size_t kMaxPart = size_t{1} << 26;

}  // namespace

struct Parser::Impl {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser{
      XML_ParserCreateNS(nullptr, kSeparator), &XML_ParserFree};
  State st;
};

Parser::Parser(Handler& handler, size_t max_depth, size_t max_markup) : impl_(std::make_unique<Impl>()) {
  XML_Parser p = impl_->parser.get();
  if (p == nullptr) throw std::bad_alloc();
  impl_->st = State{p, &handler, nullptr, {}, 0, max_depth, max_markup};
  XML_SetUserData(p, &impl_->st);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
}

Parser::~Parser() = default;

void Parser::Run(std::string_view piece, bool last) {
  XML_Parser p = impl_->parser.get();
  const size_t bound = impl_->st.max_markup;
  size_t pos = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    // expat takes lengths as int: feed large pieces in parts. With a bound on markup, a
    // part ends where the unfinished token would reach it, so that a token is refused
    // as soon as it is known to be longer, whatever the size of the pieces.
    size_t n = std::min(kMaxPart, piece.size() - pos);
    if (bound != kNoMarkupBound) n = std::min<size_t>(n, bound - (fed_ - mark_));
    bool final = last && pos + n == piece.size();
    status = XML_Parse(p, piece.data() + pos, static_cast<int>(n), final);
    pos += n;
    fed_ += n;
    if (status != XML_STATUS_OK || impl_->st.error) break;
    if (bound != kNoMarkupBound && !final) {
      // Between calls expat's byte index stands where the token it could not finish
      // begins (at the end of what was fed when there is none); with every further call
      // it scans that token again from there.
      XML_Index at = XML_GetCurrentByteIndex(p);
      if (at >= 0) mark_ = std::max(mark_, static_cast<uint64_t>(at));
      if (fed_ - mark_ >= bound) {
        throw Error(kErrTooLong, fmt::format("line {}, column {}: markup longer than {} bytes",
                                             XML_GetCurrentLineNumber(p),
                                             XML_GetCurrentColumnNumber(p) + 1, bound));
      }
    }
  } while (pos < piece.size());

  if (impl_->st.error) std::rethrow_exception(impl_->st.error);
  if (status != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(p);
    throw Error(code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH ? kErrAmplification : kErrSyntax,
                fmt::format("line {}, column {}: {}", XML_GetCurrentLineNumber(p),
                            XML_GetCurrentColumnNumber(p) + 1, XML_ErrorString(code)));
  }
}

void Parser::Feed(std::string_view piece) { Run(piece, false); }

void Parser::Finish() { Run({}, true); }

void Parse(std::string_view document, Handler& handler, size_t max_depth, size_t max_markup) {
  Parser parser(handler, max_depth, max_markup);
  parser.Feed(document);
  parser.Finish();
}

}  // namespace tamrel::xml
