#pragma once
// The gates in front of everything that reads or writes one project's data. Each gate
// answers the refusal itself and gives false; the handler then returns at once. On
// success a gate writes nothing.
//
// Access to a project exists only through an authorised grant row of the user; the
// built-in administrator needs one like everybody else.
#include <cstdint>
#include <exception>
#include <optional>

#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/http/context.hpp"

namespace tamrel::handler {

// The user may reach the project under the current organisation. Refusals: 10004
// "项目不存在" for a missing project or one of another organisation, 10003 "无访问权限"
// without an organisation or grant, 10005 with the text of a read error.
bool authorizeProject(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t project_id);

// authorizeProject on the project id that a read of a record gave; `read_error` is that
// read's failure (null when it succeeded): a missing record answers 10004 "资源不存在",
// another failure 10005 with its text.
bool authorizeByResolvedProject(http::Context& c, projectcrud::ProjectCrud& projects,
                                uint64_t project_id, const std::exception_ptr& read_error);

// authorizeByResolvedProject on the project of a material document, of a
// material-document item (through its document) and of an inspection document; the
// project id is stored in `project_id` when given, for the gates that follow.
bool authorizeMaterialDoc(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t doc_id,
                          uint64_t* project_id = nullptr);
bool authorizeMaterialDocItem(http::Context& c, projectcrud::ProjectCrud& projects,
                              uint64_t item_id, uint64_t* project_id = nullptr);

// The work log's project (read by the log's id) under the rules of
// authorizeByResolvedProject: a missing log answers 10004 "资源不存在".
bool authorizeWorkLog(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t log_id);

// Answers the failure of a record read that a gate needs (null: none): a missing record
// 10004 "资源不存在", another failure 10005 with its text. True when there was none.
bool answerReadFailure(http::Context& c, const std::exception_ptr& read_error);

// New or changed documents of an accepted project are refused: 10001
// "项目已验收，当前单据不允许新增或修改" for the status exactly "accepted"; 10004 "资源不存在"
// for a missing project; 10005 for other read errors. Checks no access: run an access
// gate first.
bool assertProjectWritable(http::Context& c, projectcrud::ProjectCrud& projects,
                           uint64_t project_id);

// Only the document's creator may change it, when one is recorded (absent or 0: anyone
// past the access gate): 10003 "只有制单人才能修改或删除该单据".
bool assertImplementationDocumentOwner(http::Context& c, std::optional<uint64_t> creator_user_id);
// As above after loading the document; `read_error` as for authorizeByResolvedProject.
bool assertLoadedImplementationDocumentOwner(http::Context& c,
                                             std::optional<uint64_t> creator_user_id,
                                             const std::exception_ptr& read_error);

// authorizeByResolvedProject on the project of a project document; the project id is
// stored in `project_id` when given.
bool authorizeDocument(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t doc_id,
                       uint64_t* project_id = nullptr);
// The project of the document (a missing document answers 10004 "资源不存在", a failed
// lookup 10005 with its text), then assertProjectWritable on it. Checks no access.
bool ensureDocumentWritable(http::Context& c, projectcrud::ProjectCrud& projects,
                            uint64_t doc_id);

// authorizeProject on the project of the inspection document `id`: a missing document
// answers 10004 "资源不存在", a failed lookup 10005 with its text.
bool authorizeInspectionDoc(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t id);
// authorizeInspectionDoc, then assertProjectWritable on the document's project.
bool authorizeInspectionDocWritable(http::Context& c, projectcrud::ProjectCrud& projects,
                                    uint64_t id);

}  // namespace tamrel::handler
