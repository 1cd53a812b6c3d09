// The documents of the form export: the estimate, the four material documents, the
// inspection documents and the work logs, one row per item (or task).
#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/constants/inspection.hpp"
#include "internal/model/inspection_doc.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/sign_token.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/projectcrud/form_export.hpp"
#include "internal/usecase/ucbase/batches.hpp"
#include "internal/usecase/ucbase/worklog.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::projectcrud {

using ucbase::XLSXCell;
using Row = std::vector<XLSXCell>;

namespace {

// The ids of the rows `q` selects, as a condition on `column`.
template <typename T>
orm::Cond IdsOf(std::string_view column, orm::Query<T> q, std::string_view id_column) {
  // `q` is a copy, so narrowing it to the id column leaves the caller's query as it was.
  q.Select(std::string(id_column));
  sql::Args args;
  // SelectSql fills `args` for the placeholders in `sub`; both go into the same condition so that
  // the values stay matched to their places.
  std::string sub = q.SelectSql(args);
  return orm::Cond(std::string(column) + " IN (" + sub + ")", std::move(args));
}

// `tail` is taken by value, so its cells can be moved into the row without touching anything of
// the caller's.
void Append(Row& r, Row tail) {
  r.insert(r.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
}

// Adds `n` empty cells, which keeps a row without items as wide as the headers.
void Blanks(Row& r, size_t n) { r.resize(r.size() + n); }

// The item cells of a material document before 制单人.
Row MaterialItemCells(const model::MaterialDocItem& it) {
  // Eight cells, in the order of the headings from 序号 to 金额; the caller adds the ninth, 制单人, from
  // the document itself.
  return {integerCell(it.seq),         textCell(it.material_code), textCell(it.material_name),
          textCell(it.spec),       textCell(it.unit),          ucbase::XLSXDecimal(it.qty),
          ucbase::XLSXDecimal(it.price), ucbase::XLSXDecimal(it.amount)};
}

// A dated document with its project, as the export reads it.
template <typename T>
struct ScopedDoc {
  T doc;
  // Points into scope.projects, so it holds while the scope lives and its list is unchanged. It
  // stays null when the document's project is not in that list.
  const ProjectDTO* project = nullptr;
};

// The documents of `table` that `filter` keeps in the scope's projects, in the export's
// order (project code, project id, then `date_column` and id within the project), handed
// to `fn` a batch at a time. The project code is ordered by its bytes on every back end,
// as the project list is sorted. A document of a project that is not in the list read
// before (one created meanwhile) has no project: the caller leaves it out.
template <typename T, typename Fn>
void eachDocBatch(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                  const std::string& table, std::string_view date_column,
                  const orm::Cond& filter, size_t batch_rows, Fn&& fn) {
  const sql::Dialect d = db.dialect();
  // A database's own collation may sort codes differently from the byte order of the project list.
  // On PostgreSQL the "C" collation forces byte order; other back ends get the dialect's exact
  // text form.
  const std::string code = d.kind() == sql::Dialect::Kind::kPostgres ? "project_code COLLATE \"C\""
                                                                     : d.ExactText("project_code");
  std::map<uint64_t, const ProjectDTO*> projects;
  for (const ProjectDTO& p : scope.projects) projects.emplace(p.project.id, &p);
  // The first pass reads just the ids and sort keys of the matching documents, so the whole order
  // is settled without loading full documents. The date column gets the alias doc_date, which lets
  // one ORDER BY serve work_date as well.
  auto q = orm::From<T>(ctx, db)
               .Joins("JOIN projects ON projects.id = " + table + ".project_id")
               .Select(table + ".id AS id, projects.code AS project_code, projects.id AS project_id, " +
                       table + "." + std::string(date_column) + " AS doc_date")
               .Where(scope.In(table + ".project_id"))
               .Where(filter);
  // The document id comes last to settle ties between documents of one project and day, so the
  // order is the same from run to run.
  const ucbase::ListIds listed = ucbase::TakeListIds(q, code + " asc, project_id asc, doc_date asc, id asc");
  ucbase::EachBatchOfIds<ScopedDoc<T>>(
      ctx, listed.ids, batch_rows,
      [&](const std::vector<uint64_t>& ids) {
        // The second pass loads the full documents of one batch. This query sets no order of its
        // own; the accessor passed below gives EachBatchOfIds the id of each loaded document, to
        // match it with the ordered list.
        std::vector<T> found = orm::From<T>(ctx, db).Where(table + ".id IN ?", ids).Find();
        std::vector<ScopedDoc<T>> batch(found.size());
        for (size_t i = 0; i < found.size(); ++i) {
          batch[i].doc = std::move(found[i]);
          // The project id is read from the batch entry, because `found[i]` has just been moved
          // from.
          auto it = projects.find(batch[i].doc.project_id);
          if (it != projects.end()) batch[i].project = it->second;
        }
        return batch;
      },
      [](const ScopedDoc<T>& s) { return s.doc.id; }, fn);
}

}  // namespace

ProjectFormExport buildEstimateFormExport(const Ctx& ctx, sql::DB& db, const FormExportScope& scope) {
  ProjectFormExport out;
  // The headers are set before the early returns, so a call without projects or estimates still
  // gives them.
  out.headers = {"项目编码", "项目名称", "序号", "产品编号", "产品名称", "规格", "单位", "数量"};
  if (scope.projects.empty()) return out;
  // This query is kept for two uses: a copy of it with an order reads the documents, and the query
  // itself becomes the subquery that selects their items.
  auto docs_q = orm::From<model::MaterialDoc>(ctx, db)
                    .Where(scope.In("material_docs.project_id"))
                    .Where("doc_type = ?", "estimate");
  // A project keeps one estimate: the one with the lowest id, as the estimate page reads it.
  std::vector<model::MaterialDoc> docs = orm::Query<model::MaterialDoc>(docs_q)
                                             .Order("project_id asc, id asc")
                                             .Find();
  if (docs.empty()) return out;
  std::map<uint64_t, uint64_t> estimate_of;
  // try_emplace keeps the first entry, and the documents arrive by rising id within a project, so
  // the lowest id wins: with estimates 4 and 9 in one project, 4 stays.
  for (const auto& doc : docs) estimate_of.try_emplace(doc.project_id, doc.id);
  // Items of all estimates in the scope are read in one go; those of an estimate that was not kept
  // are never looked up below.
  auto items = ByParent(orm::From<model::MaterialDocItem>(ctx, db)
                            .Where(IdsOf("material_doc_items.doc_id", docs_q, "material_docs.id"))
                            .Order("doc_id asc, seq asc, id asc")
                            .Find(),
                        &model::MaterialDocItem::doc_id);
  // Walking the sorted project list gives the output order. A project without an estimate, or
  // whose estimate has no items, gives no row at all, unlike a dated document without items.
  for (const ProjectDTO& d : scope.projects) {
    auto e = estimate_of.find(d.project.id);
    if (e == estimate_of.end()) continue;
    auto g = items.find(e->second);
    if (g == items.end()) continue;
    for (const auto& it : g->second) {
      Row r = openingCells(d);
      Append(r, {integerCell(it.seq), textCell(it.material_code), textCell(it.material_name),
                 textCell(it.spec), textCell(it.unit), ucbase::XLSXDecimal(it.qty)});
      out.rows.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<std::string> materialDocFormHeaders(std::string_view doc_type) {
  std::vector<std::string> headers = {"项目编码", "项目名称", "单据编码", "单据日期", "状态"};
  // An inbound document has no column of its own, so it gets 5 + 9 = 14 headings while the other
  // three types get 15. The rows in eachMaterialDocFormRow must follow the same rule.
  const char* type_title = doc_type == "receipt"    ? "凭证编号"
                           : doc_type == "issue"    ? "来源单据号"
                           : doc_type == "outbound" ? "去向"
                                                    : nullptr;
  if (type_title != nullptr) headers.push_back(type_title);
  for (const char* t : {"序号", "物料编码", "物料名称", "规格", "单位", "数量", "单价", "金额", "制单人"}) {
    headers.push_back(t);
  }
  return headers;
}

void eachMaterialDocFormRow(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                            std::string_view doc_type, const DateWindow& window,
                            const FormRowFn& fn, size_t batch_rows) {
  // Returning before the first query is what lets the headers be fetched over an empty scope
  // without reading the database.
  if (scope.projects.empty()) return;
  eachDocBatch<model::MaterialDoc>(
      ctx, db, scope, "material_docs", "doc_date",
      orm::Cond("material_docs.doc_type = ? AND material_docs.doc_date >= ? AND "
                "material_docs.doc_date <= ?",
                {std::string(doc_type), window.first, window.second}),
      batch_rows, [&](std::vector<ScopedDoc<model::MaterialDoc>>& docs) {
        std::vector<uint64_t> ids;
        std::vector<uint64_t> parents;
        std::set<uint64_t> seen;
        for (const auto& d : docs) {
          ids.push_back(d.doc.id);
          // The set insert is reached only for an issue document that has a parent, and `.second`
          // is true only the first time an id is seen. Three issues from the same parent therefore
          // ask for its code once.
          if (doc_type == "issue" && d.doc.parent_id && seen.insert(*d.doc.parent_id).second) {
            parents.push_back(*d.doc.parent_id);
          }
        }
        std::map<uint64_t, std::string> parent_codes;
        // Without parents the query is skipped, which also avoids an IN over an empty list.
        if (!parents.empty()) {
          std::vector<model::MaterialDoc> found;
          orm::From<model::MaterialDoc>(ctx, db)
              .Select("id, code")
              .Where("id IN ?", parents)
              .Scan(found);
          for (const auto& p : found) parent_codes[p.id] = p.code;
        }
        // One query fetches the items of the whole batch, instead of one query per document.
        // ByParent keeps the read order, so items stay sorted by seq and then id.
        auto items = ByParent(orm::From<model::MaterialDocItem>(ctx, db)
                                  .Where("material_doc_items.doc_id IN ?", ids)
                                  .Order("doc_id asc, seq asc, id asc")
                                  .Find(),
                              &model::MaterialDocItem::doc_id);
        for (const auto& scoped : docs) {
          const auto& doc = scoped.doc;
          const ProjectDTO* project = scoped.project;
          if (project == nullptr) continue;
          // materialDocHeaderCells: the five document cells and the type's own cell.
          Row head = openingCells(*project);
          Append(head, {textCell(doc.code), textCell(doc.doc_date),
                        textCell(documentStatusLabel(doc.status))});
          // The cell added here must match the extra heading of materialDocFormHeaders for the
          // same type; an inbound document adds none.
          if (doc_type == "receipt") {
            head.push_back(textCell(doc.voucher_no));
          } else if (doc_type == "issue") {
            std::string code;
            if (doc.parent_id) {
              // When the parent was not found, the code stays empty but its cell is still added,
              // so the columns after it do not shift.
              if (auto it = parent_codes.find(*doc.parent_id); it != parent_codes.end())
                code = it->second;
            }
            head.push_back(textCell(code));
          } else if (doc_type == "outbound") {
            head.push_back(textCell(doc.destination));
          }
          auto it = items.find(doc.id);
          if (it == items.end()) {
            // A document without items still gets one row. The nine blanks stand for the eight
            // item cells and 制单人, so the creator is left empty here too: a receipt has 6 + 9 = 15
            // cells.
            Blanks(head, 9);
            fn(head);
            continue;
          }
          for (const auto& item : it->second) {
            // The head is copied for each item because `fn` may move cells out of the row it gets,
            // and the head is needed again for the next item.
            Row r = head;
            Append(r, MaterialItemCells(item));
            r.push_back(textCell(doc.creator));
            fn(r);
          }
        }
      });
}

std::vector<std::string> inspectionDocFormHeaders() {
  // Fifteen headings: eleven for the project and document, then four for the test item, whose last
  // one, 制单人, is again filled from the document.
  return {"项目编码", "项目名称", "单据编号", "单据日期", "状态",
          "产品编码", "产品型号", "抽样数量", "批次号",   "材质",
          "执行标准", "试验项目", "试验标准", "结论",     "制单人"};
}

void eachInspectionDocFormRow(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                              const DateWindow& window, const FormRowFn& fn, size_t batch_rows) {
  if (scope.projects.empty()) return;
  eachDocBatch<model::InspectionDoc>(
      ctx, db, scope, "inspection_docs", "doc_date",
      orm::Cond("inspection_docs.doc_date >= ? AND inspection_docs.doc_date <= ?",
                {window.first, window.second}),
      batch_rows, [&](std::vector<ScopedDoc<model::InspectionDoc>>& docs) {
        // The ids of the batch let a single query fetch all its items.
        std::vector<uint64_t> ids;
        for (const auto& d : docs) ids.push_back(d.doc.id);
        auto items = ByParent(orm::From<model::InspectionDocItem>(ctx, db)
                                  .Where("inspection_doc_items.doc_id IN ?", ids)
                                  .Order("doc_id asc, seq asc, id asc")
                                  .Find(),
                              &model::InspectionDocItem::doc_id);
        for (const auto& scoped : docs) {
          const auto& doc = scoped.doc;
          const ProjectDTO* project = scoped.project;
          if (project == nullptr) continue;
          // inspectionDocHeaderCells.
          Row head = openingCells(*project);
          std::vector<std::string> standards = decodeStringList(doc.exec_standards);
          // The extra standards follow the regular ones in the same cell. The decoded list is a
          // temporary that lives until the loop ends, so its texts can be moved out.
          for (std::string& s : decodeStringList(doc.exec_standards_extra))
            standards.push_back(std::move(s));
          // Nine cells after the two opening ones. The lists are stored as JSON text; one that
          // cannot be decoded gives an empty cell instead of stopping the export.
          Append(head,
                 {textCell(doc.code), textCell(doc.doc_date),
                  textCell(documentStatusLabel(doc.status)), textCell(doc.product_code),
                  textCell(doc.product_model), integerCell(doc.sample_qty), textCell(doc.batch_no),
                  textCell(joinNonEmpty("、", decodeStringList(doc.materials))),
                  textCell(joinNonEmpty("、", standards))});
          auto it = items.find(doc.id);
          if (it == items.end()) {
            // The four blanks cover the test item cells and 制单人, which brings the row to 2 + 9 + 4
            // = 15 cells.
            Blanks(head, 4);
            fn(head);
            continue;
          }
          for (const auto& item : it->second) {
            Row r = head;
            // A conclusion other than the two known values gives an empty cell, whereas an unknown
            // document status is shown as stored.
            const std::string conclusion = item.conclusion == "qualified"     ? "合格"
                                           : item.conclusion == "unqualified" ? "不合格"
                                                                              : "";
            Append(r, {textCell(constants::CanonicalInspectionTestItemName(item.test_item)),
                       textCell(item.test_standard), textCell(conclusion), textCell(doc.creator)});
            fn(r);
          }
        }
      });
}

std::vector<std::string> workLogFormHeaders() {
  // Twenty-seven headings: the first nineteen, up to 当天工作内容, are filled once per log, and the last
  // eight once per task.
  return {"项目编码",     "项目名称", "单据编码", "工作日期", "状态",     "签字",
          "责任人",       "创建人",   "订单号",   "产品编码", "产品名称", "批次号",
          "研发数量",     "项目阶段", "试制目的", "工艺要求", "材料领用", "试制情况",
          "当天工作内容", "操作人员", "工序",     "燃动设备", "报废数量", "工作时间起",
          "工作时间止",   "工时",     "工作内容"};
}

void eachWorkLogFormRow(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                        const DateWindow& window, const FormRowFn& fn, size_t batch_rows) {
  if (scope.projects.empty()) return;
  // Logs are dated by work_date, so that column is both the filter and the sort key handed to
  // eachDocBatch.
  eachDocBatch<model::WorkLog>(
      ctx, db, scope, "work_logs", "work_date",
      orm::Cond("work_logs.work_date >= ? AND work_logs.work_date <= ?",
                {window.first, window.second}),
      batch_rows, [&](std::vector<ScopedDoc<model::WorkLog>>& logs) {
        std::vector<uint64_t> ids;
        for (const auto& l : logs) ids.push_back(l.doc.id);
        // The seq order matters beyond the layout: the search for the responsible person below
        // takes the first task that fits.
        auto tasks = ByParent(orm::From<model::WorkLogTask>(ctx, db)
                                  .Where("work_log_tasks.work_log_id IN ?", ids)
                                  .Order("work_log_id asc, seq asc, id asc")
                                  .Find(),
                              &model::WorkLogTask::work_log_id);
        // Per log and signer name: whether the link that decides has been used. Links are
        // read in id order, so the latest one decides, as in the signing itself.
        std::map<uint64_t, std::map<std::string, bool, std::less<>>> signed_by;
        std::vector<model::UserSignToken> links;
        // Revoked links are left out here, so they can neither count as signed nor override an
        // earlier link.
        orm::From<model::UserSignToken>(ctx, db)
            .Select("id, target_id, signer_name, used_at")
            .Where("target_type = ?", "worklog")
            .Where("target_id IN ?", ids)
            .Where("revoked_at IS NULL")
            .Order("id asc")
            .Scan(links);
        // Plain assignment lets a later link replace an earlier one for the same name: if link 3
        // was used and link 8 was not, the signer counts as not signed.
        for (const auto& l : links) signed_by[l.target_id][l.signer_name] = l.used_at.has_value();

        // One empty list, declared outside the loop, gives `own` something to refer to when a log
        // has no tasks, without copying the task lists of the others.
        const std::vector<model::WorkLogTask> none;
        for (const auto& scoped : logs) {
          const auto& log = scoped.doc;
          const ProjectDTO* project = scoped.project;
          if (project == nullptr) continue;
          auto t = tasks.find(log.id);
          const std::vector<model::WorkLogTask>& own = t == tasks.end() ? none : t->second;
          // workLogHeaderCells.
          std::string responsible = log.creator;
          // The log's creator is the fallback. The first principal task whose operator name is not
          // blank replaces it, and later principals are ignored.
          for (const auto& task : own) {
            if (task.duty_type == "principal" && !utils::TrimSpace(task.operator_name).empty()) {
              responsible = task.operator_name;
              break;
            }
          }
          std::string signing;
          const std::vector<std::string> signers = ucbase::WorkLogSigners(own);
          // A log without signers keeps an empty signing cell instead of showing 0/0.
          if (!signers.empty()) {
            int done = 0;
            auto s = signed_by.find(log.id);
            for (const std::string& name : signers) {
              // Without any link for this log the count stays at 0, so three signers give "已签
              // 0/3".
              if (s == signed_by.end()) break;
              // A name counts when its deciding link has been used; a signer without a link counts
              // as open. Three signers with two used links give "已签 2/3". Names are compared
              // exactly as they are stored.
              if (auto it = s->second.find(name); it != s->second.end() && it->second) ++done;
            }
            signing = fmt::format("已签 {}/{}", done, signers.size());
          }
          Row head = openingCells(*project);
          // Seventeen cells after the two opening ones. The rich text fields are converted here
          // once per log, and the copies made for the task rows reuse the result.
          Append(head, {textCell(log.code), textCell(log.work_date),
                        textCell(documentStatusLabel(log.status)), textCell(signing),
                        textCell(responsible), textCell(log.creator), textCell(log.order_numbers),
                        textCell(log.product_code), textCell(log.product_name),
                        textCell(log.batch_no), ucbase::XLSXDecimal(log.dev_qty),
                        textCell(log.plan), textCell(richTextToPlain(log.trial_purpose)),
                        textCell(richTextToPlain(log.process_requirements)),
                        textCell(richTextToPlain(log.material_requisition)),
                        textCell(richTextToPlain(log.trial_situation)),
                        textCell(richTextToPlain(log.work_content))});
          if (own.empty()) {
            // The eight blanks take the place of the task cells, so a log without tasks still
            // shows up as one row of 19 + 8 = 27 cells.
            Blanks(head, 8);
            fn(head);
            continue;
          }
          for (const auto& task : own) {
            // A fresh copy for each task, since `fn` is free to empty the row it receives.
            Row r = head;
            Append(r, {textCell(task.operator_name), textCell(task.process),
                       textCell(task.equipment), ucbase::XLSXDecimal(task.done_qty),
                       textCell(task.start_time), textCell(task.end_time),
                       ucbase::XLSXDecimal(task.hours), textCell(richTextToPlain(task.content))});
            fn(r);
          }
        }
      });
}

}  // namespace tamrel::projectcrud
