#include "platform/xml/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrel::xml {
namespace {

// Records the events as one line each.
struct Recorder : Handler {
  std::vector<std::string> events;
  std::string text;

  static std::string Q(const Name& n) {
    return n.space.empty() ? std::string(n.local) : "{" + std::string(n.space) + "}" + std::string(n.local);
  }
  void Flush() {
    if (!text.empty()) events.push_back("text " + text);
    text.clear();
  }
  void StartElement(const Name& name, std::span<const Attribute> attrs) override {
    Flush();
    std::string e = "start " + Q(name);
    for (const auto& a : attrs) e += " " + Q(a.name) + "=" + std::string(a.value);
    events.push_back(e);
  }
  void EndElement(const Name& name) override {
    Flush();
    events.push_back("end " + Q(name));
  }
  void CharacterData(std::string_view t) override { text += t; }
};

TEST(XmlParse, NamespacesAttributesAndText) {
  Recorder r;
  Parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<w:doc xmlns:w="urn:main" xmlns:r="urn:rel" plain="1" r:id="rId7"><w:t>a &amp; b<![CDATA[<c>]]>&#x660E;</w:t><x xmlns="urn:default"/></w:doc>)",
        r);
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "start {urn:main}doc plain=1 {urn:rel}id=rId7",
                          "start {urn:main}t",
                          "text a & b<c>明",
                          "end {urn:main}t",
                          "start {urn:default}x",
                          "end {urn:default}x",
                          "end {urn:main}doc",
                      }));
}

// Fed in pieces of any size, even splitting a character or a tag, the events are those of
// the whole document; a fault is reported by the piece that holds it, not at the end.
TEST(XmlParser, PiecesGiveTheEventsOfTheWholeDocument) {
  const std::string doc = "<w:doc xmlns:w=\"urn:main\" a=\"1\"><w:t>明细 &amp; 文本</w:t><x/></w:doc>";
  Recorder whole;
  Parse(doc, whole);
  for (size_t size : {size_t{1}, size_t{2}, size_t{7}, doc.size()}) {
    SCOPED_TRACE(size);
    // A bound on markup cuts the pieces further; the events stay the same.
    for (size_t bound : {kNoMarkupBound, size_t{40}}) {
      Recorder r;
      Parser p(r, kDefaultMaxDepth, bound);
      for (size_t i = 0; i < doc.size(); i += size) p.Feed(std::string_view(doc).substr(i, size));
      p.Finish();
      r.Flush();
      whole.Flush();
      EXPECT_EQ(r.events, whole.events) << bound;
      EXPECT_EQ(p.fed(), doc.size());
    }
  }

  Recorder r;
  Parser p(r);
  p.Feed("<a><b>");
  try {
    p.Feed("</a>");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrSyntax));
    EXPECT_STREQ(e.what(), "line 1, column 9: mismatched tag");
  }
  // An unclosed document is only known to be one at its end.
  Recorder open;
  Parser q(open);
  q.Feed("<a><b></b>");
  EXPECT_THROW(q.Finish(), Error);
}

TEST(XmlParse, OtherEncodingsArriveAsUtf8) {
  Recorder r;
  Parse(std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9</a>"), r);
  EXPECT_EQ(r.events[1], "text café");
}

TEST(XmlParse, MalformedInputNamesThePlace) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"", "line 1, column 1: no element found"},
      {"<a>\n  <b></a>", "line 2, column 8: mismatched tag"},
      {"<p:a/>", "line 1, column 1: unbound prefix"},
      {"<a/><b/>", "line 1, column 5: junk after document element"},
  };
  for (const auto& c : cases) {
    Recorder r;
    try {
      Parse(c.doc, r);
      ADD_FAILURE() << c.doc;
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrSyntax));
      EXPECT_EQ(e.message(), c.message) << c.doc;
    }
  }
}

TEST(XmlParse, HandlerExceptionStopsTheParse) {
  struct Stopper : Handler {
    int starts = 0;
    void StartElement(const Name&, std::span<const Attribute>) override {
      if (++starts == 2) throw Error("enough");
    }
  } h;
  try {
    Parse("<a><b/><c/><d/></a>", h);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "enough");
    EXPECT_FALSE(errors::Is(e, kErrSyntax));
  }
  EXPECT_EQ(h.starts, 2);
}

TEST(XmlParse, HostileEntitiesAreHarmless) {
  // External entities are never loaded.
  Recorder r;
  Parse("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>[&x;]</a>", r);
  EXPECT_EQ(r.events[1], "text []");

  // Exponential entity expansion is refused rather than expanded.
  std::string laughs = "<!DOCTYPE a [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><a>&l9;</a>";
  Recorder big;
  try {
    Parse(laughs, big);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrAmplification)) << e.what();
    EXPECT_FALSE(errors::Is(e, kErrSyntax));
  }
}

std::string Nested(size_t depth, std::string_view name = "r") {
  std::string doc;
  for (size_t i = 0; i < depth; ++i) doc += "<" + std::string(name) + ">";
  for (size_t i = 0; i < depth; ++i) doc += "</" + std::string(name) + ">";
  return doc;
}

TEST(XmlParse, ElementDepthIsBounded) {
  struct Counter : Handler {
    size_t starts = 0;
    void StartElement(const Name&, std::span<const Attribute>) override { ++starts; }
  };
  {
    Counter h;
    Parse(Nested(kDefaultMaxDepth), h);
    EXPECT_EQ(h.starts, kDefaultMaxDepth);
  }
  // One level more, and a nesting of millions (expat would keep every open element): the
  // parse stops at the first element beyond the bound, before the handler sees it.
  for (size_t depth : {kDefaultMaxDepth + 1, size_t{2000000}}) {
    Counter h;
    try {
      Parse(Nested(depth), h);
      ADD_FAILURE() << depth;
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrTooDeep));
      EXPECT_FALSE(errors::Is(e, kErrSyntax));
      EXPECT_EQ(e.message(), "line 1, column 193: elements nested deeper than 64");
    }
    EXPECT_EQ(h.starts, kDefaultMaxDepth);
  }
  // Siblings do not add up, and the bound is the caller's to choose.
  Counter flat;
  Parse("<a>" + Nested(kDefaultMaxDepth - 1) + Nested(kDefaultMaxDepth - 1) + "</a>", flat);
  EXPECT_EQ(flat.starts, 2 * kDefaultMaxDepth - 1);
  Counter shallow;
  EXPECT_THROW(Parse(Nested(3), shallow, 2), Error);
}


// With a bound on markup, one token longer than the bound is refused, whether it comes
// whole or in pieces, as soon as the bound is passed: before expat has scanned it again
// with every further piece. Text, however long, is no token.
TEST(XmlParser, MarkupLongerThanTheBoundIsRefusedAtOnce) {
  constexpr size_t kBound = 4096;
  constexpr size_t kPiece = 256;
  auto filler = [](size_t n, char c) { return std::string(n, c); };
  struct Case {
    const char* name;
    std::string head;       // before the long part
    char fill;
    std::string tail;       // after it
    size_t overhead;        // bytes of the token besides the long part
    std::string column;     // where the refused token begins
  };
  const Case cases[] = {
      {"attribute", "<a><b x=\"", 'y', "\"/></a>", 9, "4"},
      {"tag name", "<a><b", 'b', "/></a>", 4, "4"},
      {"comment", "<a><!--", 'c', "--></a>", 7, "4"},
      {"instruction", "<a><?pi ", 'p', "?></a>", 7, "4"},
      {"instruction before the root", "<?pi ", 'p', "?><a/>", 7, "1"},
      // expat reads one byte past a literal before it ends it.
      {"entity value", "<!DOCTYPE a [<!ENTITY e \"", 'v', "\">]><a/>", 3, "25"},
      {"character reference", "<a>&#x", '0', "41;</a>", 6, "4"},
  };
  for (const Case& c : cases) {
    for (size_t extra : {size_t{0}, size_t{1}}) {
      const size_t body = kBound - c.overhead + extra;
      const std::string doc = c.head + filler(body, c.fill) + c.tail;
      SCOPED_TRACE(std::string(c.name) + (extra != 0 ? " past the bound" : " at the bound"));
      // Whole, then in pieces.
      for (size_t piece : {doc.size(), kPiece, size_t{1}}) {
        Recorder r;
        Parser p(r, kDefaultMaxDepth, kBound);
        try {
          for (size_t i = 0; i < doc.size(); i += piece) p.Feed(std::string_view(doc).substr(i, piece));
          p.Finish();
          EXPECT_EQ(extra, 0u) << piece;
        } catch (const Error& e) {
          EXPECT_NE(extra, 0u) << piece << ": " << e.what();
          EXPECT_TRUE(errors::Is(e, kErrTooLong));
          EXPECT_FALSE(errors::Is(e, kErrSyntax));
          EXPECT_EQ(e.message(), "line 1, column " + c.column + ": markup longer than 4096 bytes");
          // Refused where the bound is reached, not at the token's end.
          EXPECT_LE(p.fed(), c.head.size() + kBound) << piece;
        }
      }
    }
  }
  // Text, white space before the root and CDATA of a thousand times the bound, and many
  // small tokens, pass.
  const std::string big = filler(kBound * 1000, 't');
  for (const std::string& doc :
       {"<a>" + big + "</a>", filler(kBound * 1000, ' ') + "<a/>", "<a><![CDATA[" + big + "]]></a>",
        [&] {
          std::string d = "<a>";
          for (int i = 0; i < 100000; ++i) d += "<b x=\"1\"/><!--c-->";
          return d + "</a>";
        }()}) {
    Recorder r;
    Parser p(r, kDefaultMaxDepth, kBound);
    for (size_t i = 0; i < doc.size(); i += 65536) p.Feed(std::string_view(doc).substr(i, 65536));
    EXPECT_NO_THROW(p.Finish());
  }
  // Without a bound nothing is refused.
  Recorder r;
  EXPECT_NO_THROW(Parse("<a x=\"" + filler(kBound * 4, 'x') + "\"/>", r));
}

}  // namespace
}  // namespace tamrel::xml
