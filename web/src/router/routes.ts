import type { RouteComponent, RouteRecordRaw } from 'vue-router'
import { MASTER_DATA_ENTRIES, REPORTS } from './menu'
import { REPORT_TYPES } from '@/pages/reports/reportTypes'

type Lazy = () => Promise<RouteComponent | { default: RouteComponent }>

// Pages whose feature has not landed yet show "功能建设中".
const placeholder: Lazy = () => import('@/pages/PlaceholderPage.vue')

function page(path: string, title: string, component: Lazy = placeholder, name?: string): RouteRecordRaw {
  return name ? { path, name, component, meta: { title } } : { path, component, meta: { title } }
}

/** A record list with its new, detail and edit pages. */
function crud(path: string, title: string, parts: { create?: boolean; detail?: boolean; edit?: boolean } = {}): RouteRecordRaw[] {
  const { create = true, detail = true, edit = true } = parts
  const out = [page(path, title)]
  if (create) out.push(page(`${path}/new`, `新建${title}`))
  if (detail) out.push(page(`${path}/:id`, `${title}详情`))
  if (edit) out.push(page(`${path}/:id/edit`, `编辑${title}`))
  return out
}

/** List, new, edit (one form page for both) and, when given, detail pages of an administration record. */
function adminPages(path: string, title: string, pages: { list: Lazy; form: Lazy; detail?: Lazy }): RouteRecordRaw[] {
  const out = [page(path, title, pages.list), page(`${path}/new`, `新建${title}`, pages.form)]
  if (pages.detail) out.push(page(`${path}/:id`, `${title}详情`, pages.detail))
  out.push(page(`${path}/:id/edit`, `编辑${title}`, pages.form))
  return out
}

const budgetPage: Lazy = () => import('@/pages/project-sheets/BudgetPage.vue')
const finalBudgetPage: Lazy = () => import('@/pages/project-sheets/FinalBudgetPage.vue')
const applicationPage: Lazy = () => import('@/pages/project-sheets/ApplicationSheetPage.vue')
const membersPage: Lazy = () => import('@/pages/project-sheets/MembersPage.vue')
const stageTargetsPage: Lazy = () => import('@/pages/project-sheets/StageTargetsPage.vue')
const goalsPage: Lazy = () => import('@/pages/project-sheets/GoalsPage.vue')
const finalGoalsPage: Lazy = () => import('@/pages/project-sheets/FinalGoalsPage.vue')
const worklogForm: Lazy = () => import('@/pages/worklogs/WorklogFormPage.vue')
const worklogPages: RouteRecordRaw[] = [
  page('worklogs', '工作日志', () => import('@/pages/worklogs/WorklogListPage.vue')),
  page('worklogs/new', '新建工作日志', worklogForm),
  page('worklogs/edit/:wlId', '编辑工作日志', worklogForm),
  page('worklogs/detail/:wlId', '工作日志详情', () => import('@/pages/worklogs/WorklogDetailPage.vue')),
]

const materialDocList: Lazy = () => import('@/pages/material-docs/MaterialDocListPage.vue')
const materialDocForm: Lazy = () => import('@/pages/material-docs/MaterialDocFormPage.vue')
const materialDocDetail: Lazy = () => import('@/pages/material-docs/MaterialDocDetailPage.vue')
const inspectionList: Lazy = () => import('@/pages/inspection-docs/InspectionDocListPage.vue')
const inspectionForm: Lazy = () => import('@/pages/inspection-docs/InspectionDocFormPage.vue')
const inspectionDetail: Lazy = () => import('@/pages/inspection-docs/InspectionDocDetailPage.vue')

const projectChildren: RouteRecordRaw[] = [
  page('', '项目概览', () => import('@/pages/project-views/ProjectOverviewPage.vue')),
  page('application', '立项申请表', applicationPage),
  page('application/edit', '编辑立项申请表'),
  page('members', '项目成员', membersPage),
  page('estimate', '研发预估', () => import('@/pages/materials/EstimatePage.vue')),
  page('budget', '预算表', budgetPage),
  page('stage-targets', '阶段目标', stageTargetsPage),
  page('final-budgets', '决算表', finalBudgetPage),
  page('goals', '功能目标', goalsPage),
  page('final-goals', '验收功能目标', finalGoalsPage),
  page('ledger', '项目台账', () => import('@/pages/project-views/ProjectLedgerPage.vue')),
  page('rd-worktime-ratio', '研发工时占比', () => import('@/pages/project-views/RDWorktimeRatioPage.vue')),
  page('documents/:category', '项目文档', () => import('@/pages/project-documents/ProjectDocumentListPage.vue')),
  page('documents/:category/edit/:docId', '在线编辑', () => import('@/pages/project-documents/ProjectDocumentEditPage.vue')),
  ...worklogPages,
  page('material-docs/:docType', '物料单据', materialDocList),
  page('material-docs/:docType/new', '新建物料单据', materialDocForm),
  page('material-docs/:docType/edit/:mdId', '编辑物料单据', materialDocForm),
  page('material-docs/:docType/detail/:mdId', '物料单据详情', materialDocDetail),
  page('inspection-docs', '检测单', inspectionList),
  page('inspection-docs/new', '新建检测单', inspectionForm),
  page('inspection-docs/edit/:insId', '编辑检测单', inspectionForm),
  page('inspection-docs/detail/:insId', '检测单详情', inspectionDetail),
  page('inventory', '项目库存', () => import('@/pages/materials/InventoryPage.vue')),
  page('material-ledger', '项目物料台账', () => import('@/pages/materials/ProjectMaterialLedgerPage.vue')),
]

const worktime = REPORTS[0]
// The report types with pages share one list and one detail page.
const reportList: Lazy = () => import('@/pages/reports/ReportListPage.vue')
const reportDetail: Lazy = () => import('@/pages/reports/ReportDetailPage.vue')
function reportPages(r: (typeof REPORTS)[number]): RouteRecordRaw[] {
  if (!REPORT_TYPES.has(r.path)) return [page(r.path, r.title), page(`${r.path}/:id`, `${r.title}详情`)]
  const props = { seg: r.path }
  return [
    { path: r.path, component: reportList, props, meta: { title: r.title } },
    { path: `${r.path}/:id`, component: reportDetail, props, meta: { title: `${r.title}详情` } },
  ]
}
const reportChildren: RouteRecordRaw[] = [
  { path: '', name: 'reports-index', component: reportList, props: { seg: worktime.path }, meta: { title: worktime.title } },
  ...REPORTS.flatMap(reportPages),
]

const codeRuleList: Lazy = () => import('@/pages/code-rules/CodeRuleListPage.vue')
const codeRuleDetail: Lazy = () => import('@/pages/code-rules/CodeRuleDetailPage.vue')
const codeRuleEdit: Lazy = () => import('@/pages/code-rules/CodeRuleEditPage.vue')
const codeRulePages: RouteRecordRaw[] = [
  page('master-data/code-rules', '编码规则', codeRuleList),
  page('master-data/code-rules/new', '新建编码规则', codeRuleEdit),
  page('master-data/code-rules/:id', '编码规则详情', codeRuleDetail),
  page('master-data/code-rules/:id/edit', '编辑编码规则', codeRuleEdit),
]

/** A record's own address opens its form, which shows every field of it. */
function detailOpensForm(path: string): RouteRecordRaw {
  return { path: `${path}/:id`, redirect: (to) => `/${path}/${String(to.params.id)}/edit` }
}

const memberPages = [
  ...adminPages('master-data/members', '研发人员', {
    list: () => import('@/pages/members/MemberListPage.vue'),
    form: () => import('@/pages/members/MemberFormPage.vue'),
  }),
  detailOpensForm('master-data/members'),
]
// The catalogue pages are one list and one form for all three catalogues. Each
// catalogue gets its own copy of the component, so that moving from one
// catalogue's page to another's builds the page anew instead of reusing it.
const catalogList: Lazy = () => import('@/pages/catalogs/CatalogListPage.vue')
const catalogForm: Lazy = () => import('@/pages/catalogs/CatalogFormPage.vue')
function ownCopy(load: Lazy, name: string): Lazy {
  return () => load().then((m) => ({ ...((m as { default?: RouteComponent }).default ?? m), name }))
}
function catalogPages(key: string, label: string, noun: string): RouteRecordRaw[] {
  const props = { kind: key }
  const list = ownCopy(catalogList, `${key}-list`)
  const form = ownCopy(catalogForm, `${key}-form`)
  return [
    { path: `master-data/${key}`, component: list, props, meta: { title: label } },
    { path: `master-data/${key}/new`, component: form, props, meta: { title: `新建${noun}` } },
    { path: `master-data/${key}/:id/edit`, component: form, props, meta: { title: `编辑${noun}` } },
    detailOpensForm(`master-data/${key}`),
  ]
}
const CATALOG_NOUNS: Record<string, string> = { materials: '物料', equipments: '研发设备', processes: '工序' }
const subjectMappingPages: RouteRecordRaw[] = [
  page('master-data/subject-mappings', '科目映射', () => import('@/pages/subject-mappings/SubjectMappingListPage.vue')),
  page('master-data/subject-mappings/:id', '科目映射详情', () => import('@/pages/subject-mappings/SubjectMappingDetailPage.vue')),
  page('master-data/subject-mappings/:id/edit', '编辑科目映射', () => import('@/pages/subject-mappings/SubjectMappingEditPage.vue')),
]

const masterData: RouteRecordRaw[] = [
  { path: 'master-data', redirect: '/master-data/members' },
  ...MASTER_DATA_ENTRIES.flatMap(([key, label]) => {
    if (key === 'code-rules') return codeRulePages
    if (key === 'members') return memberPages
    if (CATALOG_NOUNS[key]) return catalogPages(key, label, CATALOG_NOUNS[key])
    if (key === 'subject-mappings') return subjectMappingPages
    return crud(`master-data/${key}`, label)
  }),
]

const layoutChildren: RouteRecordRaw[] = [
  page('', '仪表盘', () => import('@/pages/dashboard/DashboardPage.vue'), 'dashboard'),
  page('project', '自研项目', () => import('@/pages/projects/ProjectListPage.vue')),
  page('project/new', '新建项目', () => import('@/pages/projects/ProjectFormPage.vue')),
  page('project/:id/edit', '编辑项目', () => import('@/pages/projects/ProjectFormPage.vue')),
  {
    path: 'project/:id',
    component: () => import('@/layouts/ProjectDetailLayout.vue'),
    children: projectChildren,
  },
  page('inventory', '存货进销存', () => import('@/pages/materials/StockLedgerPage.vue')),
  {
    path: 'reports',
    component: () => import('@/layouts/ReportsLayout.vue'),
    meta: { title: '报表中心' },
    children: reportChildren,
  },
  { path: 'finance', redirect: '/finance/journal' },
  page('finance/journal', '研发支出序时账', () => import('@/pages/finance/JournalPage.vue')),
  page('finance/monthly-burn', '月度燃动费', () => import('@/pages/finance/MonthlyBurnListPage.vue')),
  page('finance/monthly-burn/:id', '月度燃动费详情', () => import('@/pages/finance/MonthlyBurnDetailPage.vue')),
  page('finance/monthly-equipment-fee', '月度设备费', () => import('@/pages/finance/MonthlyEquipmentFeeListPage.vue')),
  page('finance/monthly-equipment-fee/:id', '月度设备费详情', () => import('@/pages/finance/MonthlyEquipmentFeeDetailPage.vue')),
  page('finance/intangible-assets', '无形资产登记', () => import('@/pages/intangible-assets/IntangibleAssetListPage.vue')),
  page('hr', '人事管理', () => import('@/pages/hr/HRRecordsPage.vue')),
  page('ai', '智能协同', () => import('@/pages/ai/AIPage.vue')),
  ...masterData,
  page('archive', '档案管理', () => import('@/pages/archive/ArchiveHomePage.vue')),
  page('archive/category/:category', '档案分类', () => import('@/pages/archive/ArchiveCategoryPage.vue')),
  page('archive/:id/preview', '档案预览', () => import('@/pages/archive/ArchivePreviewPage.vue')),
  { path: 'system', redirect: '/system/users' },
  ...adminPages('system/users', '用户', {
    list: () => import('@/pages/users/UserListPage.vue'),
    form: () => import('@/pages/users/UserFormPage.vue'),
    detail: () => import('@/pages/users/UserDetailPage.vue'),
  }),
  ...adminPages('system/roles', '角色', {
    list: () => import('@/pages/roles/RoleListPage.vue'),
    form: () => import('@/pages/roles/RoleFormPage.vue'),
  }),
  page('system/forms', '单据配置', () => import('@/pages/forms/FormSettingsPage.vue')),
  page('system/document-templates', '模板配置', () => import('@/pages/document-templates/DocumentTemplatesPage.vue')),
  ...adminPages('system/organizations', '组织', {
    list: () => import('@/pages/organizations/OrganizationListPage.vue'),
    form: () => import('@/pages/organizations/OrganizationFormPage.vue'),
    detail: () => import('@/pages/organizations/OrganizationDetailPage.vue'),
  }),
  page('system/approval-flows', '审批流程', () => import('@/pages/approval-flows/ApprovalFlowListPage.vue')),
  page('system/backups', '数据备份', () => import('@/pages/backups/BackupPage.vue')),
  page('system/upgrade', '系统升级', () => import('@/pages/upgrade/UpgradePage.vue')),
  page(':pathMatch(.*)*', '页面不存在', () => import('@/pages/NotFoundPage.vue'), 'not-found'),
]

export const routes: RouteRecordRaw[] = [
  {
    path: '/login',
    name: 'login',
    component: () => import('@/pages/login/LoginPage.vue'),
    meta: { title: '登录', public: true },
  },
  {
    path: '/change-password',
    name: 'change-password',
    component: () => import('@/pages/change-password/ChangePasswordPage.vue'),
    meta: { title: '修改密码' },
  },
  {
    path: '/h5/sign',
    component: () => import('@/h5/SignPage.vue'),
    meta: { title: '个人签名', public: true },
  },
  {
    path: '/h5/member-sign',
    component: () => import('@/h5/MemberSignPage.vue'),
    meta: { title: '研发人员签名', public: true },
  },
  {
    path: '/h5/worklog/sign',
    component: () => import('@/h5/WorklogSignPage.vue'),
    meta: { title: '工作日志签字', public: true },
  },
  {
    path: '/',
    component: () => import('@/layouts/AppLayout.vue'),
    children: layoutChildren,
  },
]
