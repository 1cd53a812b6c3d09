/*
 * Declares two table records, an archive and a document that names its archive by archive_id. Each
 * offers a descriptor that maps its fields to columns.
 */
#pragma once
// Bound archives and their documents.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Decimal;
using orm::Time;

struct Archive {
  uint64_t id = 0;
  // Optional, so that an archive without an organisation differs from one whose id is 0; the plain
  // ids below cannot show that difference.
  std::optional<uint64_t> org_id;
  std::string category;
  std::string code;
  std::string archive_code;
  uint64_t project_id = 0;
  uint64_t member_id = 0;
  uint64_t report_id = 0;
  int report_count = 0;
  std::string report_names;
  std::string project_code;
  std::string project_name;
  Decimal total_budget;
  std::string year;
  std::string start_time;
  std::string end_time;
  std::string owner;
  int pages = 0;
  Time created_at;
  Time updated_at;

  static const orm::Table<Archive>& Schema();
};

struct ArchiveDocument {
  uint64_t id = 0;
  uint64_t archive_id = 0;
  uint64_t source_document_id = 0;
  std::string category;
  std::string name;
  std::string file_url;
  std::string file_type;
  std::string cert_type;
  std::string size;
  std::string creator;
  // May be unset, unlike created_at, which belongs to this row itself.
  std::optional<Time> document_created_at;
  Time created_at;
  Time updated_at;

  static const orm::Table<ArchiveDocument>& Schema();
};

}  // namespace tamrel::model
