#pragma once
// The wiring of the server: every use case and every handler set is built here, once,
// from its plain constructor, in dependency order, and the handler sets are handed to
// the router. The components live as long as the container; nothing else builds them.
#include <memory>

#include "internal/config/config.hpp"
#include "internal/handler/ai_analysis_handler.hpp"
#include "internal/handler/approval_flow_handler.hpp"
#include "internal/handler/approval_handler.hpp"
#include "internal/handler/auth_handler.hpp"
#include "internal/handler/code_rule_handler.hpp"
#include "internal/handler/dashboard_handler.hpp"
#include "internal/handler/equipment_handler.hpp"
#include "internal/handler/export.hpp"
#include "internal/handler/document_template_config_handler.hpp"
#include "internal/handler/form_config_handler.hpp"
#include "internal/handler/form_gate.hpp"
#include "internal/handler/inspection_doc_handler.hpp"
#include "internal/handler/intangible_asset_handler.hpp"
#include "internal/handler/material_handler.hpp"
#include "internal/handler/material_stock_handler.hpp"
#include "internal/handler/member_handler.hpp"
#include "internal/handler/organization_handler.hpp"
#include "internal/handler/process_handler.hpp"
#include "internal/handler/project_batch_handler.hpp"
#include "internal/handler/project_budget_handler.hpp"
#include "internal/handler/project_document_handler.hpp"
#include "internal/handler/project_handler.hpp"
#include "internal/handler/project_ledger_handler.hpp"
#include "internal/handler/project_member_handler.hpp"
#include "internal/handler/project_sheet_state_handler.hpp"
#include "internal/handler/role_handler.hpp"
#include "internal/handler/router.hpp"
#include "internal/handler/upload.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/onlyoffice/service.hpp"
#include "internal/usecase/accountsubjectcrud/accountsubjectcrud.hpp"
#include "internal/usecase/accountsubjectmappingcrud/accountsubjectmappingcrud.hpp"
#include "internal/usecase/aianalysiscrud/aianalysiscrud.hpp"
#include "internal/usecase/approval/approval.hpp"
#include "internal/usecase/approvalflowcrud/approvalflowcrud.hpp"
#include "internal/usecase/archivecrud/archivecrud.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/dashboard/dashboard.hpp"
#include "internal/usecase/equipmentcrud/equipmentcrud.hpp"
#include "internal/usecase/documenttemplateconfigcrud/documenttemplateconfigcrud.hpp"
#include "internal/usecase/formconfigcrud/formconfigcrud.hpp"
#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"
#include "internal/usecase/inspectiondoccrud/inspectiondoccrud.hpp"
#include "internal/usecase/intangibleassetcrud/intangibleassetcrud.hpp"
#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "internal/usecase/materialcrud/materialcrud.hpp"
#include "internal/usecase/membercrud/membercrud.hpp"
#include "internal/usecase/organizationcrud/organizationcrud.hpp"
#include "internal/usecase/processcrud/processcrud.hpp"
#include "internal/usecase/projectbatch/projectbatch.hpp"
#include "internal/usecase/projectbudgetcrud/projectbudgetcrud.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectgoalcrud/projectgoalcrud.hpp"
#include "internal/usecase/projectmembercrud/projectmembercrud.hpp"
#include "internal/usecase/projectledger/projectledger.hpp"
#include "internal/usecase/projectoverview/projectoverview.hpp"
#include "internal/usecase/projectsheet/projectsheet.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "internal/usecase/rolecrud/rolecrud.hpp"
#include "internal/usecase/stagetargetcrud/stagetargetcrud.hpp"
#include "internal/usecase/usercrud/usercrud.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "internal/backup/service.hpp"
#include "internal/handler/upgrade_handler.hpp"
#include "internal/upgrade/service.hpp"
#include "platform/http/router.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::container {

// The components of one server process. Members are declared in the order they are
// built: each one's dependencies stand above it. The order is the depth-first order in
// which the router's needs are met: first the backup and upgrade services, then, for each
// field of RouterDeps in field order, the use cases that field's handler set needs and
// not yet built, then the handler set itself. The comments mark where each component
// that has not been written yet joins.
class Container {
 public:
  // Takes the database handle and the final configuration (the token secret resolved);
  // both must outlive the container. Touches neither the database nor the network.
  Container(sql::DB& db, const config::Config& cfg);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  sql::DB& db() const { return db_; }
  const config::Config& config() const { return cfg_; }
  authn::UseCase& authn() { return authn_; }
  backup::Service& backup() { return backup_; }
  upgrade::Service& upgrade() { return *upgrade_; }
  // One reference per handler set, for NewRouter.
  const handler::RouterDeps& router_deps() const { return deps_; }

 private:
  sql::DB& db_;
  const config::Config& cfg_;

  // backup Service (db, config), upgrade Service (config): built before any handler set.
  backup::Service backup_;
  std::unique_ptr<upgrade::Service> upgrade_;

  // Auth: the organisation use case first, whose lookups resolve the current
  // organisation of every gated request.
  organizationcrud::OrganizationCrud organizations_;
  authn::UseCase authn_;
  handler::AuthHandler auth_handler_;

  usercrud::UserCrud users_;
  handler::UserHandler user_handler_;
  rolecrud::RoleCrud roles_;
  handler::RoleHandler role_handler_;
  handler::OrganizationHandler organization_handler_;
  // Project: ProjectCrud, projectsheet; for projectoverview: ProjectMemberCrud,
  //   WorkLogCrud, StageTargetCrud, ProjectGoalCrud, ProjectBudgetCrud,
  //   ProjectDocumentCrud, MaterialDocCrud, InspectionDocCrud, then projectoverview;
  //   formconfigcrud, FormGate (below); ProjectHandler.
  projectcrud::ProjectCrud projects_;
  projectsheet::UseCase sheets_;
  formconfigcrud::UseCase form_settings_;
  handler::FormGate form_gate_;
  handler::ProjectHandler project_handler_;
  // ProjectBatch:
  projectbatch::UseCase batches_;
  handler::ProjectBatchHandler project_batch_handler_;
  // CodeRule:
  coderulecrud::CodeRuleCrud code_rules_;
  handler::CodeRuleHandler code_rule_handler_;
  // Member:
  membercrud::MemberCrud members_;
  handler::MemberHandler member_handler_;
  // Material, Equipment, Process: each its crud, then its handler set.
  materialcrud::MaterialCrud materials_;
  handler::MaterialHandler material_handler_;
  equipmentcrud::EquipmentCrud equipments_;
  handler::EquipmentHandler equipment_handler_;
  processcrud::ProcessCrud processes_;
  handler::ProcessHandler process_handler_;
  // ProjectMember: ProjectMemberHandler.
  projectmembercrud::ProjectMemberCrud project_members_;
  handler::ProjectMemberHandler project_member_handler_;
  // ProjectBudget: reporting (with the final-budget proposal), ProjectBudgetHandler.
  projectbudgetcrud::ProjectBudgetCrud budgets_;
  reporting::UseCase reports_;
  handler::ProjectBudgetHandler project_budget_handler_;
  // ProjectGoal, ProjectStageTarget: their handler sets.
  projectgoalcrud::ProjectGoalCrud goals_;
  handler::ProjectGoalHandler project_goal_handler_;
  stagetargetcrud::StageTargetCrud stage_targets_;
  handler::ProjectStageTargetHandler project_stage_target_handler_;
  handler::ProjectSheetStateHandler project_sheet_state_handler_;
  // FormConfig:
  handler::FormConfigHandler form_config_handler_;
  // DocumentTemplateConfig:
  documenttemplateconfigcrud::UseCase document_templates_;
  handler::DocumentTemplateConfigHandler document_template_config_handler_;
  // ProjectLedger: projectledger, ProjectLedgerHandler.
  // ProjectReport: ProjectReportHandler.
  // ProjectDocument: onlyoffice Service, projectdocumentexport, projectreportfill,
  //   ProjectDocumentHandler.
  onlyoffice::Service onlyoffice_;
  projectdocumentcrud::ProjectDocumentCrud project_documents_;
  projectreportfill::UseCase report_fill_;
  projectdocumentexport::UseCase document_exports_;
  handler::ProjectDocumentHandler project_document_handler_;
  // WorkLog, MaterialDoc, InspectionDoc: their handler sets.
  worklogcrud::WorkLogCrud work_logs_;
  handler::WorkLogHandler work_log_handler_;
  materialdoccrud::MaterialDocCrud material_docs_;
  handler::MaterialDocHandler material_doc_handler_;
  inspectiondoccrud::InspectionDocCrud inspection_docs_;
  handler::InspectionDocHandler inspection_doc_handler_;
  // Inventory: inventory, InventoryHandler.
  inventory::UseCase inventory_;
  handler::InventoryHandler inventory_handler_;

  approvalflowcrud::ApprovalFlowCrud approval_flows_;
  handler::ApprovalFlowHandler approval_flow_handler_;
  approval::UseCase approvals_;
  handler::ApprovalHandler approval_handler_;

  // AccountSubject, AccountSubjectMapping, JournalEntry, HRRecord: each its crud, then
  //   its handler set.
  accountsubjectcrud::AccountSubjectCrud account_subjects_;
  handler::AccountSubjectHandler account_subject_handler_;
  accountsubjectmappingcrud::AccountSubjectMappingCrud subject_mappings_;
  handler::AccountSubjectMappingHandler account_subject_mapping_handler_;
  journalentrycrud::JournalEntryCrud journal_;
  handler::JournalEntryHandler journal_entry_handler_;
  hrrecordcrud::HRRecordCrud hr_records_;
  handler::HRRecordHandler hr_record_handler_;
  // AIAnalysis:
  aianalysiscrud::AIAnalysisCrud ai_analyses_;
  handler::AIAnalysisHandler ai_analysis_handler_;
  // Report: the reporting use case (built with ProjectBudget above), ReportHandler.
  handler::ReportHandler report_handler_;
  // IntangibleAsset:
  intangibleassetcrud::IntangibleAssetCrud intangible_assets_;
  handler::IntangibleAssetHandler intangible_asset_handler_;
  // Archive:
  archivecrud::ArchiveCrud archives_;
  handler::ArchiveHandler archive_handler_;
  // Dashboard: dashboard, DashboardHandler.
  dashboard::UseCase dashboard_;
  handler::DashboardHandler dashboard_handler_;
  // The project overview (handed to the project handler set), the project ledger and the
  // project report previews; they need the work-log, material and report use cases above.
  projectoverview::UseCase project_overview_;
  projectledger::UseCase project_ledger_;
  handler::ProjectLedgerHandler project_ledger_handler_;
  handler::ProjectReportHandler project_report_handler_;

  handler::ExportHandler export_handler_;
  handler::UploadHandler upload_handler_;

  // Attachment:
  attachmentcrud::AttachmentCrud attachments_;
  handler::AttachmentHandler attachment_handler_;
  // OnlyOfficeLocal:
  handler::OnlyOfficeLocalHandler onlyoffice_local_handler_;
  // Backup: BackupHandler (backup Service, authn).
  handler::BackupHandler backup_handler_;
  // Upgrade: UpgradeHandler (upgrade Service, authn, db).
  handler::UpgradeHandler upgrade_handler_;

  handler::RouterDeps deps_;
};

// Builds every component; nothing fails here, so an error means a broken constructor.
std::unique_ptr<Container> Build(sql::DB& db, const config::Config& cfg);

// The HTTP engine with the components it serves: the router refers to the components,
// so they are kept together (the router is declared last and goes first).
struct Engine {
  std::unique_ptr<Container> components;
  std::unique_ptr<http::Router> router;
};

// Build, then arm the background services, then the router over the handler sets.
Engine NewEngine(sql::DB& db, const config::Config& cfg);

}  // namespace tamrel::container
