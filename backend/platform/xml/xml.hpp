#pragma once
// Streaming XML reading over expat, with namespaces resolved: every element and
// attribute arrives as (namespace URI, local name), so a document may bind any prefix.
// Character data is delivered in pieces (a handler accumulates what it needs); it is
// UTF-8 whatever the document's declared encoding.
//
// expat loads no external entities and limits entity amplification, and the element
// depth is bounded (expat keeps every open element), so documents from outside are safe
// to parse; their size is the caller's to bound.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::xml {

// The document is not well-formed XML (or uses an undeclared prefix). The text names
// the line and column: "line 3, column 7: mismatched tag".
inline const ErrorKind kErrSyntax{"xml syntax error"};
// Elements are nested deeper than the parse allows. The text names the place and the
// bound: "line 1, column 901: elements nested deeper than 64".
inline const ErrorKind kErrTooDeep{"xml elements nested too deep"};

// One token of markup (a tag with its attributes, a comment, a processing instruction, a
// reference, a declaration) is longer than the parse allows. The text names where it begins and the
// bound: "line 1, column 4: markup longer than 1048576 bytes".
inline const ErrorKind kErrTooLong{"xml markup too long"};

// Entities declared in the document's DOCTYPE expand to far more text than the document
// holds (expat's guard against "billion laughs"). The text names the place and expat's
// words: "line 3, column 5: limit on input amplification factor (from DTD and entities)
// breached". Documents whose entities expand moderately parse as any other.
inline const ErrorKind kErrAmplification{"xml entity expansion too large"};

// The default bound on open elements: well above what office documents need.
inline constexpr size_t kDefaultMaxDepth = 64;
// No bound on the length of one piece of markup.
inline constexpr size_t kNoMarkupBound = 0;

struct Name {
  std::string_view space;  // the namespace URI; empty when none
  std::string_view local;
};

struct Attribute {
  Name name;
  std::string_view value;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void StartElement(const Name& name, std::span<const Attribute> attributes) {}
  virtual void EndElement(const Name& name) {}
  virtual void CharacterData(std::string_view text) {}
};

// Parses the whole document, calling `handler` as elements and text are met. A handler
// may throw to stop the parse; its exception reaches the caller unchanged. Malformed
// input throws Error(kErrSyntax), entities expanding past expat's bound throw
// Error(kErrAmplification); an element opened inside `max_depth` open elements
// throws Error(kErrTooDeep) before the handler sees it. With `max_markup` set, markup
// longer than that many bytes throws Error(kErrTooLong) (see Parser).
void Parse(std::string_view document, Handler& handler, size_t max_depth = kDefaultMaxDepth,
           size_t max_markup = kNoMarkupBound);

// The same parse fed piece by piece, for documents that arrive as they unpack: only
// expat's buffer for the piece and its unfinished token is held, never the document.
// Feed throws what Parse throws, as soon as the fault is met; after a throw the parser
// is spent. Finish ends the document (an unclosed element is a syntax error).
//
// expat scans a token that a piece leaves unfinished again from its start with every
// further piece, so one long token fed in small pieces costs the square of its length.
// With `max_markup` set, the parser feeds expat no further than where the token it has
// not finished would reach that many bytes: a token longer than the bound (a tag with
// its attributes, a comment, a processing instruction, a reference, a declaration) then
// throws Error(kErrTooLong) at once, whatever the sizes of the pieces, and no token is
// scanned more than about max_markup / (piece size) times, so the parse stays linear in
// its input. Character data is never one token: a long text is no markup.
class Parser {
 public:
  explicit Parser(Handler& handler, size_t max_depth = kDefaultMaxDepth,
                  size_t max_markup = kNoMarkupBound);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser();

  void Feed(std::string_view piece);
  void Finish();
  // Bytes fed so far.
  uint64_t fed() const { return fed_; }

 private:
  struct Impl;
  void Run(std::string_view piece, bool last);
  std::unique_ptr<Impl> impl_;
  uint64_t fed_ = 0;
  uint64_t mark_ = 0;  // the byte index where the unfinished token, if any, begins
};

}  // namespace tamrel::xml
