#pragma once
// The AI page's routes under "/ai-analyses": the organisation's analyses, canned
// analyses, the state of the review service, single-file and multi-file submissions to
// it, reading an analysis (which polls the service), the result PDF and report exports.
// Every route needs the module key "ai".
#include <cstdint>
#include <exception>
#include <string_view>

#include "internal/usecase/aianalysiscrud/aianalysiscrud.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class AIAnalysisHandler {
 public:
  AIAnalysisHandler(aianalysiscrud::AIAnalysisCrud& analyses, authn::UseCase& auth)
      : analyses_(analyses), auth_(auth) {}

  // The group gate: the session user holds "ai"; otherwise it has answered.
  bool requireAI(http::Context& c);

  void List(http::Context& c);
  void Generate(http::Context& c);
  void ReviewConfig(http::Context& c);
  void SubmitAudit(http::Context& c);
  void SubmitBatch(http::Context& c);
  void Get(http::Context& c);
  void ResultFile(http::Context& c);
  void Export(http::Context& c);

  // The body limit of a submission of at most `files` files.
  uint64_t UploadBodyLimit(int files) const;
  aianalysiscrud::AIAnalysisCrud& usecase() { return analyses_; }

 private:
  // Maps a review failure: not configured 17001, the service's error reply 17002,
  // anything else 17000.
  void failReview(http::Context& c, const std::exception& e);
  // Both submissions: mode "audit" (one "file") or "batch_compare" ("files").
  void submit(http::Context& c, std::string_view mode);
  // The path id (0 refused unless allowed) and the current organisation; false once it
  // has answered.
  bool analysisOfPath(http::Context& c, bool zero_allowed, uint64_t* id, uint64_t* org_id);

  aianalysiscrud::AIAnalysisCrud& analyses_;
  authn::UseCase& auth_;
};

inline AIAnalysisHandler NewAIAnalysisHandler(aianalysiscrud::AIAnalysisCrud& analyses,
                                              authn::UseCase& auth) {
  return AIAnalysisHandler(analyses, auth);
}

// The eight routes, in the group "/ai-analyses" of the gated API group.
void RegisterAIAnalysisRoutes(const http::Group& gated, AIAnalysisHandler& h);

}  // namespace tamrel::handler
