#pragma once
// The fourteen forms (project sheets and business documents) that an organisation can
// switch on or off, with their layout templates. The list is built into the program and
// never changes while it runs; the per-organisation settings and the form gate judge
// every setting against it.
//
// Everything handed out is a copy (or, for the whole list, a read-only reference), so no
// caller can change the catalogue. Codes, keys and types are matched exactly (case
// counts) after trimming surrounding white space.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.hpp"

namespace tamrel::formcatalog {

// One layout template of a form.
struct Template {
  std::string key;  // unique within its form; stored on settings, projects and documents
  std::string name;
  std::string description;
  bool available = false;   // may be chosen for a new setting
  bool is_default = false;  // JSON "default": used when none was chosen

  bool operator==(const Template&) const = default;
};

// Project phases of the forms.
inline constexpr std::string_view kCategoryApplication = "application";
inline constexpr std::string_view kCategoryImplementation = "implementation";
inline constexpr std::string_view kCategoryAcceptance = "acceptance";

// One catalogue entry.
struct Form {
  std::string code;
  std::string name;      // also named in the form gate's refusal
  std::string category;  // application, implementation or acceptance
  std::string description;
  bool required = false;  // can never be disabled
  bool default_enabled = false;
  int sort = 0;
  std::vector<std::string> reports;  // titles of the reports that draw on the form
  std::vector<Template> templates;

  bool operator==(const Form&) const = default;
};

// {"key","name","description" (left out when empty),"available","default"}.
void WriteJSON(json::Writer& w, const Template& t);
// The members of the template without the braces.
void WriteTemplateMembers(json::Writer& w, const Template& t);
// {"code","name","category","description"?,"required","default_enabled","sort",
//  "reports"?,"templates"}; the marked members are left out when empty.
void WriteJSON(json::Writer& w, const Form& f);

// The whole catalogue in its fixed order (ascending sort).
const std::vector<Form>& All();

// The form whose code equals the trimmed `code`.
std::optional<Form> Find(std::string_view code);
// The form's templates that may be chosen, in stored order; empty for an unknown code.
std::vector<Template> AvailableTemplates(std::string_view code);
// The template of the form whose key equals the trimmed `key`, available or not.
std::optional<Template> FindTemplate(std::string_view code, std::string_view key);
// The form's first template marked default, else its first template; none for an
// unknown code or a form without templates.
std::optional<Template> DefaultTemplate(std::string_view code);

// The form that guards a project sheet type ("budget" -> project_budget, ...).
std::optional<std::string> FormCodeForSheetType(std::string_view sheet_type);
// The form of a material-document type ("receipt" -> material_receipt, ...).
std::optional<std::string> FormCodeForMaterialDocType(std::string_view doc_type);
// True for the material-document types whose form belongs to the implementation phase
// (receipt, issue, inbound, outbound); false for "estimate" and unknown types.
bool IsImplementationMaterialDocType(std::string_view doc_type);

}  // namespace tamrel::formcatalog
