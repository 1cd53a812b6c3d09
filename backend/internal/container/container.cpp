#include "internal/container/container.hpp"

namespace tamrel::container {

Container::Container(sql::DB& db, const config::Config& cfg)
    : db_(db),
      cfg_(cfg),
      organizations_(db),
      authn_(db, cfg, organizations_),
      auth_handler_(handler::NewAuthHandler(authn_)),
      form_settings_(db),
      form_gate_(handler::NewFormGate(form_settings_)),
      code_rules_(db),
      code_rule_handler_(handler::NewCodeRuleHandler(code_rules_, authn_)),
      form_config_handler_(handler::NewFormConfigHandler(form_settings_, authn_, organizations_)),
      export_handler_(handler::NewExportHandler()),
      upload_handler_(handler::NewUploadHandler()) {
  // Filled in the field order of RouterDeps.
  deps_.auth = &auth_handler_;
  deps_.code_rule = &code_rule_handler_;
  deps_.form_config = &form_config_handler_;
  deps_.form_gate = &form_gate_;
  deps_.export_handler = &export_handler_;
  deps_.upload = &upload_handler_;
}

std::unique_ptr<Container> Build(sql::DB& db, const config::Config& cfg) {
  return std::make_unique<Container>(db, cfg);
}

Engine NewEngine(sql::DB& db, const config::Config& cfg) {
  Engine e;
  e.components = Build(db, cfg);
  // The backup scheduler and the periodic update check are armed here, once per process,
  // before the router is built, when their services join.
  e.router = handler::NewRouter(cfg, e.components->router_deps());
  return e;
}

}  // namespace tamrel::container
