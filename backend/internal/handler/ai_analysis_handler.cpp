/*
 * Serves the AI analyses: listing and generating them, submitting documents for review, polling
 * one analysis, and handing out its result file or an export. Every route passes requireAI first,
 * and the handlers then settle the organisation that scopes the use-case calls. Audit and batch
 * submissions share one path, submit, which differs by mode in the form field, the number of files
 * and the default type. Helpers that return false have already sent the reply, so their callers
 * just return.
 */
#include "internal/handler/ai_analysis_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/upload.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/random.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {
namespace {

using aianalysiscrud::kErrReportNotReady;
using aianalysiscrud::kErrReviewNotConfigured;
using aianalysiscrud::ReviewFileInput;

constexpr std::string_view kAIModule = "ai";

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Matches exactly, so callers trim the type first. Generate and the submissions both rely on this
// list, though Generate then turns tax_risk away.
bool KnownType(std::string_view t) {
  return t == "repeat" || t == "tax_risk" || t == "completeness";
}

void WriteAnalysis(http::Context& c, const model::AIAnalysis& a) { response::OK(c, a); }

// The files of a submission in order, or false once it has answered.
// A submission's form: its files in order and its text fields as sent.
struct ReviewUpload {
  std::vector<ReviewFileInput> files;
  std::string type, project, request_id;
};

// The files of a submission, or false once it has answered.
bool parseReviewFiles(http::Context& c, const aianalysiscrud::AIAnalysisCrud& uc,
                      std::string_view field, int least, int most, ReviewUpload* out) {
  const int64_t limit = uc.ReviewMaxFileBytes();
  const std::string too_large = fmt::format("文件不能超过 {}MB", uc.ReviewMaxFileMB());
  http::MultipartForm form;
  // Allows the largest number of files at full size plus 1 MiB for the text fields and multipart
  // framing: with a limit of 10 MiB and five files that is 51 MiB. UploadBodyLimit uses the same
  // sum for the route, so the two have to change together.
  if (!parseMultipartWithinLimit(c, limit * most + (int64_t{1} << 20), too_large, &form)) {
    return false;
  }
  std::vector<const http::FormFile*> files = form.Files(field);
  // No file at all has its own error code and is therefore tested before the lower bound, which
  // would otherwise catch it.
  if (files.empty()) {
    response::Fail(c, constants::kCodeFileMissing);
    return false;
  }
  if (static_cast<int>(files.size()) < least) {
    response::FailMsg(c, constants::kCodeInvalidParams, fmt::format("至少选择 {} 份文件", least));
    return false;
  }
  if (static_cast<int>(files.size()) > most) {
    response::FailMsg(c, constants::kCodeInvalidParams,
                      fmt::format("一次最多上传 {} 份文件", most));
    return false;
  }
  for (const http::FormFile* f : files) {
    const std::string name = PlainUploadName(f->filename);
    // Takes the last dot, so "plan.v2.PDF" gives ".pdf". A name without a dot gives an empty
    // extension and is refused below.
    size_t dot = name.rfind('.');
    std::string ext =
        dot == std::string::npos ? std::string() : utils::LowerASCII(name.substr(dot));
    if (ext != ".pdf" && ext != ".docx") {
      response::FailMsg(c, constants::kCodeInvalidParams,
                        "仅支持 PDF 或 DOCX 文件（旧版 .doc 请另存为 .docx）");
      return false;
    }
    if (f->size() == 0) {
      response::FailMsg(c, constants::kCodeInvalidParams, "文件内容为空");
      return false;
    }
    // Tested on the declared size first, so that an oversized file is never read into memory.
    if (static_cast<int64_t>(f->size()) > limit) {
      response::FailMsg(c, constants::kCodeInvalidParams, too_large);
      return false;
    }
    std::string bytes;
    try {
      bytes = f->ReadAll();
    } catch (const std::exception& e) {
      response::FailMsg(c, constants::kCodeUploadFailed, e.what());
      return false;
    }
    // Measures the bytes actually read, so the limit holds for the content handed on and not just
    // for the reported size.
    if (static_cast<int64_t>(bytes.size()) > limit) {
      response::FailMsg(c, constants::kCodeInvalidParams, too_large);
      return false;
    }
    // Files are added one by one, so after a refusal of a later file out holds the earlier ones;
    // submit drops it all on false.
    out->files.push_back({name, std::move(bytes)});
  }
  out->type = Trimmed(form.Value("analysis_type"));
  out->project = Trimmed(form.Value("project_name"));
  out->request_id = Trimmed(form.Value("request_id"));
  return true;
}

}  // namespace

bool AIAnalysisHandler::requireAI(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), kAIModule);
}

// Maps a failure to a reply from the most specific to the most general: review not configured, an
// error of the review API, then anything else. The API error has to be looked for before the
// general reply, or its own code and message would be lost.
void AIAnalysisHandler::failReview(http::Context& c, const std::exception& e) {
  if (errors::Is(e, kErrReviewNotConfigured)) {
    response::FailMsg(c, constants::kCodeReviewNotConfigured, analyses_.ReviewDisabledReason());
    return;
  }
  if (const review::APIError* api = aianalysiscrud::FindAPIError(e)) {
    response::FailMsg(c, constants::kCodeReviewCallFailed, api->what());
    return;
  }
  response::FailError(c, constants::kCodeAIAnalysisFailed, e);
}

// The sum is done in unsigned 64 bits, and the extra 1 MiB matches the allowance in
// parseReviewFiles.
uint64_t AIAnalysisHandler::UploadBodyLimit(int files) const {
  return static_cast<uint64_t>(analyses_.ReviewMaxFileBytes()) * static_cast<uint64_t>(files) +
         (uint64_t{1} << 20);
}

void AIAnalysisHandler::List(http::Context& c) {
  try {
    // The organisation goes in as an optional; a caller without one is left to the use case,
    // whereas the other handlers that work on analyses answer forbidden.
    response::OK(c, analyses_.FindAIAnalyses(c.ctx(), middleware::OrgID(c)));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void AIAnalysisHandler::Generate(http::Context& c) {
  boost::json::object o;
  std::string type, project;
  bool bound = false;
  // Reading the body can throw as well as fail to parse; both end as bound being false and get the
  // same invalid-parameters reply.
  try {
    bound = parseObject(c.BodyText(), &o) && requireText(o, "analysis_type", &type) &&
            requireText(o, "project_name", &project);
  } catch (const std::exception&) {
    bound = false;  // over the route's limit
  }
  if (!bound) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  // Only the type is trimmed, because it is compared with fixed words; the project name goes on as
  // sent.
  type = Trimmed(type);
  if (!KnownType(type)) {
    response::FailMsg(c, constants::kCodeInvalidParams, "不支持的 analysis_type");
    return;
  }
  // A known type that this route cannot serve, as it needs uploaded documents; the message points
  // the user to the submission route.
  if (type == "tax_risk") {
    response::FailMsg(c, constants::kCodeInvalidParams,
                      "税务风险检测需上传立项材料，请使用预审提交接口");
    return;
  }
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  try {
    WriteAnalysis(c, analyses_.Generate(c.ctx(), *org, type, project));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void AIAnalysisHandler::ReviewConfig(http::Context& c) {
  // Tells the client the limits that submit enforces, so that it can check files before sending
  // them. The formats are written out here and must agree with the extensions accepted in
  // parseReviewFiles.
  response::OK(c, [&](json::Writer& w) {
    w.BeginObject();
    w.Member("enabled", analyses_.ReviewEnabled());
    w.Key("formats").BeginArray().String("pdf").String("docx").EndArray();
    w.Member("max_batch_files", analyses_.ReviewMaxBatchFiles());
    w.Member("max_file_mb", analyses_.ReviewMaxFileMB());
    w.Member("reason", analyses_.ReviewDisabledReason());
    w.EndObject();
  });
}

namespace {

// Checks the type, project name and request id of a submission (the type defaulted, a
// missing request id made); false once it has answered.
bool BindSubmitFields(http::Context& c, std::string_view default_type, ReviewUpload* out) {
  // The fields arrive trimmed, so a type of spaces only counts as missing and takes the default of
  // the mode.
  if (out->type.empty()) out->type = std::string(default_type);
  if (!KnownType(out->type)) {
    response::FailMsg(c, constants::kCodeInvalidParams, "不支持的 analysis_type");
    return false;
  }
  // Counts characters and not bytes, so 200 Chinese characters pass although they take 600 bytes
  // in UTF-8. An empty project name is accepted here, unlike in Generate.
  if (utils::RuneCount(out->project) > 200) {
    response::FailMsg(c, constants::kCodeInvalidParams, "project_name 最长 200 个字符");
    return false;
  }
  // Filled in before the length check; a generated UUID is 36 characters long and passes it.
  if (out->request_id.empty()) out->request_id = crypto::RandomUUID();
  if (utils::RuneCount(out->request_id) > 200) {
    response::FailMsg(c, constants::kCodeInvalidParams, "request_id 最长 200 个字符");
    return false;
  }
  return true;
}

}  // namespace

void AIAnalysisHandler::SubmitAudit(http::Context& c) { submit(c, aianalysiscrud::kModeAudit); }

void AIAnalysisHandler::SubmitBatch(http::Context& c) {
  submit(c, aianalysiscrud::kModeBatchCompare);
}

// The organisation and the configuration are checked before the form is parsed, so a request that
// cannot succeed is refused without reading its files.
void AIAnalysisHandler::submit(http::Context& c, std::string_view mode) {
  const bool audit = mode == aianalysiscrud::kModeAudit;
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  if (!analyses_.ReviewEnabled()) {
    response::FailMsg(c, constants::kCodeReviewNotConfigured, analyses_.ReviewDisabledReason());
    return;
  }
  ReviewUpload f;
  // An audit takes exactly one file from the field "file"; a batch takes at least two from
  // "files", up to the configured maximum.
  if (!parseReviewFiles(c, analyses_, audit ? "file" : "files", audit ? 1 : 2,
                        audit ? 1 : analyses_.ReviewMaxBatchFiles(), &f)) {
    return;
  }
  if (!BindSubmitFields(c, audit ? "tax_risk" : "repeat", &f)) return;
  try {
    // The file contents are moved out of f to avoid copying whole documents, so f.files must not
    // be used after this call.
    aianalysiscrud::SubmitOutcome out = analyses_.SubmitReview(
        c.ctx(), {org, std::string(mode), f.type, f.project, std::move(f.files), f.request_id});
    // A failed call saved a "failed" record; the reply is the error all the same.
    if (out.error) std::rethrow_exception(out.error);
    WriteAnalysis(c, out.analysis);
  } catch (const std::exception& e) {
    failReview(c, e);
  }
}

// Reads the id from the path and then the organisation, and sets both outputs only when it returns
// true with a usable pair. With zero_allowed an id of 0 is let through, so that the use case
// answers for it rather than the parameter check.
bool AIAnalysisHandler::analysisOfPath(http::Context& c, bool zero_allowed, uint64_t* id,
                                       uint64_t* org_id) {
  *id = pathID(c);
  if (*id == 0 && !zero_allowed) {
    response::Fail(c, constants::kCodeInvalidParams);
    return false;
  }
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return false;
  }
  *org_id = *org;
  return true;
}

void AIAnalysisHandler::Get(http::Context& c) {
  // Left unset on purpose: both may be read only after analysisOfPath has returned true.
  uint64_t id, org;
  if (!analysisOfPath(c, false, &id, &org)) return;
  try {
    // Goes through Refresh rather than a plain read, and Refresh can fail like a review call,
    // hence failReview for anything but a missing record.
    WriteAnalysis(c, analyses_.Refresh(c.ctx(), org, id));
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
      return;
    }
    failReview(c, e);
  }
}

void AIAnalysisHandler::ResultFile(http::Context& c) {
  uint64_t id, org;
  if (!analysisOfPath(c, false, &id, &org)) return;
  try {
    // Read before any header is set, so a failure here leaves no PDF headers on the error reply.
    auto [name, bytes] = analyses_.ReadResultFile(c.ctx(), org, id);
    c.SetHeader("X-Content-Type-Options", "nosniff");
    // Keeps the file out of shared caches and tells the browser not to store it, as it belongs to
    // one organisation.
    c.SetHeader("Cache-Control", "private, no-store");
    // The filename* form carries a name in percent-encoded UTF-8, which lets Chinese names
    // through; inline asks the browser to show the PDF instead of saving it.
    c.SetHeader("Content-Disposition", "inline; filename*=UTF-8''" + EscapeDispositionName(name));
    c.Data(200, "application/pdf", std::move(bytes));
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else if (errors::Is(e, kErrReportNotReady)) {
      response::FailMsg(c, constants::kCodeInvalidParams, "结果文件尚未生成，请等待检测完成");
    } else {
      failReview(c, e);
    }
  }
}

void AIAnalysisHandler::Export(http::Context& c) {
  uint64_t id, org;  // an id that is not a number is 0, which finds no analysis
  if (!analysisOfPath(c, true, &id, &org)) return;
  // Trimmed and lower-cased, so "PDF" in the path works; the cleaned value is what goes to the use
  // case and into the fallback name.
  const std::string format = utils::LowerASCII(Trimmed(c.Param("format")));
  if (format != "pdf" && format != "docx" && format != "json") {
    response::FailMsg(c, constants::kCodeInvalidParams, "format 只支持 pdf、docx、json");
    return;
  }
  try {
    review::ExportFile f = analyses_.ExportReport(c.ctx(), org, id, format);
    // A blank name from the export is replaced, for instance by "栎评报告.pdf" for the format pdf;
    // otherwise the name is used untrimmed.
    std::string name = Trimmed(f.filename).empty() ? "栎评报告." + format : f.filename;
    c.SetHeader("X-Content-Type-Options", "nosniff");
    // Sent as an attachment, so the browser saves it, while ResultFile shows its PDF inline.
    c.SetHeader("Content-Disposition",
                "attachment; filename*=UTF-8''" + EscapeDispositionName(name));
    c.Data(200, f.content_type, std::move(f.data));
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else if (errors::Is(e, kErrReportNotReady)) {
      response::FailMsg(c, constants::kCodeInvalidParams, "报告尚未生成，请等待检测完成");
    } else {
      failReview(c, e);
    }
  }
}

// The handler is captured by reference in every step and must outlive the router's use of these
// routes.
void RegisterAIAnalysisRoutes(const http::Group& gated, AIAnalysisHandler& h) {
  http::Group g =
      gated.Sub("/ai-analyses", {{"AIAnalysisHandler.requireAI", [&h](http::Context& c) {
                                    // requireAI has already sent the refusal; Abort keeps the
                                    // steps after it from running and answering a second time.
                                    if (!h.requireAI(c)) c.Abort();
                                  }}});
  // Builds the single named step of a route from a member function. The pointer fn is captured by
  // value because the lambda's parameter is gone once op returns.
  auto op = [&h](const char* name, void (AIAnalysisHandler::*fn)(http::Context&)) {
    return std::vector<http::Step>{{name, [&h, fn](http::Context& c) { (h.*fn)(c); }}};
  };
  g.GET("", op("AIAnalysisHandler.List", &AIAnalysisHandler::List));
  g.POST("/generate", op("AIAnalysisHandler.Generate", &AIAnalysisHandler::Generate));
  g.GET("/review-config", op("AIAnalysisHandler.ReviewConfig", &AIAnalysisHandler::ReviewConfig));
  // The body limits are worked out once, at registration, so a later change of the configured file
  // size or count would not reach the routes.
  g.POST("/audit-reviews", op("AIAnalysisHandler.SubmitAudit", &AIAnalysisHandler::SubmitAudit),
         http::RouteOptions{h.UploadBodyLimit(1)});
  g.POST("/batch-reviews", op("AIAnalysisHandler.SubmitBatch", &AIAnalysisHandler::SubmitBatch),
         http::RouteOptions{h.UploadBodyLimit(h.usecase().ReviewMaxBatchFiles())});
  g.GET("/:id", op("AIAnalysisHandler.Get", &AIAnalysisHandler::Get));
  g.GET("/:id/file", op("AIAnalysisHandler.ResultFile", &AIAnalysisHandler::ResultFile));
  g.GET("/:id/export/:format", op("AIAnalysisHandler.Export", &AIAnalysisHandler::Export));
}

}  // namespace tamrel::handler
