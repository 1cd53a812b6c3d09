/*
 * Keeps the server's routes as a text table and holds the router that NewEngine builds against it.
 * Rows parses the table afresh for each test that needs it, and Row turns a line into the full
 * path and the chain of steps the router should report. One test checks the totals of the table
 * itself, one compares table and router in both directions, and two send requests to see what an
 * unauthenticated caller, a trailing slash or a wrong method gets. The fixture builds a complete
 * engine for each test, so a route change has to be made in the table and in the server together.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "internal/container/container.hpp"
#include "internal/database/models.hpp"
#include "internal/handler/router.hpp"
#include "internal/logger/logger.hpp"
#include "platform/http/testing.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::container {
namespace {

using handler::kAPINotFoundBody;

// Every route of the server. Columns: state, group, method, path, operation, route gate.
//
// state   "pending" while the handler set is not written: such a route must not be
//         registered. A feature that lands turns its rows to "landed".
// group   root (path as it stands, no gate); the others lie under "/api/v1": public (no
//         gate), gated (the session gate), pprof (session gate, then the system_config
//         gate), ai (session gate, then the "ai" module gate).
// gate    "-", "form=<form code>" (the form gate with a fixed code), "sheet" (the form
//         gate of the sheet type), "onlinedoc" (the online-document gate).
constexpr std::string_view kRouteTable = R"(
# AuthHandler
landed  public POST   /auth/login                                          AuthHandler.Login                                   -
landed  gated  GET    /auth/me                                             AuthHandler.Me                                      -
landed  gated  PUT    /auth/me/account                                     AuthHandler.ChangeAccount                           -
landed  gated  PUT    /auth/me/password                                    AuthHandler.ChangePassword                          -
# ExportHandler
landed  gated  POST   /exports/xlsx                                        ExportHandler.Table                                 -
# UploadHandler
landed  gated  POST   /upload                                              UploadHandler.Upload                                -
# UserHandler
landed  public GET    /h5/sign/info                                        UserHandler.H5SignInfo                              -
landed  public PUT    /h5/sign                                             UserHandler.H5SaveSignature                         -
landed  gated  GET    /auth/me/signature                                   UserHandler.GetMySignature                          -
landed  gated  PUT    /auth/me/signature                                   UserHandler.UpdateMySignature                       -
landed  gated  GET    /users                                               UserHandler.List                                    -
landed  gated  GET    /users/options                                       UserHandler.Options                                 -
landed  gated  GET    /users/:id                                           UserHandler.Get                                     -
landed  gated  GET    /users/:id/signature                                 UserHandler.Signature                               -
landed  gated  POST   /users                                               UserHandler.Create                                  -
landed  gated  PUT    /users/:id                                           UserHandler.Update                                  -
landed  gated  POST   /users/:id/reset-password                            UserHandler.ResetPassword                           -
landed  gated  DELETE /users/:id                                           UserHandler.Delete                                  -
landed  gated  POST   /users/:id/sign-tokens                               UserHandler.IssueSignToken                          -
# RoleHandler
landed  gated  GET    /roles                                               RoleHandler.List                                    -
landed  gated  GET    /roles/:id                                           RoleHandler.Get                                     -
landed  gated  POST   /roles                                               RoleHandler.Create                                  -
landed  gated  PUT    /roles/:id                                           RoleHandler.Update                                  -
landed  gated  DELETE /roles/:id                                           RoleHandler.Delete                                  -
landed  gated  PUT    /roles/:id/users                                     RoleHandler.SetUsers                                -
# OrganizationHandler
landed  gated  GET    /organizations                                       OrganizationHandler.List                            -
landed  gated  GET    /organizations/:id                                   OrganizationHandler.Get                             -
landed  gated  POST   /organizations                                       OrganizationHandler.Create                          -
landed  gated  PUT    /organizations/:id                                   OrganizationHandler.Update                          -
landed  gated  DELETE /organizations/:id                                   OrganizationHandler.Delete                          -
landed  gated  PUT    /organizations/:id/users                             OrganizationHandler.SetUsers                        -
# CodeRuleHandler
landed  gated  GET    /code-rules                                          CodeRuleHandler.List                                -
landed  gated  POST   /code-rules/import                                   CodeRuleHandler.Import                              -
landed  gated  POST   /code-rules                                          CodeRuleHandler.Create                              -
landed  gated  GET    /code-rules/:id                                      CodeRuleHandler.Get                                 -
landed  gated  PUT    /code-rules/:id                                      CodeRuleHandler.Update                              -
landed  gated  DELETE /code-rules/:id                                      CodeRuleHandler.Delete                              -
# FormConfigHandler
landed  gated  GET    /form-catalog                                        FormConfigHandler.Catalog                           -
landed  gated  GET    /form-settings/current                               FormConfigHandler.Current                           -
landed  gated  PUT    /form-settings/:formCode                             FormConfigHandler.Save                              -
# ApprovalFlowHandler
landed  gated  GET    /approval-flows                                      ApprovalFlowHandler.List                            -
landed  gated  POST   /approval-flows                                      ApprovalFlowHandler.Create                          -
landed  gated  GET    /approval-flows/:id                                  ApprovalFlowHandler.Get                             -
landed  gated  PUT    /approval-flows/:id                                  ApprovalFlowHandler.Update                          -
landed  gated  DELETE /approval-flows/:id                                  ApprovalFlowHandler.Delete                          -
# ApprovalHandler
landed  gated  POST   /approvals/submit                                    ApprovalHandler.Submit                              -
landed  gated  POST   /approvals/:instanceId/act                           ApprovalHandler.Act                                 -
landed  gated  GET    /approvals                                           ApprovalHandler.GetByTarget                         -
# ArchiveHandler
landed  gated  GET    /archive-categories                                  ArchiveHandler.ListCategories                       -
landed  gated  GET    /archives                                            ArchiveHandler.List                                 -
landed  gated  POST   /archives                                            ArchiveHandler.Create                               -
landed  gated  GET    /archives/:id                                        ArchiveHandler.Get                                  -
landed  gated  GET    /archives/:id/documents                              ArchiveHandler.ListDocuments                        -
landed  gated  DELETE /archives/:id                                        ArchiveHandler.Delete                               -
# AttachmentHandler
landed  gated  GET    /attachments                                         AttachmentHandler.List                              -
landed  gated  POST   /attachments                                         AttachmentHandler.Create                            -
landed  gated  GET    /attachments/:id/download                            AttachmentHandler.Download                          -
landed  gated  DELETE /attachments/:id                                     AttachmentHandler.Delete                            -
# ProjectHandler
landed  gated  GET    /projects                                            ProjectHandler.List                                 -
landed  gated  GET    /projects/options                                    ProjectHandler.Options                              -
landed  gated  GET    /projects/export                                     ProjectHandler.Export                               -
landed  gated  GET    /projects/form-export                                ProjectHandler.ExportForm                           -
landed  gated  GET    /projects/import/template                            ProjectHandler.ExportTemplate                       -
landed  gated  POST   /projects                                            ProjectHandler.Create                               form=project_application
landed  gated  POST   /projects/import                                     ProjectHandler.Import                               form=project_application
landed  gated  GET    /projects/:id                                        ProjectHandler.Get                                  -
landed  gated  PUT    /projects/:id                                        ProjectHandler.Update                               form=project_application
landed  gated  PUT    /projects/:id/status                                 ProjectHandler.UpdateStatus                         -
landed  gated  PUT    /projects/:id/order-numbers                          ProjectHandler.UpdateOrderNumbers                   -
landed  gated  GET    /projects/:id/order-numbers/usage                    ProjectHandler.OrderNumberUsages                    -
landed  gated  DELETE /projects/:id                                        ProjectHandler.Delete                               form=project_application
landed  gated  GET    /projects/:id/overview                               ProjectHandler.Overview                             -
# ProjectBatchHandler
landed  gated  GET    /projects/:id/batches                                ProjectBatchHandler.List                            -
landed  gated  GET    /projects/:id/batches/availability                   ProjectBatchHandler.Availability                    -
landed  gated  POST   /projects/:id/batches                                ProjectBatchHandler.Generate                        form=project_application
# ProjectMemberHandler
landed  gated  GET    /projects/:id/members                                ProjectMemberHandler.List                           -
landed  gated  PUT    /projects/:id/members                                ProjectMemberHandler.Set                            form=project_members
# ProjectBudgetHandler
landed  gated  GET    /projects/:id/budget-sheets/:sheetType               ProjectBudgetHandler.List                           -
landed  gated  PUT    /projects/:id/budget-sheets/:sheetType               ProjectBudgetHandler.Replace                        sheet
landed  gated  GET    /projects/:id/budget-sheets/:sheetType/generate      ProjectBudgetHandler.Generate                       -
# ProjectGoalHandler
landed  gated  GET    /projects/:id/goal-sheets/:sheetType                 ProjectGoalHandler.List                             -
landed  gated  PUT    /projects/:id/goal-sheets/:sheetType                 ProjectGoalHandler.Replace                          sheet
# ProjectStageTargetHandler
landed  gated  GET    /projects/:id/stage-targets                          ProjectStageTargetHandler.List                      -
landed  gated  PUT    /projects/:id/stage-targets                          ProjectStageTargetHandler.Replace                   form=project_stage_targets
# ProjectSheetStateHandler
landed  gated  GET    /projects/:id/sheet-states/:sheetType                ProjectSheetStateHandler.Get                        -
landed  gated  POST   /projects/:id/sheet-states/:sheetType/effect         ProjectSheetStateHandler.Effect                     sheet
landed  gated  POST   /projects/:id/sheet-states/:sheetType/uneffect       ProjectSheetStateHandler.Uneffect                   sheet
landed  gated  POST   /projects/:id/sheet-states/:sheetType/snapshot       ProjectSheetStateHandler.SaveSnapshot               sheet
# MemberHandler
landed  public GET    /h5/member-sign/info                                 MemberHandler.H5SignInfo                            -
landed  public PUT    /h5/member-sign                                      MemberHandler.H5SaveSignature                       -
landed  gated  GET    /members                                             MemberHandler.List                                  -
landed  gated  POST   /members/import                                      MemberHandler.Import                                -
landed  gated  POST   /members                                             MemberHandler.Create                                -
landed  gated  GET    /members/:id                                         MemberHandler.Get                                   -
landed  gated  PUT    /members/:id                                         MemberHandler.Update                                -
landed  gated  DELETE /members/:id                                         MemberHandler.Delete                                -
landed  gated  POST   /members/:id/sign-tokens                             MemberHandler.IssueSignToken                        -
# WorkLogHandler
landed  public GET    /h5/worklog                                          WorkLogHandler.H5SignInfo                           -
landed  public PUT    /h5/worklog/sign                                     WorkLogHandler.H5Sign                               -
landed  gated  GET    /worklogs/daily-hours                                WorkLogHandler.DailyHours                           -
landed  gated  GET    /worklogs/month-lock                                 WorkLogHandler.MonthLock                            -
landed  gated  GET    /projects/:id/worklogs                               WorkLogHandler.List                                 -
landed  gated  POST   /projects/:id/worklogs                               WorkLogHandler.Create                               form=work_log
landed  gated  POST   /projects/:id/worklogs/import                        WorkLogHandler.Import                               form=work_log
landed  gated  GET    /projects/:id/worklogs/material-requisition          WorkLogHandler.MaterialRequisition                  -
landed  gated  GET    /projects/:id/worklogs/effective-hours               WorkLogHandler.EffectiveWeekHours                   -
landed  gated  PUT    /worklogs/:wlId                                      WorkLogHandler.Update                               form=work_log
landed  gated  PUT    /worklogs/:wlId/improve                              WorkLogHandler.Improve                              form=work_log
landed  gated  DELETE /worklogs/:wlId                                      WorkLogHandler.Delete                               form=work_log
landed  gated  POST   /worklogs/:wlId/effect                               WorkLogHandler.Effect                               form=work_log
landed  gated  POST   /worklogs/:wlId/uneffect                             WorkLogHandler.Uneffect                             form=work_log
landed  gated  GET    /worklogs/:wlId                                      WorkLogHandler.Get                                  -
landed  gated  GET    /worklogs/:wlId/sign-tasks                           WorkLogHandler.ListSignTasks                        -
landed  gated  POST   /worklogs/:wlId/sign-tasks                           WorkLogHandler.IssueSignTask                        form=work_log
landed  gated  POST   /worklogs/:wlId/snapshot                             WorkLogHandler.SaveSnapshot                         form=work_log
# HRRecordHandler
landed  gated  GET    /hr-records                                          HRRecordHandler.List                                -
landed  gated  GET    /hr-records/delete-check                             HRRecordHandler.CheckDelete                         -
landed  gated  POST   /hr-records/import                                   HRRecordHandler.Import                              -
landed  gated  DELETE /hr-records                                          HRRecordHandler.Delete                              -
# MaterialDocHandler
landed  gated  GET    /projects/:id/material-docs                          MaterialDocHandler.List                             -
landed  gated  POST   /projects/:id/material-docs                          MaterialDocHandler.Create                           -
landed  gated  GET    /projects/:id/estimate                               MaterialDocHandler.GetEstimate                      -
landed  gated  PUT    /projects/:id/estimate                               MaterialDocHandler.SaveEstimate                     form=material_estimate
landed  gated  GET    /projects/:id/material-over-issue                    MaterialDocHandler.MaterialOverIssue                -
landed  gated  GET    /material-doc-items/:itemId/bom                      MaterialDocHandler.GetBOM                           -
landed  gated  PUT    /material-doc-items/:itemId/bom                      MaterialDocHandler.SaveBOM                          -
landed  gated  DELETE /material-docs/receive                               MaterialDocHandler.DeleteReceiveByRange             form=material_receipt
landed  gated  GET    /material-docs/:mdId                                 MaterialDocHandler.Get                              -
landed  gated  PUT    /material-docs/:mdId                                 MaterialDocHandler.Update                           -
landed  gated  GET    /material-docs/:mdId/issue-preview                   MaterialDocHandler.GetIssuePreview                  -
landed  gated  POST   /material-docs/:mdId/effect                          MaterialDocHandler.Effect                           -
landed  gated  POST   /material-docs/:mdId/uneffect                        MaterialDocHandler.Uneffect                         -
landed  gated  POST   /material-docs/:mdId/snapshot                        MaterialDocHandler.SaveSnapshot                     -
landed  gated  DELETE /material-docs/:mdId                                 MaterialDocHandler.Delete                           -
landed  gated  GET    /projects/:id/material-ledger                        MaterialDocHandler.ListProjectMaterialLedger        -
landed  gated  POST   /material-docs/receive/import                        MaterialDocHandler.ImportReceive                    form=material_receipt
landed  gated  GET    /material-ledger                                     MaterialDocHandler.ListMaterialLedger               -
landed  gated  GET    /material-ledger/export                              MaterialDocHandler.ExportMaterialLedger             -
# InspectionDocHandler
landed  gated  GET    /inspection-docs/meta                                InspectionDocHandler.Meta                           -
landed  gated  GET    /projects/:id/inspection-docs                        InspectionDocHandler.List                           -
landed  gated  POST   /projects/:id/inspection-docs                        InspectionDocHandler.Create                         form=inspection_doc
landed  gated  GET    /inspection-docs/:insId                              InspectionDocHandler.Get                            -
landed  gated  PUT    /inspection-docs/:insId                              InspectionDocHandler.Update                         form=inspection_doc
landed  gated  DELETE /inspection-docs/:insId                              InspectionDocHandler.Delete                         form=inspection_doc
landed  gated  POST   /inspection-docs/:insId/effect                       InspectionDocHandler.Effect                         form=inspection_doc
landed  gated  POST   /inspection-docs/:insId/uneffect                     InspectionDocHandler.Uneffect                       form=inspection_doc
landed  gated  POST   /inspection-docs/:insId/snapshot                     InspectionDocHandler.SaveSnapshot                   form=inspection_doc
# InventoryHandler
landed  gated  GET    /projects/:id/inventory                              InventoryHandler.List                               -
# MaterialHandler
landed  gated  GET    /materials                                           MaterialHandler.List                                -
landed  gated  POST   /materials/import                                    MaterialHandler.Import                              -
landed  gated  POST   /materials                                           MaterialHandler.Create                              -
landed  gated  GET    /materials/:id                                       MaterialHandler.Get                                 -
landed  gated  PUT    /materials/:id                                       MaterialHandler.Update                              -
landed  gated  DELETE /materials/:id                                       MaterialHandler.Delete                              -
# EquipmentHandler
landed  gated  GET    /equipments                                          EquipmentHandler.List                               -
landed  gated  POST   /equipments/import                                   EquipmentHandler.Import                             -
landed  gated  POST   /equipments                                          EquipmentHandler.Create                             -
landed  gated  GET    /equipments/:id                                      EquipmentHandler.Get                                -
landed  gated  PUT    /equipments/:id                                      EquipmentHandler.Update                             -
landed  gated  DELETE /equipments/:id                                      EquipmentHandler.Delete                             -
# ProcessHandler
landed  gated  GET    /processes                                           ProcessHandler.List                                 -
landed  gated  POST   /processes/import                                    ProcessHandler.Import                               -
landed  gated  POST   /processes                                           ProcessHandler.Create                               -
landed  gated  GET    /processes/:id                                       ProcessHandler.Get                                  -
landed  gated  PUT    /processes/:id                                       ProcessHandler.Update                               -
landed  gated  DELETE /processes/:id                                       ProcessHandler.Delete                               -
# AccountSubjectHandler
landed  gated  GET    /account-subjects                                    AccountSubjectHandler.List                          -
landed  gated  POST   /account-subjects                                    AccountSubjectHandler.Create                        -
# AccountSubjectMappingHandler
landed  gated  GET    /account-subject-mappings                            AccountSubjectMappingHandler.List                   -
landed  gated  PUT    /account-subject-mappings/:standardSubjectId         AccountSubjectMappingHandler.Save                   -
landed  gated  DELETE /account-subject-mappings/:standardSubjectId         AccountSubjectMappingHandler.Delete                 -
# JournalEntryHandler
landed  gated  GET    /journal-entries                                     JournalEntryHandler.List                            -
landed  gated  GET    /journal-entries/export                              JournalEntryHandler.Export                          -
landed  gated  POST   /journal-entries/import                              JournalEntryHandler.Import                          -
landed  gated  DELETE /journal-entries                                     JournalEntryHandler.DeleteByRange                   -
# IntangibleAssetHandler
landed  gated  GET    /finance/intangible-assets                           IntangibleAssetHandler.List                         -
landed  gated  POST   /finance/intangible-assets                           IntangibleAssetHandler.Create                       -
landed  gated  GET    /finance/intangible-assets/order-numbers             IntangibleAssetHandler.ListOrderNumbers             -
landed  gated  GET    /finance/intangible-assets/:id                       IntangibleAssetHandler.Get                          -
landed  gated  PUT    /finance/intangible-assets/:id                       IntangibleAssetHandler.Update                       -
landed  gated  DELETE /finance/intangible-assets/:id                       IntangibleAssetHandler.Delete                       -
# ReportHandler
landed  gated  GET    /finance/monthly-burn                                ReportHandler.ListMonthlyBurn                       -
landed  gated  GET    /finance/monthly-burn/:id                            ReportHandler.GetMonthlyBurn                        -
landed  gated  POST   /finance/monthly-burn/generate                       ReportHandler.GenerateMonthlyBurn                   -
landed  gated  GET    /finance/monthly-equipment-fee                       ReportHandler.ListMonthlyEquipmentFee               -
landed  gated  GET    /finance/monthly-equipment-fee/:id                   ReportHandler.GetMonthlyEquipmentFee                -
landed  gated  POST   /finance/monthly-equipment-fee                       ReportHandler.SaveMonthlyEquipmentFee               -
landed  gated  PUT    /finance/monthly-equipment-fee/:id                   ReportHandler.UpdateMonthlyEquipmentFee             -
landed  gated  GET    /reports/aggregate/:id/rows/:rowId/sources           ReportHandler.ListRowSources                        -
landed  gated  DELETE /reports/aggregate/:id                               ReportHandler.DeleteAggregate                       -
landed  gated  GET    /reports/archive-options                             ReportHandler.ListArchiveOptions                    -
landed  gated  GET    /reports/worktime                                    ReportHandler.ListWorktime                          -
landed  gated  GET    /reports/worktime/:id                                ReportHandler.GetWorktime                           -
landed  gated  GET    /reports/rd-salary-allocation                        ReportHandler.ListRDSalaryAllocation                -
landed  gated  GET    /reports/rd-salary-allocation/:id                    ReportHandler.GetRDSalaryAllocation                 -
landed  gated  GET    /reports/rd-cost-center-allocation                   ReportHandler.ListRDCostCenterAllocation            -
landed  gated  GET    /reports/rd-cost-center-allocation/:id               ReportHandler.GetRDCostCenterAllocation             -
landed  gated  GET    /reports/rd-labor-cost-summary                       ReportHandler.ListRDLaborCostSummary                -
landed  gated  GET    /reports/rd-labor-cost-summary/:id                   ReportHandler.GetRDLaborCostSummary                 -
landed  gated  GET    /reports/rd-aux-ledger                               ReportHandler.ListRDAux                             -
landed  gated  GET    /reports/rd-aux-ledger/:id                           ReportHandler.GetRDAux                              -
landed  gated  GET    /reports/rd-aux-summary                              ReportHandler.ListRDAuxSummary                      -
landed  gated  GET    /reports/rd-aux-summary/:id                          ReportHandler.GetRDAuxSummary                       -
landed  gated  GET    /reports/budget-compare                              ReportHandler.ListBudgetCompare                     -
landed  gated  GET    /reports/budget-compare/:id                          ReportHandler.GetBudgetCompare                      -
landed  gated  GET    /reports/cost-compare                                ReportHandler.ListCostCompare                       -
landed  gated  GET    /reports/cost-compare/:id                            ReportHandler.GetCostCompare                        -
landed  gated  GET    /reports/rd-product-trial                            ReportHandler.ListRDProductTrial                    -
landed  gated  GET    /reports/rd-product-trial/:id                        ReportHandler.GetRDProductTrial                     -
landed  gated  GET    /reports/rd-product-trial-pass-rate                  ReportHandler.ListRDProductTrialPassRate            -
landed  gated  GET    /reports/rd-product-trial-pass-rate/:id              ReportHandler.GetRDProductTrialPassRate             -
landed  gated  GET    /reports/rd-product-trial-pass-rate-summary          ReportHandler.ListRDProductTrialPassRateSummary     -
landed  gated  GET    /reports/rd-product-trial-pass-rate-summary/:id      ReportHandler.GetRDProductTrialPassRateSummary      -
landed  gated  GET    /reports/rd-product-destination                      ReportHandler.ListRDProductDestination              -
landed  gated  GET    /reports/rd-product-destination/:id                  ReportHandler.GetRDProductDestination               -
landed  gated  GET    /reports/project-headcount                           ReportHandler.ListProjectHeadcount                  -
landed  gated  GET    /reports/project-headcount/:id                       ReportHandler.GetProjectHeadcount                   -
landed  gated  GET    /reports/rd-project-person-ratio                     ReportHandler.ListRDProjectPersonRatio              -
landed  gated  GET    /reports/rd-project-person-ratio/:id                 ReportHandler.GetRDProjectPersonRatio               -
landed  gated  GET    /reports/rd-annual-worktime                          ReportHandler.ListRDAnnualWorktime                  -
landed  gated  GET    /reports/rd-annual-worktime/:id                      ReportHandler.GetRDAnnualWorktime                   -
landed  gated  GET    /reports/equipment-usage-time                        ReportHandler.ListEquipmentUsageTime                -
landed  gated  GET    /reports/equipment-usage-time/:id                    ReportHandler.GetEquipmentUsageTime                 -
landed  gated  GET    /reports/rd-annual-expense-summary                   ReportHandler.ListRDAnnualExpenseSummary            -
landed  gated  GET    /reports/rd-annual-expense-summary/:id               ReportHandler.GetRDAnnualExpenseSummary             -
landed  gated  GET    /reports/rd-monthly-expense-ledger                   ReportHandler.ListRDMonthlyExpenseLedger            -
landed  gated  GET    /reports/rd-monthly-expense-ledger/:id               ReportHandler.GetRDMonthlyExpenseLedger             -
landed  gated  GET    /reports/rd-monthly-worktime-summary                 ReportHandler.ListRDMonthlyWorktimeSummary          -
landed  gated  GET    /reports/rd-monthly-worktime-summary/:id             ReportHandler.GetRDMonthlyWorktimeSummary           -
landed  gated  POST   /reports/budget-compare/generate                     ReportHandler.GenerateBudgetCompare                 -
landed  gated  POST   /reports/cost-compare/generate                       ReportHandler.GenerateCostCompare                   -
landed  gated  POST   /reports/worktime/generate                           ReportHandler.GenerateWorktime                      -
landed  gated  POST   /reports/rd-salary-allocation/generate               ReportHandler.GenerateRDSalaryAllocation            -
landed  gated  POST   /reports/rd-cost-center-allocation/generate          ReportHandler.GenerateRDCostCenterAllocation        -
landed  gated  POST   /reports/rd-labor-cost-summary/generate              ReportHandler.GenerateRDLaborCostSummary            -
landed  gated  POST   /reports/rd-product-trial/generate                   ReportHandler.GenerateRDProductTrial                -
landed  gated  POST   /reports/rd-product-trial-pass-rate/generate         ReportHandler.GenerateRDProductTrialPassRate        -
landed  gated  POST   /reports/rd-product-trial-pass-rate-summary/generate ReportHandler.GenerateRDProductTrialPassRateSummary -
landed  gated  POST   /reports/rd-product-destination/generate             ReportHandler.GenerateRDProductDestination          -
landed  gated  POST   /reports/project-headcount/generate                  ReportHandler.GenerateProjectHeadcount              -
landed  gated  POST   /reports/rd-project-person-ratio/generate            ReportHandler.GenerateRDProjectPersonRatio          -
landed  gated  POST   /reports/rd-annual-worktime/generate                 ReportHandler.GenerateRDAnnualWorktime              -
landed  gated  POST   /reports/equipment-usage-time/generate               ReportHandler.GenerateEquipmentUsageTime            -
landed  gated  POST   /reports/rd-annual-expense-summary/generate          ReportHandler.GenerateRDAnnualExpenseSummary        -
landed  gated  POST   /reports/rd-monthly-expense-ledger/generate          ReportHandler.GenerateRDMonthlyExpenseLedger        -
landed  gated  POST   /reports/rd-monthly-worktime-summary/generate        ReportHandler.GenerateRDMonthlyWorktimeSummary      -
landed  gated  POST   /reports/rd-aux-ledger/generate                      ReportHandler.GenerateRDAux                         -
landed  gated  POST   /reports/rd-aux-summary/generate                     ReportHandler.GenerateRDAuxSummary                  -
# ProjectDocumentHandler
landed  gated  GET    /projects/:id/documents                              ProjectDocumentHandler.List                         -
landed  gated  GET    /projects/:id/document-templates                     ProjectDocumentHandler.ListTemplates                onlinedoc
landed  gated  POST   /projects/:id/documents                              ProjectDocumentHandler.Create                       -
landed  gated  POST   /projects/:id/documents/online                       ProjectDocumentHandler.CreateOnline                 onlinedoc
landed  gated  PUT    /documents/:docId                                    ProjectDocumentHandler.Update                       -
landed  gated  DELETE /documents/:docId                                    ProjectDocumentHandler.Delete                       -
landed  gated  POST   /documents/:docId/finalize                           ProjectDocumentHandler.Finalize                     -
landed  gated  POST   /documents/:docId/unfinalize                         ProjectDocumentHandler.Unfinalize                   -
landed  gated  GET    /documents/:docId/onlyoffice-config                  ProjectDocumentHandler.OnlyOfficeConfig             -
landed  gated  POST   /documents/:docId/export-pdf                         ProjectDocumentHandler.ExportPDF                    -
# DocumentTemplateConfigHandler
landed  gated  GET    /document-template-catalog                           DocumentTemplateConfigHandler.Catalog               -
landed  gated  PUT    /document-template-settings                          DocumentTemplateConfigHandler.Save                  -
landed  gated  POST   /document-templates                                  DocumentTemplateConfigHandler.Upload                -
landed  gated  GET    /document-templates/:id/file                         DocumentTemplateConfigHandler.Download              -
landed  gated  PUT    /document-templates/:id/file                         DocumentTemplateConfigHandler.ReplaceFile           -
landed  gated  PUT    /document-templates/:id/remark                       DocumentTemplateConfigHandler.UpdateRemark          -
landed  gated  DELETE /document-templates/:id                              DocumentTemplateConfigHandler.Delete                -
# AIAnalysisHandler
landed  ai     GET    /ai-analyses                                         AIAnalysisHandler.List                              -
landed  ai     POST   /ai-analyses/generate                                AIAnalysisHandler.Generate                          -
landed  ai     GET    /ai-analyses/review-config                           AIAnalysisHandler.ReviewConfig                      -
landed  ai     POST   /ai-analyses/audit-reviews                           AIAnalysisHandler.SubmitAudit                       -
landed  ai     POST   /ai-analyses/batch-reviews                           AIAnalysisHandler.SubmitBatch                       -
landed  ai     GET    /ai-analyses/:id                                     AIAnalysisHandler.Get                               -
landed  ai     GET    /ai-analyses/:id/file                                AIAnalysisHandler.ResultFile                        -
landed  ai     GET    /ai-analyses/:id/export/:format                      AIAnalysisHandler.Export                            -
# ProjectLedgerHandler
landed  gated  GET    /projects/:id/ledger                                 ProjectLedgerHandler.List                           -
# ProjectReportHandler
landed  gated  GET    /projects/:id/budget-compare                         ProjectReportHandler.BudgetCompare                  -
landed  gated  GET    /projects/:id/rd-worktime-ratio                      ProjectReportHandler.RDWorktimeRatio                -
# DashboardHandler
landed  gated  GET    /dashboard                                           DashboardHandler.Summary                            -
landed  gated  GET    /dashboard/project-rd-ratio                          DashboardHandler.ProjectRDRatio                     -
landed  gated  GET    /dashboard/rd-worktime-progress                      DashboardHandler.RDWorktimeProgress                 -
# BackupHandler
landed  public GET    /backups/download                                    BackupHandler.Download                              -
landed  gated  GET    /backups                                             BackupHandler.Status                                -
landed  gated  POST   /backups/run                                         BackupHandler.Run                                   -
landed  gated  POST   /backups/files/:name/link                            BackupHandler.DownloadLink                          -
# UpgradeHandler
landed  gated  GET    /upgrade/status                                      UpgradeHandler.Status                               -
landed  gated  POST   /upgrade/check                                       UpgradeHandler.Check                                -
landed  gated  POST   /upgrade/apply                                       UpgradeHandler.Apply                                -
landed  gated  POST   /upgrade/upload                                      UpgradeHandler.Upload                               -
# the profiling group
landed  pprof  GET    /debug/pprof/                                        pprof.Index                                         -
landed  pprof  GET    /debug/pprof/profile                                 pprof.Profile                                       -
landed  pprof  GET    /debug/pprof/trace                                   pprof.Trace                                         -
landed  pprof  GET    /debug/pprof/symbol                                  pprof.Symbol                                        -
landed  pprof  POST   /debug/pprof/symbol                                  pprof.Symbol                                        -
landed  pprof  GET    /debug/pprof/heap                                    pprof.Heap                                          -
landed  pprof  GET    /debug/pprof/allocs                                  pprof.Allocs                                        -
landed  pprof  GET    /debug/pprof/threads                                 pprof.Threads                                       -
landed  pprof  GET    /debug/pprof/threadcreate                            pprof.ThreadCreate                                  -
landed  pprof  GET    /debug/pprof/block                                   pprof.Block                                         -
landed  pprof  GET    /debug/pprof/mutex                                   pprof.Mutex                                         -
# the root; the local document routes exist only with local document storage
landed  root   GET    /health                                              Health                                              -
landed  root   GET    /uploads/*filepath                                   serveUpload                                         -
landed  root   GET    /onlyoffice/local/dl                                 OnlyOfficeLocalHandler.Download                     -
landed  root   PUT    /onlyoffice/local/save                               OnlyOfficeLocalHandler.Save                         -
)";

// One parsed line of the table. The group decides the path prefix and the leading gates, the gate
// column adds at most one further step, and the operation closes the chain.
struct Row {
  // True for a row that must not be registered yet. At present no row of the table is in that
  // state, so the whole table is expected in the router.
  bool pending = false;
  // These hold the words of the table unchanged: path is still without the prefix, and gate is "-"
  // when the route has no gate of its own. Use FullPath, not path, to compare with what the router
  // reports.
  std::string group, method, path, operation, gate;

  // Root rows stand as written, while the other groups get the prefix: "/health" stays "/health",
  // and "/users/:id" becomes "/api/v1/users/:id". Parameters keep their names, because the router
  // reports its patterns in the same form.
  std::string FullPath() const { return group == "root" ? path : "/api/v1" + path; }
  // The steps the router lists for the route: group gates, route gate, operation.
  std::vector<std::string> Steps() const {
    // Order matters, since the result is compared as a whole with the router's own list. A pprof
    // row for the heap gives Auth, requireSystemConfig, pprof.Heap, while the health row gives the
    // single step Health.
    std::vector<std::string> s;
    // The session gate comes first in the three closed groups, because the module gates after it
    // judge the user that it has established. Rows in the public and root groups get no group
    // step.
    if (group == "gated" || group == "pprof" || group == "ai") s.push_back("Auth");
    if (group == "pprof") s.push_back("requireSystemConfig");
    // This gate is listed under the name of the handler set that supplies it, unlike the system
    // configuration gate above, which stands alone. The strings must match the router's step names
    // letter for letter.
    if (group == "ai") s.push_back("AIAnalysisHandler.requireAI");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and does not scan the rest of the word.
    if (gate.rfind("form=", 0) == 0) {
      // The prefix is five characters long, so "form=work_log" leaves "work_log" and gives
      // "FormGate.RequireWrite(work_log)". The form code is part of the step name, which means
      // that a route guarded by the wrong form fails the comparison too.
      s.push_back("FormGate.RequireWrite(" + gate.substr(5) + ")");
    } else if (gate == "sheet") {
      // The word in brackets is the name of the path parameter and not a form code: the form
      // depends on the sheet type in the request. The rows with this gate all carry :sheetType in
      // their path.
      s.push_back("FormGate.RequireSheetTypeWrite(sheetType)");
    } else if (gate == "onlinedoc") {
      // Any other word in the gate column, "-" included, adds no step here. A misspelt gate
      // therefore shows up as a step missing from the expected chain.
      s.push_back("ProjectDocumentHandler.RequireOnlineDoc");
    }
    // The operation is the last step, after the gates, so a request that a gate refuses does not
    // get as far as the handler.
    s.push_back(operation);
    return s;
  }
};

// Reads the table into rows, in the order of the text. The checks inside are EXPECT and not ASSERT
// because an ASSERT returns without a value, which a function with a result does not allow. A
// malformed line is thus reported in the calling test and still added to the result.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  // The braces matter. With round brackets the line would declare a function named in that takes a
  // std::string, and the reads below would not compile.
  std::istringstream in{std::string(kRouteTable)};
  std::string line;
  while (std::getline(in, line)) {
    // The raw string starts with a line break, so the first line read is empty. The headings of
    // the handler sets start with a hash sign; both kinds are skipped before the columns are read.
    if (line.empty() || line.front() == '#') continue;
    std::istringstream f(line);
    Row r;
    std::string state;
    // Columns are split at any run of blanks, so their alignment in the table is free, but no
    // column may contain a blank. Words after the sixth are ignored.
    f >> state >> r.group >> r.method >> r.path >> r.operation >> r.gate;
    // Only the exact word "pending" marks a row as pending below. Without this check a misspelt
    // state would quietly count as landed.
    EXPECT_TRUE(state == "pending" || state == "landed") << line;
    // A group that is not known would get the API prefix and no group gate, just as a public row
    // does, so a slip in this column has to be caught here.
    EXPECT_TRUE(r.group == "root" || r.group == "public" || r.group == "gated" ||
                r.group == "pprof" || r.group == "ai")
        << line;
    // Catches a line that is short of a word. If one is left out in the middle, the later words
    // move one place to the left, and it is the last column that ends up empty.
    EXPECT_FALSE(r.gate.empty()) << line;
    r.pending = state == "pending";
    // The row is used up here and built anew for the next line, so a short line cannot keep words
    // from the line before it.
    rows.push_back(std::move(r));
  }
  return rows;
}

// A concrete target for a pattern: every parameter filled in.
std::string Target(const std::string& pattern) {
  // Copies the pattern character by character and replaces each parameter on the way.
  // "/api/v1/users/:id/signature" becomes "/api/v1/users/1/signature", and a pattern without
  // parameters comes back as it was.
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    // A colon starts a parameter that covers one path segment; a star starts one that takes the
    // whole rest of the path.
    if (pattern[i] == ':' || pattern[i] == '*') {
      bool rest = pattern[i] == '*';
      // The end of the parameter's name is the next slash. There is none when the parameter is the
      // last segment, as in "/users/:id".
      size_t j = pattern.find('/', i);
      out += rest ? "/none.png" : "1";
      // Nothing can follow a star parameter or a parameter in the last segment, so the copy ends
      // here. Going on without a next slash would set the position to npos.
      if (rest || j == std::string::npos) break;
      // Goes on at the slash and not after it, so the slash itself is copied by the next round.
      i = j;
    } else {
      out += pattern[i++];
    }
  }
  // A pattern that ends in a slash itself, such as "/api/v1/debug/pprof/", must keep it, because
  // the same path without the slash is a different target for the router.
  if (!out.empty() && out.back() == '/' && out != "/" && pattern.back() != '/') out.pop_back();
  return out;
}

// Builds the whole server in SetUp, with a temporary working directory and an in-memory database
// of its own. Google Test creates a new fixture object for each test, so nothing that a request
// changes in one test is seen by the next.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Swallows the log lines, of which a run over all routes would otherwise write a great many.
    // The sink is global and has to be taken back in TearDown.
    logger::SetSink([](std::string_view) {});
    old_ = std::filesystem::current_path();
    // With the process id in the name, two test processes on one machine do not delete each
    // other's files. Tests within one process use the same name in turn, since each removes the
    // directory when it ends.
    dir_ = std::filesystem::temp_directory_path() /
           ("tamrel-route-table-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "data/uploads");
    // Has to come before the engine is built and before requests are sent, so that relative paths
    // such as data/uploads lead into the temporary directory and not into the source tree.
    std::filesystem::current_path(dir_);
    db_ = sql::DB::Open("sqlite", ":memory:");
    // The tables have to be there before NewEngine starts the background services and before a
    // public route gets as far as its handler. The fixture adds no organisation, user or role,
    // since its requests carry no valid session.
    database::AutoMigrate(Ctx::Background(), *db_);
    // The container takes the configuration by reference and expects the token secret to be
    // settled already, so this line and the ones below must stay above NewEngine.
    cfg_.jwt.secret = "0123456789abcdef0123456789abcdef";
    // Local document storage, so that its two root routes are served too.
    cfg_.onlyoffice.gateway_base = "http://127.0.0.1:9";
    // This choice decides how many rows the router can match: with another storage the two
    // /onlyoffice/local routes are absent, and their landed rows in the table would be reported as
    // not registered.
    cfg_.onlyoffice.storage = "local";
    // An absolute path inside the temporary directory, so whatever is stored there disappears with
    // it in TearDown.
    cfg_.onlyoffice.local.dir = (dir_ / "data/onlyoffice").string();
    cfg_.onlyoffice.public_base = "http://127.0.0.1:8080";
    cfg_.onlyoffice.caller_sign_secret = "route-table-secret";
    // The server's own wiring: every handler set that exists registers its routes.
    engine_ = NewEngine(*db_, cfg_);
    // A borrowed pointer that shortens the calls in the tests. The engine keeps the ownership, so
    // engine_ must not be reassigned without setting this one again.
    router_ = engine_.router.get();
  }
  void TearDown() override {
    // The process leaves the directory before it is deleted. Otherwise it would be left standing
    // in a directory that no longer exists, and later relative paths would fail.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    // Gives up the global sink, so that tests after this one do not log into the empty function
    // set above. The engine is still alive at this point; it goes with the fixture object.
    logger::SetSink(nullptr);
  }
  // Sends one request straight to the router object and returns the finished reply. Without the
  // third argument it carries no headers, so the caller counts as not signed in, which is what the
  // tests below rely on.
  http::testing::Result Req(const std::string& method, const std::string& target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A new call object for each request, so neither headers nor a target are carried over from an
    // earlier one.
    http::testing::Call c;
    c.method = method;
    c.target = target;
    c.headers = std::move(headers);
    return http::testing::Do(*router_, c);
  }

  std::filesystem::path old_, dir_;
  // The order of these fields matters on destruction, which runs from the last to the first:
  // engine_ goes while db_ and cfg_ still exist, and its components hold references to both.
  // Moving engine_ above them would leave those references dangling.
  std::unique_ptr<sql::DB> db_;
  config::Config cfg_;
  Engine engine_;
  http::Router* router_ = nullptr;
};

// Looks at the table alone; the fixture's router is not asked. The comparison of table and router
// would still pass if a route and its row were removed together, and the fixed totals are what
// makes such a loss visible. Adding or removing a route means changing the numbers below as well.
TEST_F(RouteTableTest, TableHoldsTheDocumentedTotals) {
  std::vector<Row> rows = Rows();
  std::map<std::string, int> api_by_method, by_group;
  // Holds method and full path, since the same path may well appear under several methods, as
  // "/users/:id" does with GET, PUT and DELETE.
  std::set<std::pair<std::string, std::string>> seen;
  int api = 0, fixed_form = 0, sheet = 0, online = 0;
  for (const Row& r : rows) {
    // The insert reports false for a pair that is already there. A duplicate has to be caught
    // here, because the other tests load the rows into a map, where the second row would silently
    // replace the first.
    EXPECT_TRUE(seen.insert({r.method, r.FullPath()}).second) << r.method << " " << r.path;
    // Counted before the skip below, so the root and profiling rows are part of the totals by
    // group although they are left out of the API totals.
    by_group[r.group]++;
    // The API totals cover the public, gated and ai groups. The profiling routes are left out even
    // though they lie under the same prefix.
    if (r.group == "root" || r.group == "pprof") continue;
    api++;
    api_by_method[r.method]++;
    // Adding a comparison counts it: true adds 1 and false adds 0. At most one of these three can
    // hold for a row, since they look at the same column.
    fixed_form += r.gate.rfind("form=", 0) == 0;
    sheet += r.gate == "sheet";
    online += r.gate == "onlinedoc";
  }
  // This is 8 public, 271 gated and 8 ai rows. With the 11 profiling and 4 root rows that the loop
  // skipped, the table has 302 in all.
  EXPECT_EQ(api, 287);
  // Comparing whole maps also catches a method that is not listed here, because it would add a key
  // of its own. The four numbers add up to 287, the total above.
  EXPECT_EQ(api_by_method,
            (std::map<std::string, int>{{"GET", 142}, {"POST", 84}, {"PUT", 38}, {"DELETE", 23}}));
  // Asking the map for a group that has no rows gives 0, so a group that vanished shows as a wrong
  // number and not as a crash.
  EXPECT_EQ(by_group["public"], 8);
  // The three groups behind the session gate together: 271 + 11 + 8 = 290. The next two checks fix
  // the smaller parts, which settles the number of plain gated rows as well.
  EXPECT_EQ(by_group["gated"] + by_group["pprof"] + by_group["ai"], 290);
  EXPECT_EQ(by_group["pprof"], 11);
  EXPECT_EQ(by_group["ai"], 8);
  EXPECT_EQ(by_group["root"], 4);
  // Rows accepts any word in the gate column, so these three totals are what notices a misspelt or
  // forgotten gate in the table itself. Together they make 25 + 5 + 2 = 32 gated writes and
  // document routes, which leaves 255 API rows with "-".
  EXPECT_EQ(fixed_form, 25);
  EXPECT_EQ(sheet, 5);
  EXPECT_EQ(online, 2);
}

// Compares in both directions. The first loop goes over the router and finds routes that the table
// lacks, marks as pending or describes with other steps; the second goes over the table and finds
// landed rows that the router lacks. Failures do not stop the test, so one run shows all
// differences.
TEST_F(RouteTableTest, RegisteredRoutesAreExactlyTheLandedRows) {
  std::map<std::pair<std::string, std::string>, Row> table;
  // The vector returned by Rows lives until the loop is over, and each row is copied into the map.
  // The key uses the full path, because that is how the router names its routes.
  for (Row& r : Rows()) table[{r.method, r.FullPath()}] = r;

  std::set<std::pair<std::string, std::string>> registered;
  for (const http::RouteInfo& route : router_->Routes()) {
    // Recorded before the table is consulted, so the set is the full list of the router's routes,
    // including those that the checks below complain about.
    registered.insert({route.method, route.path});
    auto it = table.find({route.method, route.path});
    if (it == table.end()) {
      // Reports the route and moves on. The continue is needed because the iterator points at no
      // row here and must not be read by the checks that follow.
      ADD_FAILURE() << "registered but not in the table: " << route.method << " " << route.path;
      continue;
    }
    // A feature that has been finished has to have its rows turned to landed in the same change,
    // or this fails.
    EXPECT_FALSE(it->second.pending)
        << "pending row is registered: " << route.method << " " << route.path;
    // The whole chain is compared, order included. PUT /api/v1/worklogs/:wlId must list Auth,
    // FormGate.RequireWrite(work_log) and WorkLogHandler.Update. A route that lost its form gate
    // would still answer its normal callers, so this comparison is where the loss shows.
    EXPECT_EQ(route.steps, it->second.Steps()) << route.method << " " << route.path;
  }
  for (const auto& [key, row] : table) {
    // A pending row that is not registered is as it should be, so it is passed over in silence.
    if (!row.pending) {
      EXPECT_TRUE(registered.count(key))
          << "landed row not registered: " << key.first << " " << key.second;
    }
  }
  // These steps belong to the router as a whole and are not repeated in the chains of the single
  // routes. Their order is part of what is checked: a list with two of them exchanged is not
  // equal.
  EXPECT_EQ(router_->GlobalSteps(),
            (std::vector<std::string>{"RequestLogger", "Recovery", "SecurityHeaders", "CORS"}));
}

// The code of an envelope reply; none for other bodies.
std::optional<int64_t> EnvelopeCode(const std::string& body) {
  // With an error code to fill, the parser reports text that is not JSON through it and does not
  // throw. That matters here, because the health check or a file route may answer with something
  // else.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // A body that is valid JSON but not an object, such as a list or a bare number, has no code
  // either and counts as no envelope.
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* code = v.as_object().if_contains("code");
  // Both a missing field and one of another type, such as a string, give no code. The type has to
  // be tested first, since as_int64 throws when the value is of a different kind.
  if (code == nullptr || !code->is_int64()) return std::nullopt;
  return code->as_int64();
}

// Calls each registered route once without a token. Routes behind the session gate must answer
// with code 11003 and status 401, and the public and root ones with anything but that code. The
// same loop checks that the early answer from the headers alone agrees with the full reply.
TEST_F(RouteTableTest, WithoutAuthorizationOnlyPublicRoutesAnswer) {
  std::map<std::pair<std::string, std::string>, Row> table;
  for (Row& r : Rows()) table[{r.method, r.FullPath()}] = r;
  // They count how many routes went through each branch, for the check after the loop.
  int gated = 0, open = 0;
  for (const http::RouteInfo& route : router_->Routes()) {
    // A route that the table does not know gets an empty Row here, and its empty group sends it to
    // the closed branch: an unlisted route is expected to ask for a token. The reference stays
    // good, since adding to a std::map does not move its elements.
    const Row& row = table[{route.method, route.path}];
    // Turns the pattern into a path that can be requested, for example
    // "/api/v1/projects/:id/overview" into "/api/v1/projects/1/overview".
    std::string target = Target(route.path);
    // Makes sure that the filled-in path leads back to the pattern it came from and is not taken
    // by a sibling, as "/projects/options" is next to "/projects/:id". It is an ASSERT because the
    // checks below would otherwise judge a different route.
    ASSERT_EQ(router_->Lookup(route.method, target).route->path, route.path) << target;
    // Sent without headers or body. A public route may well refuse that for reasons of its own,
    // which is why the open branch below asks for no particular status.
    auto res = Req(route.method, target);
    std::optional<int64_t> code = EnvelopeCode(res.body);
    // The transport asks this before reading a large body: exactly the gated routes say
    // no to a request without a token, and none to one with a token.
    http::Headers with_token;
    // The value x is not a well-formed token. That the early check lets it pass shows that it
    // looks for the presence of a token and leaves the verification to the session gate.
    with_token.Add("Authorization", "Bearer x");
    // Compares the early decision with the code that the full request just returned. An empty
    // optional is not equal to 11003, so a reply without an envelope counts as not refused. If the
    // two disagreed, a large body would be read in vain or a permitted upload turned away.
    EXPECT_EQ(router_->RefusesOnHeaders(route.method, target, {}), code == 11003)
        << route.method << " " << target;
    // Holds for the closed and the open routes alike: once a token is there, a refusal has to come
    // from the handler chain.
    EXPECT_FALSE(router_->RefusesOnHeaders(route.method, target, with_token)) << target;
    if (row.group == "public" || row.group == "root") {
      open++;
      // Also passes when the reply has no envelope at all. It rules out just one thing, namely
      // that a route meant to be open sits behind the session gate.
      EXPECT_NE(code, std::optional<int64_t>(11003)) << route.method << " " << target;
    } else {
      gated++;
      // The profiling and ai routes come here too. Their module gates stand after the session
      // gate, so without a token they give the same code as plain gated routes and reveal nothing
      // about the missing right.
      EXPECT_EQ(code, std::optional<int64_t>(11003)) << route.method << " " << target;
      // The status is checked as well as the code in the body, so that clients which look at
      // either one learn that they have to sign in.
      EXPECT_EQ(res.status, 401) << route.method << " " << target;
    }
  }
  // If the router returned no routes, the loop would check nothing and the test would pass. The
  // exact numbers are left to the tests above; here it is enough that both branches were used.
  EXPECT_GT(gated, 0);
  EXPECT_GT(open, 0);
}

// Fixes what happens to a path that nearly matches a route. One slash too many leads to a redirect
// to the registered path, and a method that the path does not have gives 404 and not 405. No token
// is sent, so these answers come before the session gate has a say, even for gated paths.
TEST_F(RouteTableTest, TrailingSlashesAndOtherMethods) {
  struct Case {
    // The redirect cases differ by method: GET is answered with 301, while POST and PUT get 307,
    // which obliges the client to repeat the same method and body. After a 301 many clients would
    // turn a POST into a GET. The second case carries a query, which has to survive in the new
    // location.
    std::string method, target;
    int status;
    std::string location;  // "" for the 404 envelope
  } cases[] = {
      {"GET", "/api/v1/auth/me/", 301, "/api/v1/auth/me"},
      {"GET", "/api/v1/auth/me/?org_id=2", 301, "/api/v1/auth/me?org_id=2"},
      {"POST", "/api/v1/auth/login/", 307, "/api/v1/auth/login"},
      {"PUT", "/api/v1/auth/me/password/", 307, "/api/v1/auth/me/password"},
      {"POST", "/api/v1/upload/", 307, "/api/v1/upload"},
      {"DELETE", "/api/v1/auth/me", 404, ""},
      {"GET", "/api/v1/upload", 404, ""},
      {"DELETE", "/api/v1/debug/pprof/heap", 404, ""},
  };
  for (const Case& k : cases) {
    // The redirect is looked at and not followed, so the status and the Location header are those
    // of the first reply.
    auto res = Req(k.method, k.target);
    EXPECT_EQ(res.status, k.status) << k.method << " " << k.target;
    // An empty location marks the cases for an unknown method. Each of their paths does exist
    // under another method: /auth/me under GET, for instance, and /upload under POST.
    if (k.location.empty()) {
      // The body is compared in full with the constant that the router header declares, so clients
      // get the same envelope for a wrong method as for an unknown path.
      EXPECT_EQ(res.body, kAPINotFoundBody) << k.method << " " << k.target;
      // A trace id of 32 characters shows that this reply went through the global chain, in
      // contrast to the redirects below.
      EXPECT_EQ(res.headers.Get("X-Trace-Id").size(), 32u) << k.target;
    } else {
      // The location is a path without scheme or host. It keeps the prefix and the query and loses
      // just the extra slash: "/api/v1/auth/me/?org_id=2" leads to "/api/v1/auth/me?org_id=2".
      EXPECT_EQ(res.headers.Get("Location"), k.location) << k.method << " " << k.target;
      // answered by the router before the global chain
      EXPECT_FALSE(res.headers.Has("X-Trace-Id")) << k.target;
    }
  }
}

}  // namespace
}  // namespace tamrel::container
