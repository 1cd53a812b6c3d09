/*
 * Keeps inspection documents, each a row with numbered test items, in two states: a draft that can
 * be edited or deleted, and an effective one that cannot. Create and update first run
 * prepareSelections, which checks the lists and items against fixed options and encodes the lists
 * as text, then write document and items in one transaction. These checks let blanks through, so a
 * half-filled draft can be saved; EffectInspectionDoc demands the required fields through
 * assertInspectionDocCompletable. A snapshot address can be saved only while the document is
 * effective and is dropped when it returns to draft.
 */
#include "internal/usecase/inspectiondoccrud/inspectiondoccrud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "internal/constants/inspection.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::inspectiondoccrud {

using model::InspectionDoc;
using model::InspectionDocItem;
using ucbase::ValidationError;

namespace {

constexpr size_t kCustomStandardLimit = 2;
// The one test item that may go without a test standard when a document takes effect.
constexpr std::string_view kLeakSearchItem = "气瓶解剖查找漏点";

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

bool Contains(const std::vector<std::string_view>& options, std::string_view v) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

// The product material of the organisation (none or 0: the rows without one).
std::optional<model::Material> findProduct(const Ctx& ctx, sql::Executor& ex, uint64_t product_id,
                                           std::optional<uint64_t> org_id) {
  auto q = orm::From<model::Material>(ctx, ex).Where("id = ?", product_id);
  if (org_id && *org_id != 0) {
    q.Where("org_id = ?", *org_id);
  } else {
    // SQL equality never matches NULL, so rows without an organisation need their own condition.
    q.Where("org_id IS NULL");
  }
  return q.FirstOptional();
}

std::string resolveProductCode(const Ctx& ctx, sql::Executor& ex,
                               std::optional<uint64_t> product_id, std::optional<uint64_t> org_id) {
  // No product is allowed at this stage and gives an empty code, while an id that does not resolve
  // is an error. The requirement to have a product comes only when the document takes effect.
  if (!product_id || *product_id == 0) return "";
  std::optional<model::Material> m = findProduct(ctx, ex, *product_id, org_id);
  if (!m) throw ValidationError("所选产品不存在或不属于当前公司，请重新选择");
  return m->code;
}

std::vector<InspectionDocItem> buildItems(uint64_t doc_id, const std::vector<ItemInput>& in) {
  std::vector<InspectionDocItem> out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    InspectionDocItem it;
    it.doc_id = doc_id;
    // Numbering follows the input position from 1, and blank rows are kept, so the row numbers in
    // error messages agree with seq.
    it.seq = static_cast<int64_t>(i + 1);
    // The same conversion as in validateItems, so the name stored is the name that was checked.
    it.test_item = constants::CanonicalInspectionTestItemName(in[i].test_item);
    it.test_standard = Trimmed(in[i].test_standard);
    it.conclusion = Trimmed(in[i].conclusion);
    out.push_back(std::move(it));
  }
  return out;
}

void insertItems(const Ctx& ctx, sql::Executor& ex, std::vector<InspectionDocItem>& items) {
  if (!items.empty()) orm::CreateBatch(ctx, ex, items);
}

std::vector<InspectionDocItem> loadItems(const Ctx& ctx, sql::Executor& ex, uint64_t doc_id) {
  return orm::From<InspectionDocItem>(ctx, ex)
      .Where("doc_id = ?", doc_id)
      .Order("seq asc, id asc")
      .Find();
}

// Shared by create and update. It leaves organisation, project, code, status, template and creator
// alone, so an update cannot change them through the input.
void applyInput(InspectionDoc& doc, const DocInput& in, const Selections& sel,
                std::string product_code) {
  doc.doc_date = Trimmed(in.doc_date);
  doc.product_material_id = in.product_material_id;
  doc.product_code = std::move(product_code);
  doc.product_model = Trimmed(in.product_model);
  doc.sample_qty = in.sample_qty;
  doc.batch_no = Trimmed(in.batch_no);
  doc.materials = sel.materials;
  doc.exec_standards = sel.exec_standards;
  doc.exec_standards_extra = sel.exec_standards_extra;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Checks

std::vector<std::string> normalizeSelections(const std::vector<std::string>& values,
                                             const std::vector<std::string_view>& options,
                                             std::string_view label) {
  std::set<std::string_view> chosen;
  for (const std::string& v : values) {
    std::string_view t = utils::TrimSpace(v);
    if (t.empty()) continue;
    auto it = std::find(options.begin(), options.end(), t);
    if (it == options.end()) {
      throw ValidationError(fmt::format("{}[{}]不在可选范围内", label, t));
    }
    // Inserts the option's own view, not the one into the input. Repeated values collapse in the
    // set, and the loop below returns them in option order whatever order they were sent in.
    chosen.insert(*it);
  }
  std::vector<std::string> out;
  for (std::string_view o : options) {
    if (chosen.count(o)) out.emplace_back(o);
  }
  return out;
}

std::vector<std::string> normalizeCustoms(const std::vector<std::string>& values) {
  // The limit applies to the raw count, before blanks are dropped: three entries are refused even
  // if one is blank.
  if (values.size() > kCustomStandardLimit) {
    throw ValidationError(fmt::format("产品执行标准的自由填写项最多 {} 个", kCustomStandardLimit));
  }
  std::vector<std::string> out;
  // Only blanks at the end are removed below. One in front of a filled entry keeps its place, so
  // "" and "X" stay two entries while "X" and "" become one.
  for (const std::string& v : values) out.push_back(Trimmed(v));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Blank items and conclusions pass here, so that drafts can be saved unfinished; a value that is
// present must be one of the options.
void validateItems(const std::vector<ItemInput>& items) {
  const std::vector<std::string_view>& test_items = constants::TestItems();
  const std::vector<std::string_view>& conclusions = constants::InspectionConclusions();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string item = constants::CanonicalInspectionTestItemName(items[i].test_item);
    if (!item.empty() && !Contains(test_items, item)) {
      throw ValidationError(fmt::format("第 {} 行试验项目[{}]不在可选范围内", i + 1, item));
    }
    std::string_view conclusion = utils::TrimSpace(items[i].conclusion);
    if (!conclusion.empty() && !Contains(conclusions, conclusion)) {
      throw ValidationError(fmt::format("第 {} 行试验结论[{}]不在可选范围内", i + 1, conclusion));
    }
  }
}

std::string encodeStrings(const std::vector<std::string>& values) {
  // An empty list is stored as empty text, not as "[]". decodeStrings reads both back as an empty
  // list.
  if (values.empty()) return "";
  json::Writer w;
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
  return w.Take();
}

std::vector<std::string> decodeStrings(std::string_view text) {
  std::vector<std::string> out;
  if (utils::TrimSpace(text).empty()) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // Bad stored text raises a plain Error, not a ValidationError, since this reads the encoded
  // column and not what the user typed.
  if (ec) throw Error(fmt::format("decode string list: {}", ec.message()));
  if (!v.is_array()) throw Error("decode string list: not an array");
  for (const boost::json::value& e : v.as_array()) {
    if (!e.is_string()) throw Error("decode string list: not a string");
    out.emplace_back(e.as_string());
  }
  return out;
}

// Runs the checks before any encoding and needs no database, so create and update call it before
// opening a transaction. The first failing check decides the message.
Selections prepareSelections(const DocInput& in) {
  Selections sel;
  std::vector<std::string> materials =
      normalizeSelections(in.materials, constants::InspectionMaterials(), "材质");
  std::vector<std::string> standards =
      normalizeSelections(in.exec_standards, constants::ExecStandardOptions(), "产品执行标准");
  std::vector<std::string> customs = normalizeCustoms(in.exec_standards_extra);
  validateItems(in.items);
  sel.materials = encodeStrings(materials);
  sel.exec_standards = encodeStrings(standards);
  sel.exec_standards_extra = encodeStrings(customs);
  return sel;
}

// Checks the stored document, not fresh input, and throws at the first gap. The product is looked
// up again because it may have been removed since the draft was saved.
void assertInspectionDocCompletable(const Ctx& ctx, sql::Executor& ex, const InspectionDoc& doc,
                                    const std::vector<InspectionDocItem>& items) {
  if (doc.code.empty()) throw ValidationError("检测单编号缺失，无法生效");
  if (!doc.product_material_id || *doc.product_material_id == 0) {
    throw ValidationError("请先选择产品（取自本项目研发预估）");
  }
  if (!findProduct(ctx, ex, *doc.product_material_id, doc.org_id)) {
    throw ValidationError("所选产品已不存在或不属于当前公司，请重新选择");
  }
  if (utils::TrimSpace(doc.product_model).empty()) throw ValidationError("产品型号不能为空");
  if (doc.sample_qty <= 0) throw ValidationError("抽样数量必须大于 0");
  if (decodeStrings(doc.materials).empty()) throw ValidationError("请至少选择一项材质");
  if (decodeStrings(doc.exec_standards).empty()) {
    throw ValidationError("请至少选择一项产品执行标准");
  }
  if (items.empty()) throw ValidationError("请至少填写一行试验明细");
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string item = constants::CanonicalInspectionTestItemName(items[i].test_item);
    if (item.empty()) throw ValidationError(fmt::format("第 {} 行试验项目未填写", i + 1));
    // The exemption compares the canonical name, so another accepted spelling of the leak search
    // item is covered as well.
    if (utils::TrimSpace(items[i].test_standard).empty() && item != kLeakSearchItem) {
      throw ValidationError(fmt::format("第 {} 行试验标准未填写", i + 1));
    }
    if (utils::TrimSpace(items[i].conclusion).empty()) {
      throw ValidationError(fmt::format("第 {} 行试验结论未填写", i + 1));
    }
  }
}

void WriteJSON(json::Writer& w, const InspectionDocDetail& d) {
  auto list = [&w](std::string_view key, const std::vector<std::string>& values) {
    w.Key(key).BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  };
  w.BeginObject();
  // The document's members go into the object that is already open, so the items and decoded lists
  // sit beside them instead of under a nested key.
  orm::WriteMembers(w, InspectionDoc::Schema(), &d.doc);
  w.Key("items").BeginArray();
  for (const InspectionDocItem& it : d.items) orm::WriteJson(w, it);
  w.EndArray();
  list("materials", d.materials);
  list("exec_standards", d.exec_standards);
  list("exec_standards_extra", d.exec_standards_extra);
  w.EndObject();
}

// ---------------------------------------------------------------------------------------
// Operations

std::vector<InspectionDoc> InspectionDocCrud::FindInspectionDocs(const Ctx& ctx,
                                                                 uint64_t project_id) {
  // The id settles the order of documents created at the same moment.
  return orm::From<InspectionDoc>(ctx, db_)
      .Where("project_id = ?", project_id)
      .Order("created_at desc, id desc")
      .Find();
}

InspectionDocDetail InspectionDocCrud::FindInspectionDoc(const Ctx& ctx, uint64_t id) {
  InspectionDocDetail d;
  d.doc = orm::From<InspectionDoc>(ctx, db_).Where("id = ?", id).First();
  d.items = loadItems(ctx, db_, id);
  for (InspectionDocItem& it : d.items) {
    // Changes only the returned copy; the stored rows keep the name they were saved with.
    it.test_item = constants::CanonicalInspectionTestItemName(it.test_item);
  }
  d.materials = decodeStrings(d.doc.materials);
  d.exec_standards = decodeStrings(d.doc.exec_standards);
  d.exec_standards_extra = decodeStrings(d.doc.exec_standards_extra);
  return d;
}

InspectionDoc InspectionDocCrud::CreateInspectionDoc(const Ctx& ctx, const DocInput& in) {
  const Selections sel = prepareSelections(in);
  // The code is drawn inside the repeated function, so each attempt starts a new transaction and
  // asks for a new code. The selections do not depend on the attempt and are prepared once
  // outside.
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      InspectionDoc doc;
      // A missing organisation is stored as 0, which findProduct treats the same as none.
      doc.org_id = in.org_id.value_or(0);
      doc.project_id = in.project_id;
      doc.code = coderulecrud::NextCode<InspectionDoc>(ctx, tx, in.org_id, kBizType);
      doc.status = std::string(kStatusDraft);
      doc.template_key = in.template_key;
      applyInput(doc, in, sel, resolveProductCode(ctx, tx, in.product_material_id, in.org_id));
      doc.creator_user_id = in.creator_user_id;
      if (in.creator_user_id && *in.creator_user_id != 0) {
        // A creator who cannot be read leaves the name empty rather than failing the save.
        try {
          std::vector<std::string> names = orm::From<model::User>(ctx, tx)
                                               .Where("id = ?", *in.creator_user_id)
                                               .Pluck<std::string>("name");
          if (!names.empty()) doc.creator = names.front();
        } catch (const std::exception&) {
        }
      }
      doc.snapshot_url.clear();
      // The document has to be created before its items, because buildItems copies the id it
      // receives here into every row.
      orm::Create(ctx, tx, doc);
      std::vector<InspectionDocItem> items = buildItems(doc.id, in.items);
      insertItems(ctx, tx, items);
      return doc;
    });
  });
}

InspectionDoc InspectionDocCrud::UpdateInspectionDoc(const Ctx& ctx, uint64_t id,
                                                     const DocInput& in) {
  const Selections sel = prepareSelections(in);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The row lock lasts until the transaction ends, so the document cannot become effective
    // between the status check and the save.
    InspectionDoc doc = orm::From<InspectionDoc>(ctx, tx).Where("id = ?", id).ForUpdate().First();
    if (doc.status == kStatusEffective) throw Error(ErrInspectionDocReadOnly);
    // Uses the organisation stored on the document, not the one in the input, so an edit cannot
    // bring in another organisation's product.
    std::string code = resolveProductCode(ctx, tx, in.product_material_id, doc.org_id);
    // Items are replaced as a whole, not matched one by one, and are numbered from 1 again. An
    // empty input list leaves the document without items. If a later step throws, the transaction
    // brings the old rows back.
    orm::From<InspectionDocItem>(ctx, tx).Where("doc_id = ?", id).Delete();
    std::vector<InspectionDocItem> items = buildItems(id, in.items);
    insertItems(ctx, tx, items);
    applyInput(doc, in, sel, std::move(code));
    orm::Save(ctx, tx, doc);
    return doc;
  });
}

void InspectionDocCrud::DeleteInspectionDoc(const Ctx& ctx, uint64_t id) {
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    InspectionDoc doc = orm::From<InspectionDoc>(ctx, tx).Where("id = ?", id).ForUpdate().First();
    // An effective document has to go through UneffectInspectionDoc before it can be deleted.
    if (doc.status == kStatusEffective) throw Error(ErrInspectionDocReadOnly);
    orm::From<InspectionDocItem>(ctx, tx).Where("doc_id = ?", id).Delete();
    orm::From<InspectionDoc>(ctx, tx).Where("id = ?", id).Delete();
  });
}

InspectionDoc InspectionDocCrud::EffectInspectionDoc(const Ctx& ctx, uint64_t id) {
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    InspectionDoc doc = orm::From<InspectionDoc>(ctx, tx).Where("id = ?", id).ForUpdate().First();
    if (doc.status == kStatusEffective) throw Error(ErrInspectionDocEffective);
    // The items are read after the document row is locked. UpdateInspectionDoc takes the same lock
    // before replacing items, so it cannot swap them between this check and the status change.
    assertInspectionDocCompletable(ctx, tx, doc, loadItems(ctx, tx, id));
    doc.status = std::string(kStatusEffective);
    orm::Save(ctx, tx, doc);
    return doc;
  });
}

InspectionDoc InspectionDocCrud::UneffectInspectionDoc(const Ctx& ctx, uint64_t id) {
  return ucbase::MutateByID<InspectionDoc>(ctx, db_, id, [](InspectionDoc& doc) {
    if (doc.status != kStatusEffective) throw Error(ErrInspectionDocDraft);
    doc.status = std::string(kStatusDraft);
    // A draft can be edited again, so a snapshot of the earlier content must not stay attached.
    // After the next switch to effective it has to be saved anew.
    doc.snapshot_url.clear();
  });
}

InspectionDoc InspectionDocCrud::SaveInspectionDocSnapshot(const Ctx& ctx, uint64_t id,
                                                           const SnapshotInput& in) {
  return ucbase::MutateByID<InspectionDoc>(ctx, db_, id, [&](InspectionDoc& doc) {
    if (doc.status != kStatusEffective) throw Error(ErrInspectionDocNotEffective);
    // A blank address is accepted and clears the stored one.
    doc.snapshot_url = Trimmed(in.snapshot_url);
  });
}

std::optional<uint64_t> InspectionDocCrud::CreatorUserID(const Ctx& ctx, uint64_t id) {
  return ucbase::CreatorUserID(ctx, db_, "inspection_docs", id);
}

}  // namespace tamrel::inspectiondoccrud
