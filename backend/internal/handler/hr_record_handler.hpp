#pragma once
// The HR record routes of the current organisation: list, delete check, delete and the
// spreadsheet import. Every route needs the module key hr.
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class HRRecordHandler {
 public:
  HRRecordHandler(hrrecordcrud::HRRecordCrud& records, authn::UseCase& auth)
      : records_(records), auth_(auth) {}

  // GET "/hr-records?record_type=&month=": the array of rows, not paged.
  void List(http::Context& c);
  // GET "/hr-records/delete-check?record_type=&ids=&month=": {"blocked","message","conflicts"}.
  void CheckDelete(http::Context& c);
  // DELETE "/hr-records?record_type=&ids=|month=": {"deleted_count"}.
  void Delete(http::Context& c);
  // POST "/hr-records/import" (multipart "record_type", "file"): the import result.
  void Import(http::Context& c);

 private:
  bool allowed(http::Context& c);

  hrrecordcrud::HRRecordCrud& records_;
  authn::UseCase& auth_;
};

inline HRRecordHandler NewHRRecordHandler(hrrecordcrud::HRRecordCrud& records,
                                          authn::UseCase& auth) {
  return HRRecordHandler(records, auth);
}

// The ids of a delete: pieces between "," trimmed, empty ones skipped, each a decimal
// number above 0. False with the refusal text ("记录 ID <quoted> 不合法", or
// "请选择要删除的记录" when none remains).
bool parseHRRecordIDs(std::string_view text, std::vector<uint64_t>* ids, std::string* refusal);

// The four routes on the gated API group.
void RegisterHRRecordRoutes(const http::Group& gated, HRRecordHandler& h);

}  // namespace tamrel::handler
