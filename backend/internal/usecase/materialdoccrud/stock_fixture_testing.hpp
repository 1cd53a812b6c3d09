/*
 * Gives tests a migrated database plus helpers that insert projects and documents directly through
 * the ORM, so none of the stock or source checks run on the data. A test creates a project first
 * and passes its id to the document helper.
 */
#pragma once
// Documents written straight into the tables, for the tests of what reads them.
#include <string>
#include <vector>

#include "internal/database/testing.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/project.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud::testing {

struct Line {
  std::string code, name;
  // Quantities are decimal text, which Doc parses, so test values never pass through floating
  // point.
  std::string qty, price = "0", amount = "0";
};

class StockFixture : public database::testing::MigratedTest {
 protected:
  uint64_t Project(uint64_t org, const std::string& name, const std::string& status = "applying") {
    model::Project p;
    p.code = "XM-" + std::to_string(++serial_);
    p.org_id = org;
    p.name = name;
    p.status = status;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  // A document with its lines (seq = position); gives the document id.
  uint64_t Doc(uint64_t org, uint64_t project, const std::string& type, const std::string& date,
               const std::vector<Line>& lines, const std::string& status = "effective") {
    model::MaterialDoc d;
    d.org_id = org;
    d.project_id = project;
    d.doc_type = type;
    d.code = "DJ-T-" + std::to_string(++serial_);
    d.doc_date = date;
    d.status = status;
    orm::Create(ctx_, *db_, d);
    int64_t seq = 0;
    for (const Line& l : lines) {
      model::MaterialDocItem it;
      it.doc_id = d.id;
      it.seq = ++seq;
      it.material_code = l.code;
      it.material_name = l.name;
      it.unit = "kg";
      it.qty = decimal::Decimal::Parse(l.qty);
      it.price = decimal::Decimal::Parse(l.price);
      it.amount = decimal::Decimal::Parse(l.amount);
      orm::Create(ctx_, *db_, it);
    }
    return d.id;
  }
  // The ids of the document's items by seq.
  std::vector<uint64_t> ItemIDs(uint64_t doc) {
    return orm::From<model::MaterialDocItem>(ctx_, *db_)
        .Where("doc_id = ?", doc)
        .Order("seq asc, id asc")
        .Pluck<uint64_t>("id");
  }

  // Shared by projects and documents, so codes do not repeat within one fixture: a first project
  // gets XM-1 and the document after it DJ-T-2.
  int serial_ = 0;
};

}  // namespace tamrel::materialdoccrud::testing
