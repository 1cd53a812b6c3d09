#pragma once
// The documents of a project: uploaded files and online Word documents.
#include <cstdint>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct ProjectDocument {
  uint64_t id = 0;
  uint64_t project_id = 0;
  std::string category;
  std::string name;
  std::string create_mode;  // "上传" (an uploaded file) or "在线" (an online document)
  std::string status = "draft";
  std::string content;
  std::string file_url;  // "/uploads/" and the stored name; empty for online documents
  std::string oss_key;
  std::string code;
  std::string cert_type;
  std::string size;  // a display text such as 12.3 KB
  std::string creator;
  Time created_at;
  Time updated_at;

  static const orm::Table<ProjectDocument>& Schema();
};

}  // namespace tamrel::model
