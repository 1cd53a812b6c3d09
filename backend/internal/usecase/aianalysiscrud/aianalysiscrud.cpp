/*
 * Submits files to an external review service, stores each analysis as a row and keeps the
 * finished PDF on disk. SubmitReview creates the row, sends the files and applies the reply;
 * Refresh polls an unfinished task and applies its reply the same way. Both then call
 * fetchResultFile, which downloads the PDF once the report is ready, and save the row.
 * ReadResultFile serves the stored copy and fetches it again if it is gone. Two sets of keyed
 * locks keep repeated submissions and parallel downloads of one analysis apart.
 */
#include "internal/usecase/aianalysiscrud/aianalysiscrud.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/constants/type.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/value.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::aianalysiscrud {
namespace {

namespace bj = boost::json;
using model::AIAnalysis;

// Also a marker: fetchResultFile recognises its own earlier failure by this prefix and clears it
// after a success. With another text, messages already stored would no longer be cleared.
constexpr std::string_view kResultSaveFailed = "结果 PDF 保存失败：";
constexpr std::string_view kDefaultResultName = "税务风险检测报告.pdf";

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// The first `n` code points.
std::string CutChars(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A UTF-8 continuation byte has the form 10xxxxxx, so only first bytes are counted. The cut
    // falls before the first byte of character n + 1 and never splits one: "报告书" cut to 2 keeps 6
    // bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

// A context that the incoming request's deadline no longer bounds.
Ctx Detached(const Ctx& ctx) {
  Ctx d = ctx;
  // The largest time point stands for no deadline; the rest of the context is copied unchanged.
  d.deadline = std::chrono::steady_clock::time_point::max();
  return d;
}

bool ReportReady(const AIAnalysis& a) {
  return a.status == "completed" || a.status == "completed_with_warnings";
}

bool IsReviewType(std::string_view t) { return constants::IsCurrentAIAnalysisType(t); }

// A name without its directory (either separator) and its extension, trimmed.
std::string BareName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return Trimmed(name);
}

// Names that come out blank are dropped, so the counts callers print are those of the usable
// names.
std::vector<std::string> BareNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string b = BareName(n);
    if (!b.empty()) out.push_back(std::move(b));
  }
  return out;
}

std::string Join(const std::vector<std::string>& v, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < v.size(); ++i) {
    if (i > 0) out += "、";
    out += v[i];
  }
  return out;
}

std::string Label(std::string_view v, std::string_view blank,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  // Case and outer spaces do not matter for the lookup: " High " finds "high". A value not in the
  // table is shown as it came, so a new word from the service stays visible.
  std::string key = utils::LowerASCII(Trimmed(v));
  if (key.empty()) return std::string(blank);
  for (const auto& [k, label] : table) {
    if (key == k) return std::string(label);
  }
  return std::string(v);
}

// Writes to a hidden temporary file in the same folder, syncs it and renames it over the final
// name. Since both names lie in one file system the rename is atomic, so a reader sees the
// complete file or none. The sync comes first so that the final name is not given to data that has
// not reached the disk.
void WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view data) {
  std::error_code ec;
  // A folder that exists keeps its own permissions: it may be shared or kept private.
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  // Set explicitly because the mode of a new folder is otherwise cut by the process's umask.
  if (created) ::chmod(dir.c_str(), 0755);
  const std::string tmp = dir + "/." + name + ".tmp";
  const std::string path = dir + "/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // write may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is repeated.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The message is built before close and unlink, which may change errno.
      Error err(fmt::format("write {}: {}", tmp, std::strerror(errno)));
      ::close(fd);
      ::unlink(tmp.c_str());
      throw err;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error err(fmt::format("close {}: {}", tmp, std::strerror(errno)));
    ::unlink(tmp.c_str());
    throw err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err(fmt::format("rename {}: {}", path, std::strerror(errno)));
    ::unlink(tmp.c_str());
    throw err;
  }
}

// The file's bytes; nullopt when it does not exist.
std::optional<std::string> ReadFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent. Other failures, such as denied access, are thrown, so
    // ReadResultFile does not answer them with a new download.
    if (errno == ENOENT) return std::nullopt;
    throw Error(fmt::format("读取结果文件失败：open {}: {}", path, std::strerror(errno)));
  }
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      Error err(fmt::format("读取结果文件失败：read {}: {}", path, std::strerror(errno)));
      ::close(fd);
      throw err;
    }
    if (r == 0) break;
    out.append(buf.data(), static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

}  // namespace

// Looks for the service's error in three places: the exception itself, the first half of a
// JoinedError, and whatever errors::As finds in an Error. The pointer refers into an exception
// that e holds or is, so it must not be used after e is gone.
const review::APIError* FindAPIError(const std::exception& e) {
  if (auto* api = dynamic_cast<const review::APIError*>(&e)) return api;
  if (auto* joined = dynamic_cast<const JoinedError*>(&e); joined && joined->first) {
    try {
      // Throwing it again is the way to learn the type of an exception held by an exception_ptr.
      std::rethrow_exception(joined->first);
    } catch (const review::APIError& api) {
      // The exception object lives as long as the exception_ptr that holds it.
      return &api;
    } catch (...) {
      return nullptr;
    }
  }
  if (auto* err = dynamic_cast<const Error*>(&e)) return errors::As<review::APIError>(*err);
  return nullptr;
}

// --- names and texts ---

std::string analysisTitle(std::string_view project_name, std::string_view analysis_type) {
  return std::string(project_name) + "-" + constants::AIAnalysisTypeLabel(analysis_type);
}

std::string levelLabel(std::string_view v) {
  return Label(v, "未给出", {{"low", "低"}, {"medium", "中"}, {"high", "高"}, {"none", "未给出"}});
}
std::string severityLabel(std::string_view v) {
  return Label(v, "未分级", {{"low", "低"}, {"medium", "中"}, {"high", "高"}, {"info", "提示"}});
}
std::string findingStatusLabel(std::string_view v) {
  return Label(v, "未给出结论",
               {{"meets", "已满足"},
                {"needs_revision", "需要修改"},
                {"unable_to_determine", "材料不足，无法判断"}});
}
std::string categoryLabel(std::string_view v) {
  return Label(v, "未分类",
               {{"policy", "政策要求"}, {"quality", "材料质量"}, {"similarity", "相似性"}});
}
std::string aiStatusLabel(std::string_view v) {
  return Label(v, "未说明",
               {{"completed", "已完成"},
                {"partial", "部分完成"},
                {"failed", "失败"},
                {"not_configured", "未配置模型"}});
}

// Two files "甲.pdf" and "乙.docx" give "甲、乙". When the joined names pass 80 characters, the first
// two and the count are used instead.
std::string deriveProjectName(const std::vector<std::string>& file_names) {
  std::vector<std::string> names = BareNames(file_names);
  std::string out;
  if (names.empty()) {
    out = "本批次项目";
  } else if (names.size() == 1) {
    out = names[0];
  } else {
    out = Join(names, names.size());
    if (utils::RuneCount(out) > 80)
      out = Join(names, 2) + fmt::format(" 等 {} 个项目", names.size());
  }
  // Two names alone can still be long, so the same 200 characters apply that SubmitReview allows
  // for a given name.
  return CutChars(out, 200);
}

// An audit shows its single file name with the extension; a comparison joins bare names, and three
// of them read "甲、乙 等 3 份".
std::string reviewSourceName(std::string_view mode, const std::vector<std::string>& file_names) {
  std::string out;
  if (mode == kModeAudit) {
    out = file_names.empty() ? std::string() : Trimmed(file_names[0]);
  } else {
    std::vector<std::string> names = BareNames(file_names);
    if (names.empty()) {
      out = "未命名材料";
    } else if (names.size() <= 2) {
      out = Join(names, names.size());
    } else {
      out = Join(names, 2) + fmt::format(" 等 {} 份", names.size());
    }
  }
  return CutChars(out, 255);
}

std::string displayResultFileName(std::string_view name) {
  std::string s(name);
  // Makes both separators one, so a path in either style loses its folders: "a\\b/报告" ends as
  // "报告.pdf".
  std::replace(s.begin(), s.end(), '\\', '/');
  s = Trimmed(s);
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  if (s.empty() || s == ".") return std::string(kDefaultResultName);
  if (s.size() < 4 || utils::LowerASCII(s.substr(s.size() - 4)) != ".pdf") s += ".pdf";
  // The column holds 255 characters: a longer name from the service keeps its start
  // and its ending rather than failing every save of the analysis.
  constexpr size_t kMaxChars = 255;
  if (utils::RuneCount(s) > kMaxChars) {
    // Taken from the name itself, so an ending such as ".PDF" keeps its case.
    const std::string ext = s.substr(s.size() - 4);
    std::string_view stem(s.data(), s.size() - 4);
    size_t i = 0;
    char32_t c;
    // Leaves 255 - 4 = 251 characters for the stem. A byte that decodes to nothing counts as one
    // character, so the loop always moves on.
    for (size_t n = 0; n < kMaxChars - ext.size() && i < stem.size(); ++n) {
      size_t len = utils::DecodeRune(stem, i, &c);
      i += len == 0 ? 1 : len;
    }
    s = std::string(stem.substr(0, i)) + ext;
  }
  return s;
}

namespace {

// Reads an optional text member; false when it is there with another type.
bool TextOf(const bj::object& o, const char* key, std::string* out) {
  const bj::value* v = o.if_contains(key);
  // An absent or null member leaves *out as the caller set it and counts as success.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->get_string());
  return true;
}

bool IntOf(const bj::object& o, const char* key, int64_t* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  // Only a signed integer is accepted; a count held as a floating-point number makes the whole
  // summary empty.
  if (v->is_int64()) {
    *out = v->get_int64();
    return true;
  }
  return false;
}

}  // namespace

// Turns the report into plain text for the content column. It is all or nothing: unparsable JSON
// or one checked member of the wrong type gives an empty string instead of a partial summary.
std::string reportSummaryText(std::string_view report_json) {
  bj::value v;
  try {
    v = json::Parse(report_json);
  } catch (const std::exception&) {
    return {};
  }
  const bj::object* o = v.if_object();
  if (o == nullptr) return {};
  std::string title, headline, risk, ai;
  int64_t findings_n = 0, high = 0, docs = 0;
  if (!TextOf(*o, "title", &title)) return {};
  if (const bj::value* s = o->if_contains("summary"); s && !s->is_null()) {
    if (!s->is_object()) return {};
    const bj::object& so = s->get_object();
    if (!TextOf(so, "headline", &headline) || !TextOf(so, "risk_level", &risk) ||
        !TextOf(so, "ai_status", &ai) || !IntOf(so, "finding_count", &findings_n) ||
        !IntOf(so, "high_risk_count", &high) || !IntOf(so, "document_count", &docs)) {
      return {};
    }
  }
  struct Finding {
    std::string title, category, severity, status, description, recommendation;
  };
  std::vector<Finding> findings;
  if (const bj::value* f = o->if_contains("findings"); f && !f->is_null()) {
    if (!f->is_array()) return {};
    for (const auto& e : f->get_array()) {
      if (e.is_null()) {
        // A null entry stays as a blank finding, so it takes a number and is printed with the
        // fallback labels.
        findings.emplace_back();
        continue;
      }
      if (!e.is_object()) return {};
      const bj::object& fo = e.get_object();
      Finding x;
      if (!TextOf(fo, "title", &x.title) || !TextOf(fo, "category", &x.category) ||
          !TextOf(fo, "severity", &x.severity) || !TextOf(fo, "status", &x.status) ||
          !TextOf(fo, "description", &x.description) ||
          !TextOf(fo, "recommendation", &x.recommendation)) {
        return {};
      }
      findings.push_back(std::move(x));
    }
  }
  // The id is not part of the text, but a wrong type here still voids the summary.
  if (const bj::value* id = o->if_contains("id"); id && !id->is_null() && !id->is_string())
    return {};

  std::string out;
  std::string head = Trimmed(headline);
  // The headline leads; the report's title stands in when it is blank, and with neither the text
  // opens with the risk line.
  if (head.empty()) head = Trimmed(title);
  if (!head.empty()) out += head + "\n";
  out += fmt::format("综合风险等级：{}；发现 {} 项，其中高风险 {} 项；AI 执行状态：{}\n",
                     levelLabel(risk), findings_n, high, aiStatusLabel(ai));
  int i = 0;
  for (const auto& f : findings) {
    out += "\n";
    out += fmt::format("{}. 【{}】{}\n", ++i, severityLabel(f.severity), Trimmed(f.title));
    out +=
        fmt::format("   结论：{}（{}）\n", findingStatusLabel(f.status), categoryLabel(f.category));
    if (std::string d = Trimmed(f.description); !d.empty()) out += "   说明：" + d + "\n";
    if (std::string r = Trimmed(f.recommendation); !r.empty()) out += "   建议：" + r + "\n";
  }
  return Trimmed(out);
}

// Copies one reply into the row without saving it. Status, stage, progress, warnings and error are
// overwritten each time, whereas the ids and the report are replaced only when the reply brings
// them.
void applyReviewResponse(AIAnalysis& a, const review::Response& r) {
  a.status = Trimmed(r.status);
  if (a.status.empty()) a.status = "processing";
  a.stage = Trimmed(r.stage);
  // Progress is kept within 0 to 100, so 120 is stored as 100.
  a.progress = std::clamp<int64_t>(r.progress, 0, 100);
  // A reply without a task id must not wipe the stored one, because Refresh needs it to poll
  // again.
  if (std::string t = Trimmed(r.task_id); !t.empty()) a.external_task_id = t;
  if (r.report_id) {
    if (std::string id = Trimmed(*r.report_id); !id.empty()) a.external_report_id = id;
  }
  if (r.warnings.empty()) {
    a.warnings_json.clear();
  } else {
    json::Writer w;
    w.BeginArray();
    for (const auto& s : r.warnings) w.String(s);
    w.EndArray();
    a.warnings_json = w.Take();
  }
  a.error_message.clear();
  if (r.error) a.error_message = Trimmed(*r.error);
  if (r.HasReport()) {
    a.report_json = Trimmed(r.report);
    a.content = reportSummaryText(a.report_json);
    // When neither this reply nor an earlier one named the report, the id inside the report is
    // used. Without any id fetchResultFile cannot ask for the PDF.
    if (Trimmed(a.external_report_id).empty()) {
      try {
        bj::value v = json::Parse(a.report_json);
        if (const bj::object* o = v.if_object()) {
          if (const bj::value* id = o->if_contains("id"); id && id->is_string()) {
            a.external_report_id = Trimmed(std::string_view(id->get_string()));
          }
        }
      } catch (const std::exception&) {
      }
    }
  }
  // A failed analysis always carries some reason for the user.
  if (a.status == "failed" && a.error_message.empty()) {
    a.error_message = "栎评平台任务失败，未返回具体原因";
  }
}

// --- the use case ---

AIAnalysisCrud::AIAnalysisCrud(sql::DB& db, const config::Config* cfg)
    : db_(db),
      cfg_(cfg != nullptr ? cfg->review : config::ReviewConfig{}),
      client_(cfg_.base_url, cfg_.api_key,
              std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.timeout)),
      result_dir_(cfg_.ResultDirPath()) {}

// Needs the consent of both the client and the configuration; submission, polling of unfinished
// tasks and exports check it before they call the service.
bool AIAnalysisCrud::ReviewEnabled() const { return client_.Enabled() && cfg_.Enabled(); }

std::string AIAnalysisCrud::ReviewDisabledReason() const { return cfg_.DisabledReason(); }

int AIAnalysisCrud::ReviewMaxFileMB() const { return cfg_.max_file_mb > 0 ? cfg_.max_file_mb : 10; }
int64_t AIAnalysisCrud::ReviewMaxFileBytes() const { return cfg_.MaxFileBytes(); }
int AIAnalysisCrud::ReviewMaxBatchFiles() const { return cfg_.MaxBatchFilesOrDefault(); }

std::string AIAnalysisCrud::resultFilePath(std::string_view name) const {
  std::string s(name);
  size_t slash = s.find_last_of("/\\");
  // Only the part after the last separator is used, so a stored "x/a.pdf" is read as a.pdf
  // directly in the result folder.
  if (slash != std::string::npos) s = s.substr(slash + 1);
  return result_dir_ + "/" + s;
}

std::vector<AIAnalysis> AIAnalysisCrud::FindAIAnalyses(const Ctx& ctx,
                                                       std::optional<uint64_t> org_id) {
  if (!org_id || *org_id == 0) return {};
  auto list = orm::From<AIAnalysis>(ctx, db_)
                  .Where("org_id = ?", *org_id)
                  .Order("created_at desc, id desc")
                  .Find();
  for (auto& a : list) a.Hydrate();
  return list;
}

// The organisation is part of the filter, so an id of another organisation finds nothing. The row
// comes back without Hydrate because callers change and save it; where one is handed out, Hydrate
// runs after the save.
AIAnalysis AIAnalysisCrud::findRaw(const Ctx& ctx, uint64_t org_id, uint64_t id) {
  return orm::From<AIAnalysis>(ctx, db_).Where("id = ? AND org_id = ?", id, org_id).First();
}

AIAnalysis AIAnalysisCrud::FindAIAnalysis(const Ctx& ctx, uint64_t org_id, uint64_t id) {
  AIAnalysis a = findRaw(ctx, org_id, id);
  a.Hydrate();
  return a;
}

// Makes a finished analysis at once from fixed sentences around the project name, without calling
// the review service. An unsupported type throws before Create, so it leaves no row.
AIAnalysis AIAnalysisCrud::Generate(const Ctx& ctx, uint64_t org_id, std::string_view analysis_type,
                                    const std::string& project_name) {
  AIAnalysis a;
  a.org_id = org_id;
  a.analysis_type = std::string(analysis_type);
  a.project_name = project_name;
  a.title = analysisTitle(project_name, analysis_type);
  a.status = "completed";
  if (analysis_type == "repeat") {
    a.content = "已对项目“" + project_name +
                "”开展内部对照:横向比对了同年度项目的研发目标、技术路线与费用结构," +
                "未发现同质化重复立项;提示保留技术差异说明与立项评审记录备查。";
  } else if (analysis_type == "completeness") {
    a.content = "已对项目“" + project_name +
                "”的立项、过程记录与验收资料进行内容交叉验证:关键节点齐全," +
                "项目名称、技术指标与费用数据前后一致;提示补充阶段性评审结论中的签字与日期。";
  } else {
    throw ucbase::ValidationError("不支持的 analysis_type");
  }
  orm::Create(ctx, db_, a);
  a.Hydrate();
  return a;
}

// An audit is a submission with a list of exactly one file; all checks are left to SubmitReview.
SubmitOutcome AIAnalysisCrud::SubmitAudit(const Ctx& ctx, const AuditSubmitInput& in) {
  return SubmitReview(ctx, {in.org_id,
                            std::string(kModeAudit),
                            in.analysis_type,
                            in.project_name,
                            {{in.file_name, in.content}},
                            in.request_id});
}

SubmitOutcome AIAnalysisCrud::SubmitBatchCompare(const Ctx& ctx, const BatchSubmitInput& in) {
  return SubmitReview(ctx, {in.org_id, std::string(kModeBatchCompare), in.analysis_type,
                            in.project_name, in.files, in.request_id});
}

// Validates, stores a queued row, calls the service and records the answer. A failed call is not
// thrown: the outcome holds the saved row with status "failed" together with the exception. The
// pointer is null when the service accepted the call or the request was a repeat.
SubmitOutcome AIAnalysisCrud::SubmitReview(const Ctx& ctx, const ReviewSubmitInput& in) {
  const std::string mode = Trimmed(in.mode);
  const std::string type = Trimmed(in.analysis_type);
  const std::string project = Trimmed(in.project_name);
  const std::string request_id = Trimmed(in.request_id);
  // The endpoints check all of this already; a caller that did not is refused here.
  if (!in.org_id || *in.org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  const uint64_t org = *in.org_id;
  if (!IsReviewType(type)) throw ucbase::ValidationError("不支持的 analysis_type");
  if (request_id.empty()) throw ucbase::ValidationError("request_id 不能为空");
  if (utils::RuneCount(request_id) > 200)
    throw ucbase::ValidationError("request_id 最长 200 个字符");
  if (utils::RuneCount(project) > 200)
    throw ucbase::ValidationError("project_name 最长 200 个字符");
  if (mode == kModeAudit) {
    if (in.files.size() != 1) throw ucbase::ValidationError("一次只能上传 1 份文件");
  } else if (mode == kModeBatchCompare) {
    if (in.files.size() < 2) throw ucbase::ValidationError("至少选择 2 份文件");
    if (in.files.size() > static_cast<size_t>(ReviewMaxBatchFiles())) {
      throw ucbase::ValidationError(fmt::format("一次最多上传 {} 份文件", ReviewMaxBatchFiles()));
    }
  } else {
    throw ucbase::ValidationError("不支持的检测模式");
  }
  std::vector<review::File> uploads;
  std::vector<std::string> names;
  for (const auto& f : in.files) {
    std::string name = Trimmed(f.name);
    if (name.empty()) throw ucbase::ValidationError("文件名不能为空");
    if (f.content.empty()) throw ucbase::ValidationError("文件内容为空");
    // Without a dot rfind gives npos, which min turns into the length of the name; the extension
    // is then empty and the file is refused.
    std::string ext = utils::LowerASCII(name.substr(std::min(name.size(), name.rfind('.'))));
    if (ext != ".pdf" && ext != ".docx") {
      throw ucbase::ValidationError("仅支持 PDF 或 DOCX 文件（旧版 .doc 请另存为 .docx）");
    }
    if (static_cast<int64_t>(f.content.size()) > ReviewMaxFileBytes()) {
      throw ucbase::ValidationError(fmt::format("文件不能超过 {}MB", ReviewMaxFileMB()));
    }
    names.push_back(name);
    uploads.push_back({name, f.content});
  }
  // Comes after the validation, so bad input is reported as such even when the service is switched
  // off, and before Create, so no row is left behind.
  if (!ReviewEnabled()) throw Error(kErrReviewNotConfigured);

  const std::string project_name = project.empty() ? deriveProjectName(names) : project;
  const std::string source_name = reviewSourceName(mode, names);

  // Held until the method returns. A second submission with the same id in the same organisation
  // waits here and then finds the first one's row instead of uploading again.
  auto held = submit_locks_.Lock(fmt::format("{}:{}", org, request_id));
  if (auto earlier = orm::From<AIAnalysis>(ctx, db_)
                         .Where("org_id = ? AND idempotency_key = ?", org, request_id)
                         .Order("id")
                         .FirstOptional()) {
    // A repeated request_id gives the current state of the first analysis. If that one failed
    // before it got a task id, Refresh returns it unchanged, so a new attempt needs a new
    // request_id.
    return {Refresh(ctx, org, earlier->id), nullptr};
  }
  AIAnalysis a;
  a.org_id = org;
  a.analysis_type = type;
  a.project_name = project_name;
  a.title = analysisTitle(project_name, type);
  a.source_name = source_name;
  a.idempotency_key = request_id;
  a.status = "queued";
  // Stored before the call, so a failure has a row to be recorded in and the result file can be
  // named after the row's id.
  orm::Create(ctx, db_, a);

  // A client that goes away does not cancel the submission; the review client's own
  // time-out still bounds it.
  const Ctx bg = Detached(ctx);
  review::Response reply;
  try {
    // The key sent along includes the organisation: request "a1" of organisation 7 goes out as
    // "org-7:a1" and does not collide with "a1" of another.
    reply = client_.Submit(bg, mode, uploads, fmt::format("org-{}:{}", org, request_id));
  } catch (const std::exception& e) {
    std::exception_ptr call = std::current_exception();
    a.status = "failed";
    a.error_message = e.what();
    try {
      orm::Save(bg, db_, a);
    } catch (const std::exception& save) {
      // Both failures are reported, with the service's one first, which is where FindAPIError
      // looks.
      throw JoinedError(call, std::string(e.what()) + "\n" + save.what(), save);
    }
    a.Hydrate();
    return {std::move(a), call};
  }
  applyReviewResponse(a, reply);
  // Has to follow applyReviewResponse, which sets the status and report id it depends on; the save
  // after it then records the file names too.
  fetchResultFile(a, true);
  orm::Save(bg, db_, a);
  a.Hydrate();
  return {std::move(a), nullptr};
}

// Polls the service at most once. A finished analysis, or one without a task id, is returned as
// stored, even when the service is not configured.
AIAnalysis AIAnalysisCrud::Refresh(const Ctx& ctx, uint64_t org_id, uint64_t id) {
  AIAnalysis a = findRaw(ctx, org_id, id);
  if (a.Terminal() || Trimmed(a.external_task_id).empty()) {
    a.Hydrate();
    return a;
  }
  if (!ReviewEnabled()) throw Error(kErrReviewNotConfigured);
  review::Response reply;
  try {
    reply = client_.GetReview(ctx, a.external_task_id);
  } catch (const std::exception& e) {
    // A failed poll is not thrown: the message is saved in the row and the caller gets the row
    // back.
    a.error_message = e.what();
    // The service says the task is gone or refused for good; anything else (time-outs,
    // server errors, unreadable replies) is polled again on the next read.
    if (const review::APIError* api = FindAPIError(e)) {
      if (api->status_code == 401 || api->status_code == 403 || api->status_code == 404 ||
          api->status_code == 422) {
        a.status = "failed";
      }
    }
    orm::Save(ctx, db_, a);
    a.Hydrate();
    return a;
  }
  applyReviewResponse(a, reply);
  fetchResultFile(a, true);
  orm::Save(ctx, db_, a);
  a.Hydrate();
  return a;
}

// Downloads the PDF and puts its names into a, or does nothing when a file is already named, the
// report is not ready or its id is unknown. A failed download or write ends up in error_message
// instead of an exception, so the review result itself can still be saved.
void AIAnalysisCrud::fetchResultFile(AIAnalysis& a, bool reread) {
  if (!Trimmed(a.result_file).empty() || !ReportReady(a) || Trimmed(a.external_report_id).empty()) {
    return;
  }
  auto held = result_locks_.Lock(a.id);
  // Independent of the request, so its deadline does not cut off the download.
  Ctx bg = Ctx::Background();
  // ReadResultFile passes false after it found the named file missing: the row still holds that
  // old name, and reading it here would bring the missing file back.
  if (reread && a.id != 0) {
    // Another request may have stored the file while this one waited for the lock.
    auto row = db_.QueryRow(
        bg, "SELECT result_file, result_file_name FROM ai_analyses WHERE id = ?", {a.id});
    if (row && !row->IsNull(0) && !Trimmed(row->Text(0)).empty()) {
      a.result_file = row->Text(0);
      a.result_file_name = row->IsNull(1) ? std::string() : row->Text(1);
      return;
    }
  }
  // Set only after the wait for the lock, so the download has its full 60 seconds.
  bg.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  review::ExportFile file;
  try {
    file = client_.ExportReport(bg, a.external_report_id, "pdf");
  } catch (const std::exception& e) {
    a.error_message = std::string(kResultSaveFailed) + e.what();
    return;
  }
  // An empty reply counts as a failure; otherwise an empty PDF would be stored and never fetched
  // again.
  if (file.data.empty()) {
    a.error_message = std::string(kResultSaveFailed) + "栎评平台返回空文件";
    return;
  }
  // The random part gives every download its own name, so a new file does not overwrite an earlier
  // one.
  const std::string name = fmt::format("{}-{}.pdf", a.id, crypto::RandomUUID());
  try {
    WriteFileAtomically(result_dir_, name, file.data);
  } catch (const std::exception& e) {
    a.error_message = std::string(kResultSaveFailed) + e.what();
    return;
  }
  a.result_file = name;
  a.result_file_name = displayResultFileName(file.filename);
  // Clears only a message left by an earlier failed download; an error text from the review itself
  // stays.
  if (a.error_message.rfind(kResultSaveFailed, 0) == 0) a.error_message.clear();
  // Recorded before the lock is given up, so that a request waiting for it finds the
  // file by the re-read above instead of downloading it a second time. The caller's
  // save writes the same names again.
  if (a.id != 0) {
    try {
      db_.Exec(bg, "UPDATE ai_analyses SET result_file = ?, result_file_name = ? WHERE id = ?",
               {a.result_file, a.result_file_name, a.id});
    } catch (const std::exception&) {
      // the caller's save records them, or reports the database failure
    }
  }
}

// Returns the display name and the bytes of the PDF. A copy on disk is served without the service,
// so old results stay readable when it is switched off.
std::pair<std::string, std::string> AIAnalysisCrud::ReadResultFile(const Ctx& ctx, uint64_t org_id,
                                                                   uint64_t id) {
  AIAnalysis a = findRaw(ctx, org_id, id);
  if (!ReportReady(a)) throw Error(kErrReportNotReady);
  bool had_name = false;
  if (!Trimmed(a.result_file).empty()) {
    had_name = true;
    if (auto bytes = ReadFileIfExists(resultFilePath(a.result_file))) {
      return {displayResultFileName(a.result_file_name), std::move(*bytes)};
    }
    // Gone from disk: fetched again below.
    a.result_file.clear();
    a.result_file_name.clear();
  }
  if (!ReviewEnabled()) throw Error(kErrReviewNotConfigured);
  // The stored row is consulted only if this one had no file name; a name just found to be stale
  // must not be read back.
  fetchResultFile(a, !had_name);
  // Saves either outcome, the new file names or the message explaining the failure.
  orm::Save(ctx, db_, a);
  if (!Trimmed(a.result_file).empty()) {
    auto bytes = ReadFileIfExists(resultFilePath(a.result_file));
    if (!bytes) throw Error("读取结果文件失败：文件不存在");
    return {displayResultFileName(a.result_file_name), std::move(*bytes)};
  }
  // Still no file: the reason recorded in the row becomes the error, and without one the report
  // counts as not ready.
  if (!a.error_message.empty()) throw Error(a.error_message);
  throw Error(kErrReportNotReady);
}

// Passes the requested format straight to the service under the caller's own deadline; nothing is
// kept on disk and the row is not changed.
review::ExportFile AIAnalysisCrud::ExportReport(const Ctx& ctx, uint64_t org_id, uint64_t id,
                                                std::string_view format) {
  AIAnalysis a = findRaw(ctx, org_id, id);
  if (!ReportReady(a) || Trimmed(a.external_report_id).empty()) throw Error(kErrReportNotReady);
  if (!ReviewEnabled()) throw Error(kErrReviewNotConfigured);
  return client_.ExportReport(ctx, a.external_report_id, format);
}

}  // namespace tamrel::aianalysiscrud
