#pragma once
// The company finance subjects that one account-subject mapping points at, kept as a
// JSON array in the column `mapped_subjects_json`.
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::model {

struct MappedSubject {
  std::string code;  // a company subject code, may be empty
  std::string path;  // the full path of a company finance subject

  bool operator==(const MappedSubject&) const = default;
};

// Never fails: a blank or non-array text gives an empty list; an element is read as
// {"code","path"} or else as a string (the path); other elements are skipped; code and
// path are trimmed and elements with both empty are dropped.
std::vector<MappedSubject> UnmarshalMappedSubjects(std::string_view text);
// The JSON array of {"code","path"} objects; "[]" for an empty list.
std::string MarshalMappedSubjects(const std::vector<MappedSubject>& subjects);

}  // namespace tamrel::model
