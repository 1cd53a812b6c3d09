/*
 * Combines the fixed form catalogue with an organisation's stored settings and saves changes to
 * them. Merge holds the rules for what is in force and serves both the full listing and the
 * single-form lookup, so the two agree. Save locks a form's template once a key is stored, while
 * the enabled flag can still change, and it returns its result by reading the setting back through
 * the same merge.
 */
#include "internal/usecase/formconfigcrud/formconfigcrud.hpp"

#include <map>
#include <optional>

#include "internal/model/identity.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::formconfigcrud {

using model::OrgFormSetting;

// Writes the members without the surrounding braces, so a caller can add its own to the same
// object; WriteJSON is the complete form. The reports key is left out when the list is empty.
void WriteEffectiveMembers(json::Writer& w, const EffectiveSetting& s) {
  w.Member("form_code", s.form_code)
      .Member("name", s.name)
      .Member("category", s.category)
      .Member("required", s.required)
      .Member("configured", s.configured)
      .Member("enabled", s.enabled)
      .Member("template_key", s.template_key)
      .Member("template_name", s.template_name)
      .Member("default_template_key", s.default_template_key);
  if (!s.reports.empty()) {
    w.Key("reports").BeginArray();
    for (const auto& r : s.reports) w.String(r);
    w.EndArray();
  }
}

void WriteJSON(json::Writer& w, const EffectiveSetting& s) {
  w.BeginObject();
  WriteEffectiveMembers(w, s);
  w.EndObject();
}

// A null row means that the organisation has stored nothing for the form, and the catalogue's
// defaults apply.
EffectiveSetting Merge(const formcatalog::Form& form, const OrgFormSetting* row) {
  const std::optional<formcatalog::Template> dflt = formcatalog::DefaultTemplate(form.code);
  const std::string default_key = dflt ? dflt->key : "";

  EffectiveSetting s;
  s.form_code = form.code;
  s.name = form.name;
  s.category = form.category;
  s.required = form.required;
  s.configured = row != nullptr;
  s.reports = form.reports;
  s.default_template_key = default_key;
  // A required form is in force whatever its row says.
  s.enabled = form.required || (row != nullptr ? row->enabled : form.default_enabled);
  s.template_key = row != nullptr && !utils::TrimSpace(row->template_key).empty()
                       ? row->template_key
                       : default_key;
  // The name always has to match the key that is returned. When the key is unknown and there is no
  // default either, the key stays as it is and no name is set.
  if (auto t = formcatalog::FindTemplate(form.code, s.template_key)) {
    s.template_name = t->name;
  } else if (dflt) {
    // A stored key that the catalogue no longer has reads as the default template.
    s.template_key = dflt->key;
    s.template_name = dflt->name;
  }
  return s;
}

// Loads all rows with one query and joins them in memory. The result follows the catalogue's
// order, has one entry per form, and leaves out rows whose form code the catalogue does not have.
std::vector<EffectiveSetting> UseCase::Effective(const Ctx& ctx, uint64_t org_id) {
  std::vector<OrgFormSetting> rows =
      orm::From<OrgFormSetting>(ctx, db_).Where("org_id = ?", org_id).Find();
  std::map<std::string, const OrgFormSetting*, std::less<>> by_code;
  // The map points into rows, which must therefore stay unchanged until the merging is done.
  for (const auto& r : rows) by_code.emplace(r.form_code, &r);
  std::vector<EffectiveSetting> out;
  out.reserve(formcatalog::All().size());
  for (const formcatalog::Form& f : formcatalog::All()) {
    auto it = by_code.find(f.code);
    out.push_back(Merge(f, it == by_code.end() ? nullptr : it->second));
  }
  return out;
}

EffectiveSetting UseCase::EffectiveForForm(const Ctx& ctx, uint64_t org_id,
                                           std::string_view form_code) {
  std::optional<formcatalog::Form> form = formcatalog::Find(form_code);
  if (!form) throw Error(kErrFormNotFound);
  std::optional<OrgFormSetting> row = orm::From<OrgFormSetting>(ctx, db_)
                                          .Where("org_id = ? AND form_code = ?", org_id, form->code)
                                          .FirstOptional();
  return Merge(*form, row ? &*row : nullptr);
}

// Does not look at the enabled flag, so a form that is switched off still yields its template. It
// throws only when the form is unknown or neither a stored nor a default key exists.
std::string UseCase::ActiveTemplate(const Ctx& ctx, uint64_t org_id, std::string_view form_code) {
  EffectiveSetting s = EffectiveForForm(ctx, org_id, form_code);
  if (s.template_key.empty()) throw Error(kErrTemplateUnavailable);
  return s.template_key;
}

namespace {

// Guards a new choice of template. Merge does not ask for availability, so a key stored earlier
// stays in force after its template becomes unavailable.
bool IsAvailableTemplate(const formcatalog::Form& form, std::string_view key) {
  std::optional<formcatalog::Template> t = formcatalog::FindTemplate(form.code, key);
  return t && t->available;
}

}  // namespace

EffectiveSetting UseCase::Save(const Ctx& ctx, uint64_t org_id, uint64_t user_id,
                               std::string_view form_code, bool enabled,
                               std::string_view template_key) {
  std::optional<formcatalog::Form> form = formcatalog::Find(form_code);
  if (!form) throw Error(kErrFormNotFound);
  if (form->required && !enabled) throw Error(kErrRequiredForm);
  const std::string requested(utils::TrimSpace(template_key));
  const std::optional<uint64_t> updated_by =
      user_id == 0 ? std::nullopt : std::optional<uint64_t>(user_id);

  // Two first saves of one form can both find no row, and the later insert then fails as a
  // duplicate. The new attempt finds the row and takes the update branch, with the template lock
  // applied.
  ucbase::RetryOnDuplicate([&] {
    db_.Transaction(ctx, [&](sql::Tx& tx) {
      if (org_id == 0 ||
          orm::From<model::Organization>(ctx, tx).Where("id = ?", org_id).Count() == 0) {
        throw Error(kErrOrganizationNotFound);
      }
      std::optional<OrgFormSetting> row =
          orm::From<OrgFormSetting>(ctx, tx)
              .Where("org_id = ? AND form_code = ?", org_id, form->code)
              .FirstOptional();
      const std::optional<formcatalog::Template> dflt = formcatalog::DefaultTemplate(form->code);
      if (row) {
        const std::string stored(utils::TrimSpace(row->template_key));
        // The template is fixed once the form was configured; sending the stored key
        // again, or none, is fine.
        if (!requested.empty() && !stored.empty() && requested != stored) {
          throw Error(kErrTemplateLocked);
        }
        // Takes the stored key as it is; the trimmed copy serves only for comparing.
        std::string key = row->template_key;
        // A row without a key is not locked yet, so the first key sent is accepted if it is
        // available. If none is sent, the default fills the gap below.
        if (stored.empty() && !requested.empty()) {
          if (!IsAvailableTemplate(*form, requested)) throw Error(kErrTemplateUnavailable);
          key = requested;
        }
        if (utils::TrimSpace(key).empty()) {
          if (!dflt) throw Error(kErrTemplateUnavailable);
          key = dflt->key;
        }
        orm::From<OrgFormSetting>(ctx, tx)
            .Where("id = ?", row->id)
            .Updates({{"enabled", enabled}, {"template_key", key}, {"updated_by", updated_by}});
        // Leaves only the transaction's lambda; the read at the end of Save still runs.
        return;
      }
      const std::string key = !requested.empty() ? requested : (dflt ? dflt->key : "");
      // A first save needs an available template, and the default has to pass the same test as a
      // requested key.
      if (key.empty() || !IsAvailableTemplate(*form, key)) throw Error(kErrTemplateUnavailable);
      OrgFormSetting created;
      created.org_id = org_id;
      created.form_code = form->code;
      created.enabled = enabled;
      created.template_key = key;
      created.updated_by = updated_by;
      orm::Create(ctx, tx, created);
    });
  });
  return EffectiveForForm(ctx, org_id, form->code);
}

}  // namespace tamrel::formconfigcrud
