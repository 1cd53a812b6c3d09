// The descriptors of the record types: one per record, in column order.
#include "internal/model/account_subject.hpp"
#include "internal/model/account_subject_mapping.hpp"
#include "internal/model/approval.hpp"
#include "internal/model/archive.hpp"
#include "internal/model/attachment.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/model/form_setting.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/sign_token.hpp"

namespace tamrel::model {

using orm::kMysql;
using orm::kPostgres;
using orm::kSqlite;

// Describes how each record type maps to its table: columns, defaults, indexes and the differences
// between SQLite, MySQL and PostgreSQL. Each Schema() builds its descriptor once, in a
// function-local static, so concurrent first callers wait for one another and the returned
// reference stays valid until the program ends. Order matters in the chains: a modifier without a
// column name, such as Hidden() or Default(), applies to the column added just before it. Columns
// that repeat an index name form one index together, in the order they are listed. Default() takes
// SQL text, so string defaults carry their own quotes.
const orm::Table<User>& User::Schema() {
  // clang-format off
  static const auto t = orm::Table<User>("users")
                            .Id(&User::id)
                            .Col("code", &User::code).Label("用户编码").Exact().Unique("idx_users_code")
                            .Col("account", &User::account).Label("账号").Exact().Unique("idx_users_account")
                            .Col("password_hash", &User::password_hash).Hidden()
                            .Col("name", &User::name).Label("姓名")
                            .Col("status", &User::status).Default("'enabled'")
                            .Col("token_version", &User::token_version).Hidden()
                            .Col("must_change_password", &User::must_change_password)
                            .Col("signature", &User::signature).Text().Hidden()
                            .Col("signature_signed_at", &User::signature_signed_at)
                            .Timestamps(&User::created_at, &User::updated_at)
                            // the lists' default order
                            .Index("idx_users_created_at", {"created_at"});
  // clang-format on
  return t;
}

// Roles have no organisation column, so a code is unique over the whole table. The name is not
// unique; code that must tell two roles apart has to use the id or the code.
const orm::Table<Role>& Role::Schema() {
  // clang-format off
  static const auto t = orm::Table<Role>("roles")
                            .Id(&Role::id)
                            .Col("code", &Role::code).Label("角色编码").Exact().Unique("idx_roles_code")
                            .Col("name", &Role::name).Label("角色名称")
                            .Timestamps(&Role::created_at, &Role::updated_at)
                            // the lists' default order
                            .Index("idx_roles_created_at", {"created_at"});
  // clang-format on
  return t;
}

// Both columns are marked as the primary key, so the pair is the key: user 3 can hold roles 1 and
// 2, but (3, 1) can be stored only once. There is no id of its own, so a row is addressed by both
// values, and assigning a role twice must be caught or skipped by the writer.
const orm::Table<UserRole>& UserRole::Schema() {
  // clang-format off
  static const auto t = orm::Table<UserRole>("user_roles")
                            .Col("user_id", &UserRole::user_id).PrimaryKey()
                            .Col("role_id", &UserRole::role_id).PrimaryKey();
  // clang-format on
  return t;
}

// The two columns share idx_role_module, so a role has at most one row per module, while a role
// may have many modules and a module many roles. The switch is the enabled column: a row can exist
// with the module turned off, so a reader must look at the value and not just at the presence of a
// row. Changing a permission means updating the existing row, as a second insert for the pair
// fails.
const orm::Table<RoleModulePermission>& RoleModulePermission::Schema() {
  // clang-format off
  static const auto t = orm::Table<RoleModulePermission>("role_module_permissions")
                            .Id(&RoleModulePermission::id)
                            .Col("role_id", &RoleModulePermission::role_id).Unique("idx_role_module")
                            .Col("module", &RoleModulePermission::module).Unique("idx_role_module")
                            .Col("enabled", &RoleModulePermission::enabled);
  // clang-format on
  return t;
}

// Only the code is guarded against duplicates. Two organisations with the same name or credit code
// are accepted by the table, so a rule against that has to be checked before saving.
const orm::Table<Organization>& Organization::Schema() {
  // clang-format off
  static const auto t = orm::Table<Organization>("organizations")
                            .Id(&Organization::id)
                            .Col("code", &Organization::code).Label("公司编码").Exact().Unique("idx_organizations_code")
                            .Col("name", &Organization::name).Label("公司名称")
                            .Col("credit_code", &Organization::credit_code).Label("统一社会信用代码")
                            .Col("province", &Organization::province).Label("省份")
                            .Col("city", &Organization::city).Label("城市")
                            .Col("district", &Organization::district).Label("区县")
                            .Col("address", &Organization::address).Label("详细地址")
                            .Timestamps(&Organization::created_at, &Organization::updated_at)
                            // the lists' default order
                            .Index("idx_organizations_created_at", {"created_at"});
  // clang-format on
  return t;
}

// The key begins with org_id, so it quickly finds the users of one organisation, but the rows of
// one user lie scattered through it. The separate index on user_id covers that opposite direction;
// without it the lookup by user would have to go through the whole key.
const orm::Table<OrganizationUser>& OrganizationUser::Schema() {
  // clang-format off
  static const auto t = orm::Table<OrganizationUser>("organization_users")
                            .Col("org_id", &OrganizationUser::org_id).PrimaryKey()
                            .Col("user_id", &OrganizationUser::user_id).PrimaryKey()
                            // every gated request looks up the user's organisations
                            .Index("idx_organization_users_user_id", {"user_id"});
  // clang-format on
  return t;
}

// One row per user and project, with the pair as the key. The answer sits in the authorized
// column, so finding a row is not enough to conclude that access is granted. A change of mind
// updates the row, since the pair cannot be inserted twice.
const orm::Table<UserProjectPermission>& UserProjectPermission::Schema() {
  // clang-format off
  static const auto t = orm::Table<UserProjectPermission>("user_project_permissions")
                            .Col("user_id", &UserProjectPermission::user_id).PrimaryKey()
                            .Col("project_id", &UserProjectPermission::project_id).PrimaryKey()
                            .Col("authorized", &UserProjectPermission::authorized);
  // clang-format on
  return t;
}

// A link belongs to a target given by target_type and target_id together; they share one index
// because an id alone may occur under several types. There is no status column: whether a link is
// still open has to be worked out from expires_at, used_at and revoked_at, so a check that skips
// one of them accepts a spent link. The last index is limited to SQLite because the unmapped
// user_id column it covers is declared only there; the two must be kept or dropped together.
const orm::Table<UserSignToken>& UserSignToken::Schema() {
  // clang-format off
  static const auto t =
      orm::Table<UserSignToken>("user_sign_tokens")
          .Id(&UserSignToken::id)
          // The SQLite table kept 'user' as the default from the time when links
          // existed for users only.
          .Col("target_type", &UserSignToken::target_type).Hidden()
          .DefaultFor(kSqlite, "'user'").Index("idx_user_sign_tokens_target")
          .Col("target_id", &UserSignToken::target_id).Hidden().Index("idx_user_sign_tokens_target")
          .Col("signer_name", &UserSignToken::signer_name).Hidden()
          .Col("signature", &UserSignToken::signature).Text().Hidden()
          .Col("token", &UserSignToken::token).Hidden().Exact().DefaultFor(kSqlite, "")
          .Unique("idx_user_sign_tokens_token")
          .Col("expires_at", &UserSignToken::expires_at)
          .Col("used_at", &UserSignToken::used_at)
          .Col("revoked_at", &UserSignToken::revoked_at)
          .Col("created_by", &UserSignToken::created_by)
          .Timestamps(&UserSignToken::created_at, &UserSignToken::updated_at)
          // The user of the first form of the table; neither read nor written any more.
          .Unmapped("user_id", "integer", "0", kSqlite)
          .Index("idx_user_sign_tokens_user_id", {"user_id"}, kSqlite);
  // clang-format on
  return t;
}

// One row per organisation and form code, through the unique index shared by both columns; saving
// a setting again must update that row. A row inserted without a value for enabled counts as
// switched on. The default is written as bare true because it is an SQL literal, whereas text
// defaults such as 'pending' need inner quotes.
const orm::Table<OrgFormSetting>& OrgFormSetting::Schema() {
  // clang-format off
  static const auto t = orm::Table<OrgFormSetting>("org_form_settings")
                            .Id(&OrgFormSetting::id)
                            .Col("org_id", &OrgFormSetting::org_id)
                            .Unique("idx_org_form_settings_org_form")
                            .Col("form_code", &OrgFormSetting::form_code).Size(64)
                            .Unique("idx_org_form_settings_org_form")
                            .Col("enabled", &OrgFormSetting::enabled).Default("true")
                            .Col("template_key", &OrgFormSetting::template_key).Size(64)
                            .Col("updated_by", &OrgFormSetting::updated_by)
                            .Timestamps(&OrgFormSetting::created_at, &OrgFormSetting::updated_at);
  // clang-format on
  return t;
}

// An organisation has at most one rule per business type. Three columns go by another name in
// JSON: date_mode is date_format, seq_digits is serial_length and reset_mode is reset_cycle, so
// renaming a column must leave those names alone or clients lose the field. The running state,
// current_seq and last_reset_key, shares the row with the settings. A save of the settings that
// writes back a whole row read earlier would therefore undo numbers drawn in between: read at 41,
// advanced to 42 by another request, written back as 41.
const orm::Table<CodeRule>& CodeRule::Schema() {
  // clang-format off
  static const auto t = orm::Table<CodeRule>("code_rules")
                            .Id(&CodeRule::id)
                            .Col("org_id", &CodeRule::org_id).Unique("idx_code_rules_org_biz")
                            .Col("biz_type", &CodeRule::biz_type).Label("业务类型").Unique("idx_code_rules_org_biz")
                            .Col("prefix", &CodeRule::prefix).Label("编号前缀")
                            .Col("date_mode", &CodeRule::date_mode).Json("date_format")
                            .Col("gen_mode", &CodeRule::gen_mode).DefaultFor(kSqlite, "'seq'")
                            .Col("seq_digits", &CodeRule::seq_digits).Json("serial_length")
                            .Col("reset_mode", &CodeRule::reset_mode).Json("reset_cycle")
                            .Col("separator", &CodeRule::separator).Label("分隔符")
                            .Col("current_seq", &CodeRule::current_seq)
                            .Col("last_reset_key", &CodeRule::last_reset_key)
                            .Col("enabled", &CodeRule::enabled).TypeFor(kSqlite, "numeric")
                            .Col("remark", &CodeRule::remark).Text()
                            .NullableFor(kSqlite, true).DefaultFor(kSqlite, "")
                            .Timestamps(&CodeRule::created_at, &CodeRule::updated_at)
                            // the lists' default order within the organisation
                            .Index("idx_code_rules_org_created", {"org_id", "created_at", "id"});
  // clang-format on
  return t;
}

// The name is the primary key, so of two writers inserting the same name only one succeeds and the
// other gets a key violation. The name has no default, as a row without one would be meaningless.
// The index on owner finds the rows of one owner without knowing their names, and lapses_at gives
// each row its own time limit.
const orm::Table<CodeLock>& CodeLock::Schema() {
  // clang-format off
  static const auto t = orm::Table<CodeLock>("code_locks")
                            .Col("name", &CodeLock::name).Exact().PrimaryKey().NoDefault()
                            .Col("owner", &CodeLock::owner).Size(64).Exact().Index("idx_code_locks_owner")
                            .Col("lapses_at", &CodeLock::lapses_at);
  // clang-format on
  return t;
}

// The code is unique over the whole table although each member has an org_id: if one organisation
// uses M001, no other can. user_id is not unique, so the table accepts two members that point to
// the same user. In the list index, id comes last to settle ties: members created at the same
// moment, as in an import, keep a fixed order, and paging neither repeats nor skips them.
const orm::Table<Member>& Member::Schema() {
  // clang-format off
  static const auto t = orm::Table<Member>("members")
                            .Id(&Member::id)
                            .Col("code", &Member::code).Label("成员编码").Exact().Unique("idx_members_code")
                            .Col("org_id", &Member::org_id)
                            .Col("name", &Member::name).Label("姓名")
                            .Col("gender", &Member::gender).Label("性别")
                            .Col("phone", &Member::phone).Label("联系电话")
                            .Col("user_id", &Member::user_id)
                            .Col("category", &Member::category).Label("类别").Default("'employee'")
                            .Col("id_card", &Member::id_card).Label("身份证号码")
                            .Col("title", &Member::title).Label("职称")
                            .Col("position", &Member::position).Label("岗位")
                            .Col("cost_center_code", &Member::cost_center_code).Label("成本中心编码")
                            .Col("cost_center_name", &Member::cost_center_name).Label("成本中心名称")
                            .Col("education", &Member::education).Label("学历")
                            .Col("major", &Member::major).Label("专业")
                            .Col("hire_date", &Member::hire_date).Label("入职日期")
                            .Col("first_contract_date", &Member::first_contract_date).Label("第一次合同签订日期")
                            .Col("contract_count", &Member::contract_count)
                            .Col("contract_expire_date", &Member::contract_expire_date).Label("合同到期日期")
                            .Col("leave_date", &Member::leave_date).Label("离职日期")
                            .Col("remark", &Member::remark).Label("备注")
                            .Col("signature", &Member::signature).Text().Hidden()
                            .Col("signature_signed_at", &Member::signature_signed_at)
                            .Timestamps(&Member::created_at, &Member::updated_at)
                            // the lists' default order within the organisation
                            .Index("idx_members_org_created", {"org_id", "created_at", "id"});
  // clang-format on
  return t;
}

// The steps of a flow are kept as one JSON text in nodes_json, not as rows, so changing one step
// rewrites the whole text and the database cannot check or search the steps. doc_type is not
// unique: several flows may exist for one document type, and the caller has to choose among them.
const orm::Table<ApprovalFlow>& ApprovalFlow::Schema() {
  // clang-format off
  static const auto t = orm::Table<ApprovalFlow>("approval_flows")
                            .Id(&ApprovalFlow::id)
                            .Col("code", &ApprovalFlow::code).Label("流程编码").Exact().Unique("idx_approval_flows_code")
                            .Col("name", &ApprovalFlow::name).Label("流程名称")
                            .Col("doc_type", &ApprovalFlow::doc_type).Label("单据类型")
                            .Col("nodes_json", &ApprovalFlow::nodes_json).Text().Hidden()
                            .Timestamps(&ApprovalFlow::created_at, &ApprovalFlow::updated_at)
                            // the lists' default order
                            .Index("idx_approval_flows_created_at", {"created_at"});
  // clang-format on
  return t;
}

// The target is a type plus an id. Ids of different types overlap, so a query needs both: id 5 can
// be a target under two types at once. Neither index is unique, so one target may have several
// instances, and code looking for the current one must pick by status or age. An instance inserted
// without a status starts as 'pending'.
const orm::Table<ApprovalInstance>& ApprovalInstance::Schema() {
  // clang-format off
  static const auto t = orm::Table<ApprovalInstance>("approval_instances")
                            .Id(&ApprovalInstance::id)
                            .Col("flow_id", &ApprovalInstance::flow_id)
                            .Col("target_type", &ApprovalInstance::target_type).Index()
                            .Col("target_id", &ApprovalInstance::target_id).Index()
                            .Col("status", &ApprovalInstance::status).Default("'pending'")
                            .Col("current_seq", &ApprovalInstance::current_seq)
                            .Timestamps(&ApprovalInstance::created_at, &ApprovalInstance::updated_at);
  // clang-format on
  return t;
}

// An instance may have many records, found through instance_id. seq is not unique within an
// instance, so code must not assume a single record per number. There are no created or updated
// times here; acted_at is the only time a record has.
const orm::Table<ApprovalRecord>& ApprovalRecord::Schema() {
  // clang-format off
  static const auto t = orm::Table<ApprovalRecord>("approval_records")
                            .Id(&ApprovalRecord::id)
                            .Col("instance_id", &ApprovalRecord::instance_id).Index()
                            .Col("seq", &ApprovalRecord::seq)
                            .Col("approver", &ApprovalRecord::approver)
                            .Col("action", &ApprovalRecord::action)
                            .Col("comment", &ApprovalRecord::comment)
                            .Col("acted_at", &ApprovalRecord::acted_at);
  // clang-format on
  return t;
}

namespace {
// The server baselines declare these attachment columns without NOT NULL and default.
template <typename T>
orm::Table<T>& LooseOnServers(orm::Table<T>& t) {
  // The calls name no column, so they change the one added last; the function must therefore wrap
  // the Col() call directly, before another column is added. SQLite is not mentioned and keeps the
  // normal declaration.
  return t.NullableFor(kMysql, true)
      .DefaultFor(kMysql, "")
      .NullableFor(kPostgres, true)
      .DefaultFor(kPostgres, "");
}
}  // namespace

// A free function cannot stand in the middle of a member chain, so the descriptor is put together
// in separate statements inside a lambda. The lambda runs once, as the initialiser of the static,
// which keeps the result const like the other descriptors. An attachment belongs to an owner given
// by type and id.
const orm::Table<Attachment>& Attachment::Schema() {
  // clang-format off
  static const auto t = [] {
    // This local t hides the static of the same name and can still be changed; the static receives
    // the finished table when the lambda returns.
    orm::Table<Attachment> t("attachments");
    t.Id(&Attachment::id).Col("org_id", &Attachment::org_id).NoDefault();
    // On MySQL and PostgreSQL this column and the others wrapped the same way can hold NULL, so
    // SQL on them must allow for it: a condition like name <> 'a' drops a row whose name is NULL,
    // since the comparison is neither true nor false.
    LooseOnServers(t.Col("owner_type", &Attachment::owner_type));
    LooseOnServers(t.Col("owner_id", &Attachment::owner_id));
    LooseOnServers(t.Col("name", &Attachment::name));
    LooseOnServers(t.Col("file_url", &Attachment::file_url));
    LooseOnServers(t.Col("size_bytes", &Attachment::size_bytes));
    // Not wrapped, so this column is declared alike in all three databases.
    t.Col("creator_user_id", &Attachment::creator_user_id).Index();
    LooseOnServers(t.Col("creator", &Attachment::creator));
    // Only the creation time is kept; a later change to an attachment leaves no time behind.
    t.CreatedAt(&Attachment::created_at);
    // The order lets the index serve a search by owner type and id, with or without the
    // organisation. A search by organisation alone cannot use it, as org_id comes last.
    t.Index("idx_attachments_owner", {"owner_type", "owner_id", "org_id"});
    // clang-format on
    return t;
  }();
  return t;
}

// The code is unique only within the organisation, unlike project and member codes: two
// organisations may both have an archive A-01, so a lookup by code needs org_id. archive_code is a
// separate column with no such rule. The project's code and name are stored here beside
// project_id, so renaming a project does not change its archives by itself. The index on category
// exists only in SQLite; elsewhere a filter on category alone has no index to use.
const orm::Table<Archive>& Archive::Schema() {
  // clang-format off
  static const auto t = orm::Table<Archive>("archives")
                            .Id(&Archive::id)
                            .Col("org_id", &Archive::org_id).Index()
                            .Col("category", &Archive::category).Index("idx_archives_category", kSqlite)
                            .Col("code", &Archive::code).Exact()
                            .Col("archive_code", &Archive::archive_code)
                            .Col("project_id", &Archive::project_id).Index()
                            .Col("member_id", &Archive::member_id).Index()
                            .Col("report_id", &Archive::report_id).Index()
                            .Col("report_count", &Archive::report_count)
                            .Col("report_names", &Archive::report_names).Label("报表")
                            .Col("project_code", &Archive::project_code).Label("项目编号")
                            .Col("project_name", &Archive::project_name).Label("项目名称")
                            .Col("total_budget", &Archive::total_budget)
                            .Col("year", &Archive::year)
                            .Col("start_time", &Archive::start_time).Label("开始时间")
                            .Col("end_time", &Archive::end_time).Label("结束时间")
                            .Col("owner", &Archive::owner).Label("负责人")
                            .Col("pages", &Archive::pages)
                            .Timestamps(&Archive::created_at, &Archive::updated_at)
                            .Unique("idx_archives_org_code", {"org_id", "code"});
  // clang-format on
  return t;
}

// The row holds its own name, file_url and creator, so it can be listed without reading the source
// document. It has two creation times: document_created_at for the document and created_at for
// this row, which must not be swapped when copying. source_document_id leads back from a source to
// its archived entries; the pair with archive_id is not unique, so adding a document twice to one
// archive has to be prevented by the writer.
const orm::Table<ArchiveDocument>& ArchiveDocument::Schema() {
  // clang-format off
  static const auto t = orm::Table<ArchiveDocument>("archive_documents")
                            .Id(&ArchiveDocument::id)
                            .Col("archive_id", &ArchiveDocument::archive_id).Index()
                            .Col("source_document_id", &ArchiveDocument::source_document_id).Index()
                            .Col("category", &ArchiveDocument::category)
                            .Col("name", &ArchiveDocument::name)
                            .Col("file_url", &ArchiveDocument::file_url)
                            .Col("file_type", &ArchiveDocument::file_type)
                            .Col("cert_type", &ArchiveDocument::cert_type)
                            .Col("size", &ArchiveDocument::size)
                            .Col("creator", &ArchiveDocument::creator)
                            .Col("document_created_at", &ArchiveDocument::document_created_at)
                            .Timestamps(&ArchiveDocument::created_at, &ArchiveDocument::updated_at);
  // clang-format on
  return t;
}

// The code is indexed but not unique, so the same code may occur in several organisations and even
// twice in one as far as the table goes; a lookup should include org_id and be ready for more than
// one row. level is stored beside parent_id and not derived from it, so moving a subject under
// another parent must update both, for its descendants too.
const orm::Table<AccountSubject>& AccountSubject::Schema() {
  // clang-format off
  static const auto t = orm::Table<AccountSubject>("account_subjects")
                            .Id(&AccountSubject::id)
                            .Col("org_id", &AccountSubject::org_id).Index()
                            .Col("creator_user_id", &AccountSubject::creator_user_id).Index()
                            .Col("code", &AccountSubject::code).Label("科目编码").Exact().Index()
                            .Col("name", &AccountSubject::name).Label("科目名称")
                            .Col("parent_id", &AccountSubject::parent_id).Index()
                            .Col("level", &AccountSubject::level)
                            .Timestamps(&AccountSubject::created_at, &AccountSubject::updated_at);
  // clang-format on
  return t;
}

// An organisation has one row per standard subject, and all subjects mapped to it sit in one JSON
// list. Adding another mapped subject therefore rewrites the list in the existing row; a second
// row for the pair is refused. The default '[]' is a valid empty list, so a row inserted without
// one can still be parsed.
const orm::Table<AccountSubjectMapping>& AccountSubjectMapping::Schema() {
  // clang-format off
  static const auto t = orm::Table<AccountSubjectMapping>("account_subject_mappings")
                            .Id(&AccountSubjectMapping::id)
                            .Col("org_id", &AccountSubjectMapping::org_id).Unique("idx_account_subject_mappings_org_subject")
                            .Col("standard_subject_id", &AccountSubjectMapping::standard_subject_id).Unique("idx_account_subject_mappings_org_subject")
                            .Col("mapped_subjects_json", &AccountSubjectMapping::mapped_subjects_json).Text().Default("'[]'").Hidden()
                            .Col("creator_user_id", &AccountSubjectMapping::creator_user_id).Index()
                            .Timestamps(&AccountSubjectMapping::created_at, &AccountSubjectMapping::updated_at);
  // clang-format on
  return t;
}

// In the project index the order does the work: project_id is matched exactly, entry_date limits
// the range, and the account code and amounts are carried along so that the sums need no table
// access. A further column in such a query has to join the index or that gain is lost. In SQLite
// the amounts are binary floating point, where 0.1 + 0.2 gives 0.30000000000000004, so sums should
// be rounded before they are compared.
const orm::Table<JournalEntry>& JournalEntry::Schema() {
  // SQLite keeps the amounts as REAL, as the tables of existing installations have them.
  // clang-format off
  static const auto t = orm::Table<JournalEntry>("journal_entries")
                            .Id(&JournalEntry::id)
                            .Col("org_id", &JournalEntry::org_id).Index()
                            .Col("project_id", &JournalEntry::project_id).Index()
                            .Col("account_subject_id", &JournalEntry::account_subject_id).Index()
                            .Col("material_id", &JournalEntry::material_id).Index()
                            .Col("creator_user_id", &JournalEntry::creator_user_id).Index()
                            .Col("account_code", &JournalEntry::account_code).Label("科目编码").Index()
                            .Col("entry_date", &JournalEntry::entry_date).Label("日期")
                            .Col("voucher_no", &JournalEntry::voucher_no).Label("凭证号码")
                            .Col("summary", &JournalEntry::summary).Label("摘要")
                            .Col("counter_account", &JournalEntry::counter_account).Label("对方科目")
                            .Col("order_number", &JournalEntry::order_number).Label("订单号")
                            .Col("cost_element_name", &JournalEntry::cost_element_name).Label("成本要素名称")
                            .Col("material_name", &JournalEntry::material_name).Label("物料名称")
                            .Col("qty", &JournalEntry::qty).TypeFor(orm::kSqlite, "real")
                            .Col("debit", &JournalEntry::debit).TypeFor(orm::kSqlite, "real")
                            .Col("credit", &JournalEntry::credit).TypeFor(orm::kSqlite, "real")
                            .Timestamps(&JournalEntry::created_at, &JournalEntry::updated_at)
                            // The journal page and the opening balance read one period of
                            // the organisation's lines.
                            .Index("idx_journal_entries_org_date", {"org_id", "entry_date"})
                            // A project's monthly sums read only this index, not the lines
                            // of every project that lie between its own.
                            .Index("idx_journal_entries_project_date",
                                   {"project_id", "entry_date", "account_code", "debit", "credit"});
  // clang-format on
  return t;
}

// A batch code is unique within its organisation, so when two requests arrive at the same code the
// second insert fails and needs another number. The prefix, year and seq are also stored as
// columns of their own, without a unique rule between them; the code is the only guard. Batches
// have no updated time.
const orm::Table<ProjectBatch>& ProjectBatch::Schema() {
  // clang-format off
  static const auto t = orm::Table<ProjectBatch>("project_batches")
                            .Id(&ProjectBatch::id)
                            .Col("org_id", &ProjectBatch::org_id).Unique("idx_project_batches_org_code")
                            .Col("project_id", &ProjectBatch::project_id).Index()
                            .Col("code", &ProjectBatch::code).Size(32).Exact().Unique("idx_project_batches_org_code")
                            .Col("prefix", &ProjectBatch::prefix).Size(8)
                            .Col("year", &ProjectBatch::year).Size(4)
                            .Col("seq", &ProjectBatch::seq)
                            .Col("created_by", &ProjectBatch::created_by)
                            .CreatedAt(&ProjectBatch::created_at);
  // clang-format on
  return t;
}

// The code is unique over all organisations, while archive and batch codes are unique only within
// one. The unit's credit code, region and address are columns of the project itself, so later
// edits of the organisation do not alter projects already stored. A project inserted without a
// status starts as 'applying'. The list index begins with org_id, so it helps only queries that
// fix the organisation; its final id settles the order of projects created at the same moment.
const orm::Table<Project>& Project::Schema() {
  // clang-format off
  static const auto t = orm::Table<Project>("projects")
                            .Id(&Project::id)
                            .Col("code", &Project::code).Label("项目编号").Exact().Unique("idx_projects_code")
                            .Col("org_id", &Project::org_id)
                            .Col("creator_user_id", &Project::creator_user_id).Index()
                            .Col("name", &Project::name).Label("项目名称")
                            .Col("apply_unit", &Project::apply_unit).Label("申请单位")
                            .Col("credit_code", &Project::credit_code).Label("信用代码")
                            .Col("province", &Project::province).Label("省份")
                            .Col("city", &Project::city).Label("城市")
                            .Col("district", &Project::district).Label("区县")
                            .Col("address", &Project::address).Label("详细地址")
                            .Col("apply_category", &Project::apply_category).Label("项目级别")
                            .Col("budget", &Project::budget)
                            .Col("field_type", &Project::field_type).Label("项目领域")
                            .Col("project_type", &Project::project_type).Label("项目类型")
                            .Col("status", &Project::status).Label("项目状态").Default("'applying'")
                            .Col("template_key", &Project::template_key).Size(64)
                            .Col("owner_id", &Project::owner_id)
                            .Col("start_time", &Project::start_time).Label("开始时间")
                            .Col("end_time", &Project::end_time).Label("结束时间")
                            .Col("description", &Project::description)
                            .Col("other_participating_units", &Project::other_participating_units).Label("其他参与单位")
                            .Col("expected_papers_patents", &Project::expected_papers_patents).Label("预期论文及专利")
                            .Col("order_numbers", &Project::order_numbers).Label("订单号")
                            .Timestamps(&Project::created_at, &Project::updated_at)
                            // the lists' default order within the organisation
                            .Index("idx_projects_org_created", {"org_id", "created_at", "id"});
  // clang-format on
  return t;
}

}  // namespace tamrel::model
