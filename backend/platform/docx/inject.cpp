/*
 * Carries out a plan of tables on a .docx held in memory. Apply reads the main part, has
 * body::Scan locate its blocks, and lets BuildEdits turn the sections into byte-range edits
 * without touching the text. The edits are then made from the back of the text to the front, and
 * RewriteZip opens the archive a second time to copy it with the new main part. Plans without
 * effect leave by an early return with the input bytes.
 */
#include "platform/docx/inject.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/base/error.hpp"
#include "platform/docx/body.hpp"
#include "platform/zip/zip.hpp"

namespace tamrel::docx {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
// Office parts are far smaller; the bound only stops an archive that unpacks to nothing
// a document could hold.
constexpr uint64_t kMaxEntrySize = uint64_t{256} << 20;

// Replaces the half-open range [start, end) of the main part. Equal offsets make it an insertion,
// and an empty text makes it a removal.
struct Edit {
  size_t start = 0;
  size_t end = 0;
  std::string text;
};

// A heading of white space alone is blank, whatever kind of white space it is.
bool Usable(const Section& s) {
  return s.Table.has_value() && !s.Table->Rows.empty() &&
         !body::NormalizeHeading(s.Heading).empty();
}

constexpr std::string_view kOpenFailed = "打开 docx 失败";

zip::Archive OpenArchive(std::string_view bytes) {
  // Tested before opening, so that a password-protected file is reported as such and not as a
  // broken archive.
  if (zip::IsEncryptedOfficeFile(bytes)) throw Error::Wrap(kOpenFailed, Error(std::string(zip::kEncryptedOfficeFileText)));
  try {
    return zip::Archive::Open(bytes);
  } catch (const Error& e) {
    throw Error::Wrap(kOpenFailed, e);
  }
}

// An entry's content, its faults in the words of the other refusals.
std::string ReadEntryAt(const zip::Archive& a, uint64_t index, std::string_view name) {
  try {
    return a.Read(index, kMaxEntrySize);
  } catch (const Error& e) {
    // A single encrypted entry gets the same message as an encrypted package, since the user's
    // remedy is the same.
    if (errors::Is(e, zip::kErrEncrypted)) throw Error::Wrap(kOpenFailed, Error(std::string(zip::kEncryptedOfficeFileText)));
    if (errors::Is(e, zip::kErrEntryTooLarge)) {
      throw Error(fmt::format("docx 文件解压后过大: 条目[{}]超过 {} MiB", zip::ShownName(name), kMaxEntrySize >> 20));
    }
    throw;
  }
}

std::string ReadEntry(std::string_view bytes, std::string_view name) {
  zip::Archive a = OpenArchive(bytes);
  auto index = a.Find(name);
  if (!index) throw Error(fmt::format("docx 缺少 {}", name));
  return ReadEntryAt(a, *index, name);
}

// Entries of a table of contents are hyperlinks that repeat the heading's text. Counting them
// would match the entry instead of the real heading, or end a region too early.
bool IsHeadingCandidate(const body::Block& b) {
  return b.tag == "p" && b.raw.find("<w:hyperlink") == std::string_view::npos;
}

std::vector<Edit> BuildEdits(const body::Body& doc, const Plan& plan) {
  std::vector<Edit> edits;
  // Without this, two sections with the same heading would edit the same byte range twice, and the
  // second edit would cut into text the first had put there.
  std::set<size_t> used;  // table blocks already taken or removed
  const auto& blocks = doc.blocks;
  std::vector<std::string> texts(blocks.size());
  std::vector<bool> candidate(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    candidate[i] = IsHeadingCandidate(blocks[i]);
    if (candidate[i]) texts[i] = body::NormalizeHeading(body::Text(blocks[i].raw));
  }
  for (const Section& s : plan.Sections) {
    // A table without rows would be a w:tbl without w:tr, which Word refuses to open.
    if (!Usable(s)) continue;
    // Usable has ruled out an empty result here, which as a prefix would match every candidate.
    std::string heading = body::NormalizeHeading(s.Heading);
    size_t h = 0;
    while (h < blocks.size() && !(candidate[h] && texts[h].starts_with(heading))) ++h;
    if (h == blocks.size()) continue;
    // The region runs from h + 1 up to stop, the next numbered heading or the end of the blocks.
    // Unnumbered paragraphs, such as "1. 说明", stay inside it.
    size_t stop = h + 1;
    while (stop < blocks.size() && !(candidate[stop] && body::IsNumbered(texts[stop]))) ++stop;
    std::vector<size_t> tables;
    for (size_t k = h + 1; k < stop; ++k) {
      if (blocks[k].tag == "tbl" && !used.contains(k)) tables.push_back(k);
    }
    std::string xml = s.Table->XML();
    if (!tables.empty()) {
      edits.push_back({blocks[tables[0]].start, blocks[tables[0]].end, std::move(xml)});
      for (size_t k = 1; k < tables.size(); ++k)
        edits.push_back({blocks[tables[k]].start, blocks[tables[k]].end, ""});
      used.insert(tables.begin(), tables.end());
    } else if (stop < blocks.size()) {
      edits.push_back({blocks[stop].start, blocks[stop].start, std::move(xml)});
    } else if (!blocks.empty() && blocks.back().tag == "sectPr") {
      // The body's own sectPr has to remain its last child, so the table goes in front of it.
      edits.push_back({blocks.back().start, blocks.back().start, std::move(xml)});
    } else {
      edits.push_back({doc.end, doc.end, std::move(xml)});
    }
  }
  return edits;
}

zip::Method MethodOf(const zip::Archive::EntryInfo& info) {
  if (info.method == 0) return zip::Method::kStore;
  if (info.method == 8) return zip::Method::kDeflate;
  throw Error(fmt::format("docx 条目[{}]的压缩方式 {} 不受支持", zip::ShownName(info.name), info.method));
}

std::string RewriteZip(std::string_view bytes, std::string_view name, std::string content) {
  zip::Archive a = OpenArchive(bytes);
  zip::Writer w;
  uint64_t n = a.EntryCount();
  for (uint64_t i = 0; i < n; ++i) {
    zip::Archive::EntryInfo info = a.Stat(i);
    zip::WriteEntry e;
    // An unsupported method is refused even for entries that are merely copied, because the writer
    // is given the same method again.
    e.method = MethodOf(info);
    e.modified = info.modified;
    e.opsys = info.opsys;
    e.external_attributes = info.external_attributes;
    e.data = info.name == name ? std::move(content) : ReadEntryAt(a, i, info.name);
    // The name is moved last, as the comparison and the read above still use it.
    e.name = std::move(info.name);
    w.Add(std::move(e));
  }
  return w.Finish();
}

}  // namespace

bool Plan::Empty() const { return std::none_of(Sections.begin(), Sections.end(), Usable); }

std::string Apply(std::string_view docx, const Plan& plan) {
  if (plan.Empty()) return std::string(docx);
  std::string xml = ReadEntry(docx, kDocumentPart);
  body::Body doc = body::Scan(xml, kDocumentPart);
  std::vector<Edit> edits = BuildEdits(doc, plan);
  // Returning here keeps the archive byte for byte; a rewrite would compress the entries again.
  if (edits.empty()) return std::string(docx);
  // Going from the highest offset down keeps the remaining offsets valid: with edits at 10 and 50,
  // the one at 50 cannot shift the text at 10. The blocks' raw views must not be read once the
  // replacing starts.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.start > b.start; });
  for (const Edit& e : edits) xml.replace(e.start, e.end - e.start, e.text);
  return RewriteZip(docx, kDocumentPart, std::move(xml));
}

}  // namespace tamrel::docx
