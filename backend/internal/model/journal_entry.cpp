/*
 * Writes a journal entry as JSON by hand, since the reply mixes stored columns with values worked
 * out per query. Members go to the writer in the order they appear in the reply, so moving a
 * statement changes the output.
 */
#include "internal/model/journal_entry.hpp"

#include "platform/orm/json.hpp"

namespace tamrel::model {

namespace {

// An absent id is written as an explicit null, so the key is present in the reply either way.
void optionalID(json::Writer& w, std::string_view key, const std::optional<uint64_t>& v) {
  w.Key(key);
  if (v) {
    w.Uint(*v);
  } else {
    w.Null();
  }
}


}  // namespace

void WriteJSON(json::Writer& w, const JournalEntry& e) {
  w.BeginObject().Member("id", e.id);
  optionalID(w, "org_id", e.org_id);
  optionalID(w, "project_id", e.project_id);
  w.Member("project_name", e.project_name);
  optionalID(w, "account_subject_id", e.account_subject_id);
  optionalID(w, "material_id", e.material_id);
  optionalID(w, "creator_user_id", e.creator_user_id);
  w.Member("account_code", e.account_code)
      .Member("entry_date", e.entry_date)
      .Member("voucher_no", e.voucher_no)
      .Member("summary", e.summary)
      .Member("counter_account", e.counter_account)
      .Member("order_number", e.order_number)
      .Member("cost_element_name", e.cost_element_name)
      .Member("material_name", e.material_name);
  w.Key("qty");
  decimal::WriteJson(w, e.qty);
  w.Key("debit");
  decimal::WriteJson(w, e.debit);
  w.Key("credit");
  decimal::WriteJson(w, e.credit);
  // The chain ends on an open key, so the balance has to be the very next value written.
  w.Member("direction", e.direction).Key("balance");
  decimal::WriteJson(w, e.balance);
  if (e.is_opening) w.Member("is_opening", true);
  w.Member("created_at", orm::FormatRfc3339(e.created_at))
      .Member("updated_at", orm::FormatRfc3339(e.updated_at));
  w.EndObject();
}

}  // namespace tamrel::model
