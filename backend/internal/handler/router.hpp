#pragma once
// The router of the whole system: the engine with its trusted proxies and global chain
// (request logger, recovery, security headers, CORS), every route, the stored-file route
// and the web client for everything else.
#include <memory>

#include "internal/config/config.hpp"
#include "internal/handler/account_subject_handler.hpp"
#include "internal/handler/account_subject_mapping_handler.hpp"
#include "internal/handler/ai_analysis_handler.hpp"
#include "internal/handler/approval_flow_handler.hpp"
#include "internal/handler/approval_handler.hpp"
#include "internal/handler/archive_handler.hpp"
#include "internal/handler/attachment_handler.hpp"
#include "internal/handler/upgrade_handler.hpp"
#include "internal/handler/auth_handler.hpp"
#include "internal/handler/code_rule_handler.hpp"
#include "internal/handler/document_template_config_handler.hpp"
#include "internal/handler/dashboard_handler.hpp"
#include "internal/handler/equipment_handler.hpp"
#include "internal/handler/export.hpp"
#include "internal/handler/form_config_handler.hpp"
#include "internal/handler/form_gate.hpp"
#include "internal/handler/hr_record_handler.hpp"
#include "internal/handler/inspection_doc_handler.hpp"
#include "internal/handler/intangible_asset_handler.hpp"
#include "internal/handler/journal_entry_handler.hpp"
#include "internal/handler/material_doc_handler.hpp"
#include "internal/handler/material_handler.hpp"
#include "internal/handler/material_stock_handler.hpp"
#include "internal/handler/member_handler.hpp"
#include "internal/handler/onlyoffice_local_handler.hpp"
#include "internal/handler/backup_handler.hpp"
#include "internal/handler/organization_handler.hpp"
#include "internal/handler/process_handler.hpp"
#include "internal/handler/project_batch_handler.hpp"
#include "internal/handler/project_budget_handler.hpp"
#include "internal/handler/project_document_handler.hpp"
#include "internal/handler/project_handler.hpp"
#include "internal/handler/project_ledger_handler.hpp"
#include "internal/handler/project_member_handler.hpp"
#include "internal/handler/project_sheet_state_handler.hpp"
#include "internal/handler/report_handler.hpp"
#include "internal/handler/role_handler.hpp"
#include "internal/handler/upload.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/handler/work_log_handler.hpp"
#include "platform/embed/tree.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The handler sets, one reference per feature, handed over by the wiring. A set left
// null registers none of its routes (tests of the frame).
struct RouterDeps {
  // The account routes; its authentication use case also drives the session gate, and
  // the organisation lookups it was built with resolve the current organisation.
  AuthHandler* auth = nullptr;
  UserHandler* user = nullptr;  // users, own signature, users' signing links
  RoleHandler* role = nullptr;
  OrganizationHandler* organization = nullptr;
  ProjectHandler* project = nullptr;             // /projects (needs form_gate)
  ProjectBatchHandler* project_batch = nullptr;  // /projects/:id/batches (needs form_gate)
  CodeRuleHandler* code_rule = nullptr;          // /code-rules
  MemberHandler* member = nullptr;               // /members and the member signing links
  MaterialHandler* material = nullptr;           // /materials
  EquipmentHandler* equipment = nullptr;         // /equipments
  ProcessHandler* process = nullptr;             // /processes
  // /projects/:id/budget-sheets and /projects/:id/sheet-states (need form_gate)
  ProjectBudgetHandler* project_budget = nullptr;
  ProjectSheetStateHandler* project_sheet_state = nullptr;
  // /projects/:id/members, /goal-sheets, /stage-targets (need form_gate)
  ProjectMemberHandler* project_member = nullptr;
  ProjectGoalHandler* project_goal = nullptr;
  ProjectStageTargetHandler* project_stage_target = nullptr;
  FormConfigHandler* form_config = nullptr;  // /form-catalog, /form-settings
  // /document-template-catalog, /document-template-settings, /document-templates
  DocumentTemplateConfigHandler* document_template_config = nullptr;
  // The form gate of the write routes of the forms; their handler sets need it.
  FormGate* form_gate = nullptr;
  ApprovalFlowHandler* approval_flow = nullptr;                     // /approval-flows
  ApprovalHandler* approval = nullptr;                              // /approvals
  IntangibleAssetHandler* intangible_asset = nullptr;               // /finance/intangible-assets
  AIAnalysisHandler* ai_analysis = nullptr;                         // /ai-analyses
  ExportHandler* export_handler = nullptr;                          // POST /exports/xlsx
  UploadHandler* upload = nullptr;                                  // POST /upload
  AccountSubjectHandler* account_subject = nullptr;                 // /account-subjects
  AccountSubjectMappingHandler* account_subject_mapping = nullptr;  // /account-subject-mappings
  JournalEntryHandler* journal_entry = nullptr;                     // /journal-entries
  HRRecordHandler* hr_record = nullptr;                             // /hr-records
  ReportHandler* report = nullptr;                                  // /reports
  // /worklogs, /projects/:id/worklogs and the phone page /h5/worklog (needs form_gate)
  WorkLogHandler* work_log = nullptr;
  MaterialDocHandler* material_doc = nullptr;  // /material-docs (needs form_gate)
  InventoryHandler* inventory = nullptr;       // /projects/:id/inventory
  // /inspection-docs and /projects/:id/inspection-docs (needs form_gate)
  InspectionDocHandler* inspection_doc = nullptr;
  ArchiveHandler* archive = nullptr;        // /archive-categories, /archives
  AttachmentHandler* attachment = nullptr;  // /attachments
  // /projects/:id/documents, /projects/:id/document-templates and /documents
  ProjectDocumentHandler* project_document = nullptr;
  // GET /onlyoffice/local/dl, PUT /onlyoffice/local/save (root, local storage only)
  OnlyOfficeLocalHandler* onlyoffice_local = nullptr;
  DashboardHandler* dashboard = nullptr;            // /dashboard
  ProjectLedgerHandler* project_ledger = nullptr;   // /projects/:id/ledger
  ProjectReportHandler* project_report = nullptr;   // /projects/:id/budget-compare, rd-worktime-ratio
  BackupHandler* backup = nullptr;  // /backups (+ public GET /backups/download)
  UpgradeHandler* upgrade = nullptr;        // /upgrade
};

// Builds the router once at start-up. The client tree is the embedded web client unless
// another is given (tests).
std::unique_ptr<http::Router> NewRouter(const config::Config& cfg, const RouterDeps& deps);
std::unique_ptr<http::Router> NewRouter(const config::Config& cfg, const RouterDeps& deps,
                                        const embed::Tree& web);

// Where stored uploads live, relative to the working directory.
inline constexpr const char* kUploadsDir = attachmentcrud::kUploadsDir;

// The body of an "/api/" request that matches no route (91 bytes).
inline constexpr std::string_view kAPINotFoundBody =
    R"({"code":10004,"data":{},"message":"接口不存在或后端版本过旧，请重启后端"})";

// The bounds of a request target: a longer one answers 414, a query of more parameters 400,
// both with the 10001 envelope and before any route or gate runs. Neither the client's
// addresses nor any list's filters come near them.
inline constexpr size_t kMaxTargetBytes = 64 * 1024;
inline constexpr size_t kMaxQueryParams = 256;
inline constexpr std::string_view kTargetTooLongMessage = "请求地址不能超过 64KB";
inline constexpr std::string_view kTooManyQueryParamsMessage = "请求参数不能超过 256 个";

// GET "/uploads/*filepath": a stored file by its name (the last path segment).
void serveUpload(http::Context& c);
// The handler for unmatched requests: the 404 envelope for "/api/" paths, the client tree
// (or its entry page) otherwise.
http::HandlerFunc spaHandler(const embed::Tree& web);

// The routes whose handlers run long on the CPU (report generations, imports, exports):
// each takes a turn of heavy work behind its gates (Ctx::heavy_turn).
bool IsLongHandler(const http::RouteInfo& r);

}  // namespace tamrel::handler
