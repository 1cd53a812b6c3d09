/*
 * Builds the server's object graph and joins it to the router. The constructor creates the
 * services, use cases and handler sets in one initializer list, passing earlier members to later
 * ones, then collects pointers to the handler sets in deps_. Build puts the container on the heap,
 * and NewEngine starts the two background services before it builds the router over deps_. Use
 * cases are shared: one authn_, one projects_ and one form_gate_ serve many handler sets, so
 * whatever state such an object holds is common to them.
 */
#include "internal/container/container.hpp"

namespace tamrel::container {

// Members are initialised in the order the class declares them, whatever order this list is
// written in. A member that takes another one must therefore be declared below it; otherwise its
// constructor is handed an object that does not exist yet. For example, form_gate_ needs
// form_settings_, and project_handler_ needs projects_, form_gate_ and authn_. A new component
// goes at the same point in both the class and this list.
Container::Container(sql::DB& db, const config::Config& cfg)
    : db_(db),
      cfg_(cfg),
      backup_(db, cfg),
      upgrade_(std::make_unique<upgrade::Service>(cfg)),
      organizations_(db),
      authn_(db, cfg, organizations_),
      auth_handler_(handler::NewAuthHandler(authn_)),
      users_(db),
      user_handler_(handler::NewUserHandler(users_, authn_, cfg)),
      roles_(db),
      role_handler_(handler::NewRoleHandler(roles_, authn_)),
      organization_handler_(handler::NewOrganizationHandler(organizations_, authn_)),
      projects_(projectcrud::New(db)),
      sheets_(projectsheet::New(db)),
      form_settings_(db),
      form_gate_(handler::NewFormGate(form_settings_)),
      // The project record is the application sheet: its edits wait for a draft.
      project_handler_(handler::NewProjectHandler(
          projects_, form_gate_, authn_,
          [this](http::Context& c, uint64_t id, std::string_view sheet_type) {
            // Runs when the handler set calls it and reads sheets_ through the captured this. That
            // pointer stays good because the container can be neither copied nor moved: the
            // deleted copy operations leave it without move operations too.
            return handler::assertSheetMutable(c, sheets_, id, sheet_type);
          })),
      batches_(projectbatch::New(db)),
      project_batch_handler_(handler::NewProjectBatchHandler(batches_, projects_)),
      code_rules_(db),
      code_rule_handler_(handler::NewCodeRuleHandler(code_rules_, authn_)),
      members_(membercrud::New(db)),
      member_handler_(handler::NewMemberHandler(members_, authn_, cfg)),
      materials_(materialcrud::New(db)),
      material_handler_(handler::NewMaterialHandler(materials_, authn_)),
      equipments_(equipmentcrud::New(db)),
      equipment_handler_(handler::NewEquipmentHandler(equipments_, authn_)),
      processes_(processcrud::New(db)),
      process_handler_(handler::NewProcessHandler(processes_, authn_)),
      project_members_(projectmembercrud::New(db)),
      project_member_handler_(
          handler::NewProjectMemberHandler(project_members_, projects_, sheets_)),
      budgets_(projectbudgetcrud::New(db)),
      reports_(db),
      project_budget_handler_(
          handler::NewProjectBudgetHandler(budgets_, projects_, sheets_, reports_)),
      goals_(projectgoalcrud::New(db)),
      project_goal_handler_(handler::NewProjectGoalHandler(goals_, projects_, sheets_)),
      stage_targets_(stagetargetcrud::New(db)),
      project_stage_target_handler_(
          handler::NewProjectStageTargetHandler(stage_targets_, projects_, sheets_)),
      project_sheet_state_handler_(
          handler::NewProjectSheetStateHandler(sheets_, projects_, form_gate_)),
      form_config_handler_(handler::NewFormConfigHandler(form_settings_, authn_, organizations_)),
      document_templates_(documenttemplateconfigcrud::New(db)),
      document_template_config_handler_(handler::NewDocumentTemplateConfigHandler(
          document_templates_, authn_, organizations_)),
      onlyoffice_(cfg),
      project_documents_(projectdocumentcrud::New(db)),
      report_fill_(projectreportfill::New(projects_, project_members_, budgets_, stage_targets_,
                                          goals_)),
      document_exports_(projectdocumentexport::New(project_documents_, onlyoffice_)),
      project_document_handler_(project_documents_, projects_, onlyoffice_, document_exports_,
                                report_fill_, document_templates_),
      work_logs_(worklogcrud::New(db)),
      work_log_handler_(handler::NewWorkLogHandler(work_logs_, projects_, form_gate_, cfg)),
      material_docs_(materialdoccrud::New(db)),
      material_doc_handler_(
          handler::NewMaterialDocHandler(material_docs_, projects_, form_gate_, authn_)),
      inspection_docs_(inspectiondoccrud::New(db)),
      inspection_doc_handler_(
          handler::NewInspectionDocHandler(inspection_docs_, projects_, form_gate_)),
      inventory_(inventory::New(db)),
      inventory_handler_(handler::NewInventoryHandler(inventory_, projects_)),
      approval_flows_(approvalflowcrud::New(db)),
      approval_flow_handler_(handler::NewApprovalFlowHandler(approval_flows_, authn_)),
      approvals_(approval::New(db)),
      approval_handler_(handler::NewApprovalHandler(approvals_)),
      account_subjects_(accountsubjectcrud::New(db)),
      account_subject_handler_(account_subjects_, authn_),
      subject_mappings_(accountsubjectmappingcrud::New(db)),
      account_subject_mapping_handler_(subject_mappings_, authn_),
      journal_(journalentrycrud::New(db)),
      journal_entry_handler_(journal_, authn_),
      hr_records_(hrrecordcrud::New(db)),
      hr_record_handler_(handler::NewHRRecordHandler(hr_records_, authn_)),
      ai_analyses_(aianalysiscrud::New(db, &cfg)),
      ai_analysis_handler_(handler::NewAIAnalysisHandler(ai_analyses_, authn_)),
      report_handler_(handler::NewReportHandler(reports_, authn_)),
      intangible_assets_(intangibleassetcrud::New(db)),
      intangible_asset_handler_(handler::NewIntangibleAssetHandler(intangible_assets_, authn_)),
      archives_(archivecrud::New(db)),
      archive_handler_(handler::NewArchiveHandler(archives_, authn_)),
      dashboard_(dashboard::New(db)),
      dashboard_handler_(handler::NewDashboardHandler(dashboard_, authn_)),
      project_overview_(project_members_, work_logs_, stage_targets_, goals_, budgets_,
                        projectoverview::DocumentsFromTable(db), material_docs_, inspection_docs_),
      project_ledger_(projectledger::New(db)),
      project_ledger_handler_(handler::NewProjectLedgerHandler(project_ledger_, projects_)),
      project_report_handler_(handler::NewProjectReportHandler(reports_, projects_)),
      export_handler_(handler::NewExportHandler()),
      upload_handler_(handler::NewUploadHandler()),
      attachments_(attachmentcrud::New(db)),
      attachment_handler_(handler::NewAttachmentHandler(attachments_, db)),
      onlyoffice_local_handler_(
          handler::NewOnlyOfficeLocalHandler(onlyoffice_, project_documents_)),
      backup_handler_(backup_, authn_),

      upgrade_handler_(handler::NewUpgradeHandler(*upgrade_, authn_)) {
  // Filled in the field order of RouterDeps.
  deps_.auth = &auth_handler_;
  // deps_ owns nothing: its fields point at members of this same container, so they are valid for
  // as long as the container lives and must not be kept past it.
  deps_.user = &user_handler_;
  deps_.role = &role_handler_;
  deps_.organization = &organization_handler_;
  deps_.project = &project_handler_;
  deps_.project_batch = &project_batch_handler_;
  deps_.code_rule = &code_rule_handler_;
  deps_.member = &member_handler_;
  deps_.material = &material_handler_;
  deps_.equipment = &equipment_handler_;
  deps_.process = &process_handler_;
  deps_.project_budget = &project_budget_handler_;
  deps_.project_sheet_state = &project_sheet_state_handler_;
  deps_.project_member = &project_member_handler_;
  deps_.project_goal = &project_goal_handler_;
  deps_.project_stage_target = &project_stage_target_handler_;
  deps_.form_config = &form_config_handler_;
  deps_.document_template_config = &document_template_config_handler_;
  // The same gate object that the project, work-log, material, inspection and sheet-state handler
  // sets were built with, so the router's gates and those handler sets go by one set of form
  // settings.
  deps_.form_gate = &form_gate_;
  deps_.project_document = &project_document_handler_;
  deps_.approval_flow = &approval_flow_handler_;
  deps_.approval = &approval_handler_;
  deps_.intangible_asset = &intangible_asset_handler_;
  deps_.ai_analysis = &ai_analysis_handler_;
  deps_.hr_record = &hr_record_handler_;
  deps_.report = &report_handler_;
  deps_.work_log = &work_log_handler_;
  deps_.material_doc = &material_doc_handler_;
  deps_.inspection_doc = &inspection_doc_handler_;
  // The bare name used by the neighbouring fields is impossible here, because export is a reserved
  // word in C++.
  deps_.export_handler = &export_handler_;
  deps_.upload = &upload_handler_;
  deps_.account_subject = &account_subject_handler_;
  deps_.account_subject_mapping = &account_subject_mapping_handler_;
  deps_.journal_entry = &journal_entry_handler_;
  deps_.inventory = &inventory_handler_;
  deps_.archive = &archive_handler_;
  deps_.attachment = &attachment_handler_;
  // Filled in for any storage setting, although the local document routes exist only with local
  // document storage.
  deps_.onlyoffice_local = &onlyoffice_local_handler_;
  deps_.dashboard = &dashboard_handler_;
  deps_.project_ledger = &project_ledger_handler_;
  deps_.project_report = &project_report_handler_;
  // The overview needs the work-log, material and inspection use cases, which are built long after
  // project_handler_, so it cannot be a constructor argument and is handed over here instead. This
  // must happen before the handler set serves a request, and it does: the router is built after
  // the constructor has returned.
  project_handler_.SetOverview(&project_overview_);
  deps_.backup = &backup_handler_;
  deps_.upgrade = &upgrade_handler_;
}

// The container is created in place on the heap and keeps that address for life. Its handler sets
// and deps_ refer to its own members, so a container at a changing address would break them;
// passing the unique_ptr around does not move it.
std::unique_ptr<Container> Build(sql::DB& db, const config::Config& cfg) {
  return std::make_unique<Container>(db, cfg);
}

// The order is fixed: the components must exist before their services can be started or the router
// can refer to them. Returning the Engine by value is fine, since only the two owning pointers may
// move, not the objects behind them.
Engine NewEngine(sql::DB& db, const config::Config& cfg) {
  Engine e;
  e.components = Build(db, cfg);
  // The backup scheduler and the periodic update check are armed here, once per process,
  // before the router is built.
  e.components->backup().Start(Ctx::Background());
  e.components->upgrade().Start(Ctx::Background());
  // The router is given a reference to the deps_ inside the container, which the constructor has
  // filled completely by now.
  e.router = handler::NewRouter(cfg, e.components->router_deps());
  return e;
}

}  // namespace tamrel::container
