// The receipt import: a workbook of material movements from the accounting system turned
// into effective receipts of the organisation's projects, in one transaction.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/model/catalog.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/material_catalogue.hpp"
#include "internal/usecase/ucbase/sheet_order.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud {

namespace {

using ucbase::ValidationError;

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// The whole text must be a number: 12.5 is read, while 12a, an empty text or one with a leading
// space gives nullopt.
std::optional<double> parseFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The header aliases, in order of preference.
struct Columns {
  // A column stays at -1 when the header has none of its names; cell then reads it as blank, so
  // optional columns need no further check.
  int voucher = -1, code = -1, date = -1, project = -1, order = -1, name = -1, material = -1,
      unit = -1, qty = -1, amount = -1, spec = -1, price = -1;
};

// Names must match exactly once trimmed. The order of the aliases decides, not the order of the
// columns: a sheet with both 日期 and 过账日期 is read from 日期, wherever it stands.
Columns pickColumns(const ucbase::XLSXRow& header) {
  std::map<std::string, int> index;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string h = trimmed(header[i]);
    if (!h.empty()) index[h] = static_cast<int>(i);  // a repeated header: the later column
  }
  auto pick = [&](std::initializer_list<const char*> aliases) {
    for (const char* a : aliases) {
      if (auto f = index.find(a); f != index.end()) return f->second;
    }
    return -1;
  };
  Columns c;
  c.voucher = pick({"凭证编号", "凭证号码", "凭证号"});
  c.code = pick({"单据号"});
  c.date = pick({"日期", "过账日期", "过帐日期", "记账日期", "记帐日期"});
  c.project = pick({"CO对象名称", "CO 对象名称", "项目名称"});
  c.order = pick({"订单号", "订单编号", "订单"});
  c.name = pick({"物料描述", "物料名称"});
  c.material = pick({"物料", "物料编码", "物料号"});
  c.unit = pick({"计量", "计量单位", "单位"});
  c.qty = pick({"总计数量", "数量", "全部数量"});
  c.amount = pick({"报表货币值", "报表货币值(本位币)", "报表货币值（本位币）", "货币值"});
  c.spec = pick({"规格"});
  c.price = pick({"单价"});
  return c;
}

// Voucher and document number can stand in for each other, and so can project name and order
// number, so each pair is missing only when both are. Code, unit, spec, price and amount are
// optional.
std::vector<std::string> missingReceiveImportHeaders(const Columns& c) {
  std::vector<std::string> out;
  if (c.date < 0) out.push_back("日期(过账日期)");
  if (c.name < 0) out.push_back("物料描述(物料名称)");
  if (c.qty < 0) out.push_back("总计数量(数量)");
  if (c.voucher < 0 && c.code < 0) out.push_back("凭证编号或单据号");
  if (c.project < 0 && c.order < 0) out.push_back("CO对象名称或订单号");
  return out;
}

// A row may be shorter than the header, so a column past its end reads as blank.
std::string cell(const ucbase::XLSXRow& row, int col) {
  if (col < 0 || static_cast<size_t>(col) >= row.size()) return "";
  return trimmed(row[static_cast<size_t>(col)]);
}

// Such rows are dropped without being counted as skipped. A zero number counts as blank here;
// AmountFromFile is left out because it describes the header and not the row.
bool isEmptyReceiveImportRow(const importReceiveMaterialDocRow& r) {
  return r.VoucherNo.empty() && r.DocCode.empty() && r.DocDate.empty() && r.ProjectName.empty() &&
         r.OrderNumber.empty() && r.MaterialCode.empty() && r.MaterialName.empty() &&
         r.Spec.empty() && r.Unit.empty() && r.Qty.IsZero() && r.Price.IsZero() &&
         r.Amount.IsZero();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The name is tried first, and when it matches the order number is not consulted. The order number
// serves a row with no name or with a name that matches no project.
model::Project resolveReceiveImportProject(const Ctx& ctx, ucbase::ProjectLookup& projects,
                                           const importReceiveMaterialDocRow& r) {
  const std::string name = trimmed(r.ProjectName), order = trimmed(r.OrderNumber);
  if (name.empty() && order.empty()) {
    throw ValidationError(fmt::format("第{}行CO对象名称和订单号都为空，不能导入", r.RowNo));
  }
  if (!name.empty()) {
    if (auto p = projects.ByName(ctx, name)) return *p;
    if (order.empty()) {
      throw ValidationError(
          fmt::format("第{}行CO对象名称[{}]未匹配到项目，请先在项目档案里维护该名称或补充订单号",
                      r.RowNo, name));
    }
  }
  // The order number is certainly filled here. The matcher's refusal does not carry the row, so it
  // is rethrown with the row number and, if there was one, the name that failed first.
  try {
    return ucbase::MatchProjectByOrderNumber(
        projects.ByOrderNumber(ctx, ucbase::NormalizeOrderNumber(order)), order);
  } catch (const ValidationError& e) {
    if (!name.empty()) {
      throw ValidationError(
          fmt::format("第{}行CO对象名称[{}]未匹配到项目，且{}", r.RowNo, name, e.msg()));
    }
    throw ValidationError(fmt::format("第{}行{}", r.RowNo, e.msg()));
  }
}

// Amount and unit price of a row: from the amount column when the file has one.
void resolveReceiveRowAmount(const importReceiveMaterialDocRow& r, Decimal* price,
                             Decimal* amount) {
  // AmountFromFile is set by the header, so a blank amount cell under an amount column gives an
  // amount and a price of zero, whatever the price column holds. Quantity 3 and amount 100 give a
  // price of 33.3333.
  if (r.AmountFromFile) {
    *amount = r.Amount;
    *price = r.Qty.IsZero() ? Decimal() : r.Amount.Div(r.Qty, 16).Round(4);
  } else if (!r.Price.IsZero()) {
    *amount = r.Qty * r.Price;
    *price = r.Price;
  } else {
    *amount = Decimal();
    *price = Decimal();
  }
}

struct CreatedMaterial {
  model::Material material;
  bool created = false;
};

// The material a row names, by its code or, without one, by its name; a new one is
// inserted (without a code in the file, numbered WL-<year>-NN) and joins the catalogue.
CreatedMaterial ensureMaterialForReceiveImport(const Ctx& ctx, sql::Tx& tx, uint64_t org_id,
                                               uint64_t user_id,
                                               ucbase::MaterialCatalogue& catalogue,
                                               ucbase::CodeSequence& wl_codes,
                                               const importReceiveMaterialDocRow& r) {
  const std::string code = trimmed(r.MaterialCode), name = trimmed(r.MaterialName);
  // A code, when given, is the only thing looked up: a row with an unknown code makes a new
  // material even if its name is already in the catalogue.
  if (model::Material* m = code.empty() ? catalogue.ByName(name) : catalogue.ByCode(code)) {
    return {*m, false};
  }
  model::Material m;
  m.org_id = org_id;
  if (user_id) m.creator_user_id = user_id;
  m.code = code.empty() ? wl_codes.Next(ctx, tx) : code;
  m.name = name.empty() ? m.code : name;
  m.category = "原材料";
  m.spec = trimmed(r.Spec);
  m.unit = trimmed(r.Unit);
  orm::Create(ctx, tx, m);
  // The sequence and the catalogue both learn of the insert before the next row is handled. Two
  // rows naming the same new material thus create it once, and the second takes it from the
  // catalogue.
  wl_codes.Inserted(m.code);
  catalogue.Add(m);
  return {m, true};
}

// A user with a blank name is shown by the account.
std::string findUserName(const Ctx& ctx, sql::Tx& tx, uint64_t user_id) {
  model::User u = orm::From<model::User>(ctx, tx).Where("id = ?", user_id).Take();
  std::string name = trimmed(u.name);
  return name.empty() ? trimmed(u.account) : name;
}

// Keeps the message short: 12 pairs show the first ten, followed by the total of 12.
std::string formatReceiveDuplicateList(const std::vector<std::string>& pairs) {
  if (pairs.size() <= 10) return join(pairs, "、");
  std::vector<std::string> head(pairs.begin(), pairs.begin() + 10);
  return join(head, "、") + fmt::format(" 等 {} 条", pairs.size());
}

// Identifies one receipt. The identity is the document number or, without one, the voucher number;
// the defaulted comparison makes the key usable in a map.
struct GroupKey {
  std::string identity;
  uint64_t project = 0;
  std::string date;
  auto operator<=>(const GroupKey&) const = default;
};

// One receipt to be created. The items and rows vectors grow together, so rows[i] is the sheet row
// of items[i], which the error handling relies on when it names a row.
struct Group {
  std::string voucher, code;
  uint64_t project = 0;
  std::string date;
  std::vector<ItemInput> items;
  std::vector<int> rows;  // the sheet row of each item
};

}  // namespace

// Brings the spellings of a date to one text, so that rows can be grouped and compared with stored
// receipts. An empty result means an empty cell, because text that no step can read comes back
// trimmed but otherwise unchanged.
std::string normalizeDate(std::string_view text) {
  const std::string s = trimmed(text);
  if (s.empty()) return s;
  // Up to five characters without a separator, such as 45292, are taken as a spreadsheet day
  // number before any date parsing is tried.
  if (s.find_first_of("-/.") == std::string::npos && s.size() <= 5) {
    if (auto v = parseFloat(s); v && *v > 0) return ucbase::SerialDate(*v);
  }
  if (auto d = ucbase::ParseSeparatedDate(s)) return *d;
  // Reached by numbers the first test passed over, such as 45,292 with its comma or 45292.5 with
  // its dot, unless they parsed as a separated date.
  std::string plain;
  for (char ch : s) {
    if (ch != ',') plain += ch;
  }
  if (auto v = parseFloat(plain)) return ucbase::SerialDate(*v);
  return s;
}

ReceiveWorkbook parseReceiveMaterialWorkbook(const std::string& bytes,
                                             ucbase::LengthRefusal* held) {
  std::vector<ucbase::XLSXRow> sheet;
  // Validation errors pass unchanged, and so does a busy server, which is not the file's fault.
  // Other reading errors become validation errors, so the user is told about the workbook.
  try {
    sheet = ucbase::ParseXLSXFirstSheet(bytes);
  } catch (const ValidationError&) {
    throw;
  } catch (const Error& e) {
    if (errors::Is(e, ucbase::kErrServerBusy)) throw;
    throw ValidationError(e.message());
  }
  ReceiveWorkbook out;
  if (sheet.empty()) throw ValidationError("表格中没有可导入的数据");
  const Columns c = pickColumns(sheet[0]);
  if (auto missing = missingReceiveImportHeaders(c); !missing.empty()) {
    throw ValidationError(fmt::format(
        "表头缺少[{}]列：第一行须包含{}", join(missing, "]、["),
        "凭证编号(或单据号)/日期(或过账日期)/物料描述(或物料名称)/总计数量(或数量)，以及 "
        "CO对象名称与订单号二选一"));
  }
  // With held, the findings on over-long cells go to the caller, who has to settle them after its
  // own checks. Without it they are refused here, before a row is read, and this empty refusal
  // only lets both cases share the code below.
  const ucbase::LengthRefusal none;
  if (held != nullptr) {
    *held = ucbase::LengthRefusal(sheet);
  } else {
    ucbase::RefuseTooLongCells(sheet);
  }
  // Finding no rows to import is no row's fault: the over-long cell comes first.
  (held != nullptr ? *held : none).Run([&] {
    for (size_t i = 1; i < sheet.size(); ++i) {
      const auto& row = sheet[i];
      importReceiveMaterialDocRow r;
      // Asks for the sheet's own row number, as messages must name the row the user sees and the
      // index here may differ from it.
      r.RowNo = static_cast<int>(ucbase::RowNumber(sheet, i));
      if (held != nullptr && !held->Reads(r.RowNo)) continue;
      r.VoucherNo = cell(row, c.voucher);
      r.DocCode = cell(row, c.code);
      r.DocDate = cell(row, c.date);
      r.ProjectName = cell(row, c.project);
      r.OrderNumber = cell(row, c.order);
      r.MaterialCode = cell(row, c.material);
      r.MaterialName = cell(row, c.name);
      r.Spec = cell(row, c.spec);
      r.Unit = cell(row, c.unit);
      r.Qty = ucbase::ParseAmount(cell(row, c.qty));
      r.Price = ucbase::ParseAmount(cell(row, c.price));
      r.Amount = ucbase::ParseAmount(cell(row, c.amount));
      r.AmountFromFile = c.amount >= 0;
      if (isEmptyReceiveImportRow(r)) continue;
      // Only zero is refused as a quantity, so a negative one is imported. A row without a name is
      // skipped even if it has a material code.
      if (!r.MaterialName.empty() && !r.Qty.IsZero()) {
        out.rows.push_back(std::move(r));
      } else {
        ++out.skipped;
      }
    }
    if (out.rows.empty()) {
      // Tells a sheet with nothing under its header from one whose rows were all skipped.
      if (out.skipped == 0) throw ValidationError("表格中没有可导入的数据");
      throw ValidationError(fmt::format(
          "表格中没有可导入的数据：{} 行缺少物料描述或总计数量为 0/空，已全部跳过", out.skipped));
    }
  });
  return out;
}

// Parses the file, then in one transaction checks and groups the rows, adds unknown materials,
// looks for earlier imports and creates one effective receipt per group. Materials are inserted
// before the duplicate checks, so those checks must stay in the same transaction for a refusal to
// undo them.
ImportReceiveMaterialDocsResult MaterialDocCrud::ImportReceiveMaterialDocs(
    const Ctx& ctx, const ImportReceiveMaterialDocsInput& in) {
  ucbase::ValidateImportInput(in.OrgID, in.FileBytes);
  ucbase::LengthRefusal held;
  ReceiveWorkbook book = parseReceiveMaterialWorkbook(in.FileBytes, &held);
  return held.Run([&] {
    // The documents' codes are drawn ahead, once the file is checked: their numbering is
    // locked while they are drawn, not while the documents go in.
    coderulecrud::CodeBlock doc_codes(db_, in.OrgID, materialDocBizType(kDocReceipt),
                                      MaterialDoc::Schema());
    ImportReceiveMaterialDocsResult imported = db_.Transaction(ctx, [&](sql::Tx& tx) {
      // The materials' numbering, before the first read (why: ucbase::LockNumbering).
      ucbase::LockNumbering<model::Material>(ctx, tx, "WL", in.OrgID);
      ImportReceiveMaterialDocsResult res;
      res.skipped_row_count = book.skipped;
      const std::string creator = findUserName(ctx, tx, in.CreatorUserID);
      ucbase::ProjectLookup projects{tx, in.OrgID};
      ucbase::ProjectAccessChecker access{tx, in.CreatorUserID, in.OrgID};
      ucbase::MaterialCatalogue catalogue(ctx, tx, in.OrgID);
      ucbase::CodeSequence wl_codes(model::Material::Schema(), "WL", in.OrgID);
      // Codes given in the file are reserved before any is drawn. Otherwise a row without a code
      // could be given the WL number that a later row names itself.
      for (const auto& r : book.rows) {
        if (const std::string code = trimmed(r.MaterialCode); !code.empty()) wl_codes.Reserve(code);
      }

      struct CodeUse {
        uint64_t project;
        std::string date;
      };
      std::map<std::string, CodeUse> code_uses;
      std::vector<std::string> codes, vouchers;
      std::set<std::string> vouchers_seen;
      std::set<std::pair<std::string, std::string>> voucher_dates;
      // Maps a key to a position in groups and not to an address, since the vector moves its
      // elements as it grows. The groups stay in the order in which the file first names them.
      std::map<GroupKey, size_t> group_index;
      std::vector<Group> groups;

      for (auto& r : book.rows) {
        const std::string voucher = trimmed(r.VoucherNo), code = trimmed(r.DocCode);
        if (voucher.empty() && code.empty()) {
          throw ValidationError(fmt::format("第{}行凭证编号和单据号都为空，不能导入", r.RowNo));
        }
        // Normalized before any comparison, so two spellings of one day fall into one receipt.
        r.ResolvedDate = normalizeDate(r.DocDate);
        if (r.ResolvedDate.empty()) {
          throw ValidationError(fmt::format("第{}行日期为空，不能导入", r.RowNo));
        }
        model::Project project = resolveReceiveImportProject(ctx, projects, r);
        // Checked before the row can add a material to the catalogue.
        access.Ensure(ctx, &project, r.RowNo);
        Decimal price, amount;
        resolveReceiveRowAmount(r, &price, &amount);
        if (!code.empty()) {
          // A document number belongs to one project and one date throughout the file. Rows with
          // only a voucher number are not bound this way: one voucher on two dates becomes two
          // receipts.
          if (auto f = code_uses.find(code); f != code_uses.end()) {
            if (f->second.project != project.id) {
              throw ValidationError(
                  fmt::format("第{}行单据号[{}]同时关联多个项目，不能导入", r.RowNo, code));
            }
            if (f->second.date != r.ResolvedDate) {
              throw ValidationError(fmt::format(
                  "第{}行单据号[{}]在导入文件中重复，且日期不一致，不能导入", r.RowNo, code));
            }
          } else {
            code_uses.emplace(code, CodeUse{project.id, r.ResolvedDate});
            codes.push_back(code);
          }
        }
        if (!voucher.empty()) {
          // The list holds each voucher once for the query; the set of pairs keeps each date it
          // appears with.
          if (vouchers_seen.insert(voucher).second) vouchers.push_back(voucher);
          voucher_dates.insert({voucher, r.ResolvedDate});
        }
        GroupKey key{code.empty() ? voucher : code, project.id, r.ResolvedDate};
        auto [pos, fresh] = group_index.emplace(key, groups.size());
        if (fresh) {
          // The first row of a group sets its voucher. A later row with the same document number
          // must repeat it exactly, so even a blank voucher after 5001 is refused.
          groups.push_back({voucher, code, project.id, r.ResolvedDate, {}, {}});
        } else if (groups[pos->second].voucher != voucher) {
          throw ValidationError(
              fmt::format("第{}行单据号[{}]对应了多个凭证编号[{}]、[{}]，不能导入", r.RowNo,
                          key.identity, groups[pos->second].voucher, voucher));
        }
        // This reference holds only for the current row, because a new group in the next round may
        // move the vector.
        Group& g = groups[pos->second];
        CreatedMaterial cm = ucbase::AtRow(r.RowNo, [&] {
          return ensureMaterialForReceiveImport(ctx, tx, in.OrgID, in.CreatorUserID, catalogue,
                                                wl_codes, r);
        });
        if (cm.created) ++res.created_material_count;
        ItemInput item;
        item.seq = static_cast<int64_t>(g.items.size()) + 1;
        item.material_id = cm.material.id;
        item.material_code = cm.material.code;
        // Texts in the file win over the catalogue's, which only fill blanks. The id and code are
        // always the catalogue's, so an item found by name still gets its code.
        item.material_name = r.MaterialName.empty() ? cm.material.name : trimmed(r.MaterialName);
        item.spec = r.Spec.empty() ? cm.material.spec : trimmed(r.Spec);
        item.unit = r.Unit.empty() ? cm.material.unit : trimmed(r.Unit);
        item.qty = r.Qty;
        item.price = price;
        item.amount = amount;
        // Keeps the amount as worked out above. With quantity 3 and amount 100, multiplying by the
        // rounded price of 33.3333 would give 99.9999.
        item.SkipAmountCalc = true;
        g.items.push_back(std::move(item));
        g.rows.push_back(r.RowNo);
        ++res.imported_item_count;
      }

      // Earlier imports of the same voucher and date.
      if (!vouchers.empty()) {
        // The query finds receipts by voucher on any date, and those without a voucher by their
        // code. Only a stored pair of voucher and date that the file also has counts as a
        // duplicate, so the same voucher on another day passes.
        std::set<std::string> dup;
        for (const auto& d :
             orm::From<MaterialDoc>(ctx, tx)
                 .Where("org_id = ? AND doc_type = ?", in.OrgID, std::string(kDocReceipt))
                 .Where(orm::Cond("(voucher_no IN ? OR (voucher_no = '' AND code IN ?))",
                                  {vouchers, vouchers}))
                 .Find()) {
          std::string v = trimmed(d.voucher_no);
          if (v.empty()) v = trimmed(d.code);
          const std::string date = trimmed(d.doc_date);
          if (voucher_dates.count({v, date})) dup.insert(fmt::format("{}({})", v, date));
        }
        if (!dup.empty()) {
          throw ValidationError(
              "以下「凭证编号 + 日期」在当前公司已导入过收料单，不能重复导入：" +
              formatReceiveDuplicateList(std::vector<std::string>(dup.begin(), dup.end())));
        }
      }
      // Document numbers are stricter than vouchers: one already taken by a receipt of the
      // organisation is refused whatever its date.
      if (!codes.empty()) {
        std::set<std::string> taken;
        for (const auto& c : orm::From<MaterialDoc>(ctx, tx)
                                 .Where("org_id = ? AND doc_type = ? AND code IN ?", in.OrgID,
                                        std::string(kDocReceipt), codes)
                                 .Pluck<std::string>("code")) {
          taken.insert(trimmed(c));
        }
        if (!taken.empty()) {
          throw ValidationError("以下收料单编号在当前公司已存在，不能重复导入：" +
                                join(std::vector<std::string>(taken.begin(), taken.end()), "、"));
        }
      }

      // One entry per group, empty where the file gave no document number. The drawn codes are
      // read back by the same index, so the order of groups must not change in between.
      std::vector<std::string> given;
      given.reserve(groups.size());
      for (const Group& g : groups) given.push_back(g.code);
      const std::vector<std::string> drawn = doc_codes.Draw(ctx, tx, given);
      // One cache serves all receipts of the import.
      MaterialSubjectCache subjects;
      for (size_t i = 0; i < groups.size(); ++i) {
        Group& g = groups[i];
        MaterialDocInput doc;
        doc.OrgID = in.OrgID;
        doc.ProjectID = g.project;
        if (in.CreatorUserID) doc.CreatorUserID = in.CreatorUserID;
        doc.TemplateKey = in.TemplateKey;
        doc.DocType = std::string(kDocReceipt);
        doc.Status = std::string(kStatusEffective);
        doc.Code = drawn[i];
        doc.VoucherNo = g.voucher;
        doc.DocDate = g.date;
        doc.Creator = creator;
        // The items are moved away here, but g.rows stays behind for the handler below.
        doc.Items = std::move(g.items);
        try {
          createMaterialDocTx(ctx, tx, doc, &subjects);
        } catch (const orm::ValueTooLong& e) {
          // an item's text is its row's; the document's own texts are its first row's
          const bool item = e.table() == model::MaterialDocItem::Schema().name();
          // The index counts items within this receipt, so it leads through g.rows to the sheet
          // row to be named.
          throw ucbase::RowTooLong(item ? g.rows[e.index()] : g.rows.front(), e.column());
        }
        ++res.imported_doc_count;
      }
      // Raises a refusal still held for an over-long cell. It stands inside the transaction so
      // that the import is not committed first.
      held.Throw();
      return res;
    });
    // Reached only after the transaction has returned its result.
    doc_codes.Release(ctx, true);
    return imported;
  });
}

}  // namespace tamrel::materialdoccrud
