#pragma once
// Which catalogue forms an organisation uses and which layout template each one has.
//
// A stored row in org_form_settings is an explicit decision of the organisation: the form
// has been opened and its template is locked from then on. Without a row the catalogue's
// defaults apply, and the first save may still pick any available template. A required
// form is always in force, whatever its row says.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/formcatalog/formcatalog.hpp"
#include "internal/model/form_setting.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::formconfigcrud {

// The refusals of the use case; their texts reach users.
inline const ErrorKind kErrFormNotFound{"单据类型不存在"};
inline const ErrorKind kErrTemplateUnavailable{"模板不存在或不可用"};
inline const ErrorKind kErrTemplateLocked{"模板已锁定，暂不支持更换"};
inline const ErrorKind kErrRequiredForm{"该单据为必选单据，不能停用"};
inline const ErrorKind kErrOrganizationNotFound{"公司不存在"};

// One form as it stands for one organisation: the catalogue entry merged with the
// organisation's row.
struct EffectiveSetting {
  std::string form_code;
  std::string name;
  std::string category;
  bool required = false;
  bool configured = false;  // the organisation has a row for the form
  bool enabled = false;
  std::string template_key;
  std::string template_name;
  std::string default_template_key;
  std::vector<std::string> reports;  // left out of JSON when empty

  bool operator==(const EffectiveSetting&) const = default;
};

// The members in declared order, without the braces (the catalogue reply adds the
// templates after them).
void WriteEffectiveMembers(json::Writer& w, const EffectiveSetting& s);
void WriteJSON(json::Writer& w, const EffectiveSetting& s);

// The effective setting of `form` given the organisation's row, or null when it has none.
EffectiveSetting Merge(const formcatalog::Form& form, const model::OrgFormSetting* row);

class UseCase {
 public:
  explicit UseCase(sql::DB& db) : db_(db) {}

  // All fourteen forms in catalogue order, from one read of the organisation's rows. The
  // organisation is not checked: an id without rows gets the defaults.
  std::vector<EffectiveSetting> Effective(const Ctx& ctx, uint64_t org_id);
  // One form; Error(kErrFormNotFound) for a code outside the catalogue (after trimming).
  EffectiveSetting EffectiveForForm(const Ctx& ctx, uint64_t org_id, std::string_view form_code);
  // The effective template key; Error(kErrTemplateUnavailable) when there is none.
  std::string ActiveTemplate(const Ctx& ctx, uint64_t org_id, std::string_view form_code);

  // Stores the organisation's decision for the form and gives the new effective setting.
  // `user_id` 0 records no user; an empty `template_key` keeps the stored template or
  // takes the default one. Refusals: kErrFormNotFound, kErrRequiredForm (a required form
  // switched off, before any database access), kErrOrganizationNotFound,
  // kErrTemplateLocked (another template than the stored one), kErrTemplateUnavailable.
  // Two first saves of one form at the same time are safe: the loser's insert hits the
  // unique index, and its retry takes the update path.
  EffectiveSetting Save(const Ctx& ctx, uint64_t org_id, uint64_t user_id,
                        std::string_view form_code, bool enabled, std::string_view template_key);

 private:
  sql::DB& db_;
};

}  // namespace tamrel::formconfigcrud
