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

Error TooLong(XML_Parser p, size_t bound) {
  return Error(kErrTooLong, fmt::format("line {}, column {}: markup longer than {} bytes",
                                        XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p) + 1,
                                        bound));
}

// Refuses the current event's markup when it is longer than the bound. A token that was
// fed whole is met here; one fed in pieces is refused by Parser::Run before it ends.
void CheckLength(State* st) {
  if (st->max_markup != kNoMarkupBound &&
      static_cast<size_t>(std::max(XML_GetCurrentByteCount(st->parser), 0)) > st->max_markup) {
    throw TooLong(st->parser, st->max_markup);
  }
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* st = static_cast<State*>(data);
  st->Guard([&] {
    CheckLength(st);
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
    CheckLength(st);
    --st->depth;
    st->handler->EndElement(SplitName(name));
  });
}

// Comments and processing instructions reach no handler; they are only measured.
void XMLCALL OnComment(void* data, const XML_Char*) {
  auto* st = static_cast<State*>(data);
  st->Guard([&] { CheckLength(st); });
}

void XMLCALL OnInstruction(void* data, const XML_Char*, const XML_Char*) {
  auto* st = static_cast<State*>(data);
  st->Guard([&] { CheckLength(st); });
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<State*>(data);
  st->Guard([&] { st->handler->CharacterData(std::string_view(s, static_cast<size_t>(len))); });
}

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
  if (max_markup != kNoMarkupBound) {
    XML_SetCommentHandler(p, OnComment);
    XML_SetProcessingInstructionHandler(p, OnInstruction);
  }
}

Parser::~Parser() = default;

void Parser::Run(std::string_view piece, bool last) {
  XML_Parser p = impl_->parser.get();
  // expat takes lengths as int: feed large pieces in parts.
  constexpr size_t kChunk = size_t{1} << 26;
  size_t pos = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    size_t n = std::min(kChunk, piece.size() - pos);
    bool final = last && pos + n == piece.size();
    status = XML_Parse(p, piece.data() + pos, static_cast<int>(n), final);
    pos += n;
  } while (status == XML_STATUS_OK && pos < piece.size());
  fed_ += pos;

  if (impl_->st.error) std::rethrow_exception(impl_->st.error);
  if (status != XML_STATUS_OK) {
    throw Error(kErrSyntax, fmt::format("line {}, column {}: {}", XML_GetCurrentLineNumber(p),
                                        XML_GetCurrentColumnNumber(p) + 1,
                                        XML_ErrorString(XML_GetErrorCode(p))));
  }
  // Between calls expat's byte index stands at the start of the token it could not finish
  // (at the end of what was fed when there is none); it is scanned again with every piece.
  if (impl_->st.max_markup != kNoMarkupBound && !last) {
    XML_Index at = XML_GetCurrentByteIndex(p);
    if (at >= 0) mark_ = std::max(mark_, static_cast<uint64_t>(at));
    if (fed_ - mark_ > impl_->st.max_markup) throw TooLong(p, impl_->st.max_markup);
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
