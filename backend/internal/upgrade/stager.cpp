/*
 * Takes a release from a URL or an offline package to an installed program plus a pending record.
 * Both ways verify the signed manifest first, then ask CheckUpgradable whether the running version
 * may move to it, and meet in Install, which checks the zip, unpacks and test-runs the program and
 * writes the record last. Zips and unpacked packages live in a temporary work folder that goes
 * away on success and on failure. The helpers report trouble by throwing; StageOnline and
 * StageBundle turn that into the error text of their Result.
 */
#include "internal/upgrade/stager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "internal/upgrade/store.hpp"
#include "platform/base/error.hpp"
#include "platform/base/stream.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/process/run.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::upgrade {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kManifestLimit = int64_t{1} << 20;

// Removes a work folder when the staging leaves, whatever way.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    // The error_code form keeps the destructor from throwing while another exception is already
    // unwinding.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

httpclient::Options ClientOptions() {
  httpclient::Options o;
  o.timeout = std::chrono::minutes(30);
  o.max_body_bytes = kManifestLimit;
  return o;
}

}  // namespace

// Trimming first drops trailing blank lines, so "log\n v1.2.0 \n\n" gives "v1.2.0". Text without a
// newline is returned whole, and blank text gives an empty string.
std::string LastLine(std::string_view text) {
  std::string_view t = utils::TrimSpace(text);
  auto nl = t.rfind('\n');
  return std::string(utils::TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

void CheckBinaryVersion(const std::string& program, const std::string& version) {
  process::RunResult r;
  try {
    r = process::RunProgram({program, "version"}, {"TAMREL_DELEGATED=1"}, true,
                            std::chrono::seconds(30));
  } catch (const Error& e) {
    throw Error(fmt::format("new program cannot run on this server: {} ()", e.message()));
  }
  if (r.timed_out || r.exit_code != 0) {
    // A program that prints "broken" and exits with 3 is reported as "exit status 3 (broken)"; one
    // that overruns the deadline is reported as killed.
    std::string why = r.timed_out ? "signal: killed" : fmt::format("exit status {}", r.exit_code);
    throw Error(fmt::format("new program cannot run on this server: {} ({})", why,
                            utils::TrimSpace(r.output)));
  }
  // Judging the last line alone lets the program log before it prints its version.
  std::string line = LastLine(r.output);
  if (line != version) {
    throw Error(fmt::format("new program reports version {}, manifest says {}", utils::Quote(line),
                            utils::Quote(version)));
  }
}

Stager::Stager(std::string current, VerifyFn verify)
    : current_(std::move(current)),
      verify_(verify ? std::move(verify) : VerifyFn(VerifyManifest)),
      client_(std::make_unique<httpclient::Client>(ClientOptions())) {}

Stager::~Stager() = default;

std::string Stager::Get(const Ctx& ctx, const std::string& url, int64_t limit) const {
  httpclient::Request req;
  req.url = url;
  std::string body;
  auto resp = client_->Do(ctx, req, [&](std::string_view chunk) {
    // The body never grows past limit, so this subtraction cannot go below zero. Once the limit is
    // reached the callback stops the transfer; the longer body is cut and Get reports no error for
    // it.
    size_t room = static_cast<size_t>(limit) - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return body.size() < static_cast<size_t>(limit);
  });
  if (resp.status != 200) throw Error(fmt::format("GET {}: HTTP {}", url, resp.status));
  return body;
}

Manifest Stager::FetchManifest(const Ctx& ctx, const std::string& source) const {
  // The bytes go to verify_ exactly as received, because the signature covers them and not the
  // parsed content.
  std::string manifest = Get(ctx, source, kManifestLimit);
  std::string sig = Get(ctx, source + ".sig", kManifestLimit);
  return verify_(manifest, sig);
}

Stager::Result Stager::StageOnline(const Ctx& ctx, const std::string& source,
                                   const std::string& requested_by,
                                   const ProgressFn& progress) const {
  Result r;
  try {
    // The manifest is stored before staging starts, so a failed download still tells the caller
    // which release it was. A failed fetch leaves has_manifest false.
    r.manifest = FetchManifest(ctx, source);
    r.has_manifest = true;
    StageManifest(ctx, r.manifest, requested_by, progress);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

void Stager::StageManifest(const Ctx& ctx, const Manifest& m, const std::string& requested_by,
                           const ProgressFn& progress) const {
  // Checking first means that a refused release costs neither a work folder nor a download.
  Artifact a = CheckUpgradable(m, current_);
  // The folder must outlive Install, which reads the zip from it; it is removed when this method
  // returns or throws.
  RemoveOnExit work{TempDir(".download-")};
  std::string zip = work.path + "/package.zip";
  Download(ctx, a, progress, zip);
  Install(m, a, zip, "online", requested_by);
}

void Stager::Download(const Ctx& ctx, const Artifact& a, const ProgressFn& progress,
                      const std::string& dest) const {
  httpclient::Request req;
  req.url = a.url;
  int64_t done = 0;
  // A body of exactly a.size bytes stays below the cap and is read to its end. With a size of 100,
  // the transfer is stopped at byte 101.
  const int64_t cap = a.size + 1;
  std::optional<io::FileWriter> out;
  std::string write_error;
  httpclient::Response resp;
  try {
    resp = client_->Do(ctx, req, [&](std::string_view chunk) {
      if (!out) out.emplace(dest, size_t{1} << 20, 0666);
      // At most size + 1 bytes reach the disk: a longer body then fails the size check.
      size_t take = static_cast<size_t>(std::min<int64_t>(cap - done, static_cast<int64_t>(chunk.size())));
      out->Write(chunk.substr(0, take));
      done += static_cast<int64_t>(take);
      if (progress) progress(done, a.size);
      return done < cap;
    });
  } catch (const Error& e) {
    // When Do throws, resp was not assigned, so out tells the cases apart: an error before the
    // first chunk goes on unchanged, a later one gains the URL.
    if (resp.status == 0 && !out) throw;
    throw Error::Wrap(fmt::format("download {}", a.url), e);
  }
  if (resp.status != 200) throw Error(fmt::format("download {}: HTTP {}", a.url, resp.status));
  // An empty body never reaches the callback. Creating the file here lets CheckArtifactFile judge
  // an empty package instead of a missing one.
  if (!out) out.emplace(dest, size_t{1} << 20, 0666);
  out->Close();
}

void Stager::Install(const Manifest& m, const Artifact& a, const std::string& zip_path,
                     const std::string& source, const std::string& requested_by) const {
  // Size and checksum are checked before anything is created under the versions folder.
  CheckArtifactFile(zip_path, a);
  const std::string& v = m.version;
  // The version names a folder under data/versions: it must stay one folder there.
  if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos ||
      v.find('\0') != std::string::npos) {
    throw Error(fmt::format("manifest has invalid version {}", utils::Quote(v)));
  }
  std::string dir = VersionDir(v);
  std::error_code ec;
  // Remembers whether the folder was there before, so that a failure removes a folder made here
  // but keeps an earlier installation.
  bool existed = fs::exists(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  fs::permissions(dir, static_cast<fs::perms>(0750), ec);
  std::string program = ProgramPath(v);
  // The new program is unpacked next to the old one under another name. The old one stays usable
  // until the rename replaces it in a single step.
  std::string fresh = program + ".new";
  try {
    ExtractBinary(zip_path, fresh);
    CheckBinaryVersion(fresh, v);
  } catch (...) {
    fs::remove(fresh, ec);
    if (!existed) fs::remove_all(dir, ec);
    throw;
  }
  if (::rename(fresh.c_str(), program.c_str()) != 0) {
    throw Error(fmt::format("rename {}: {}", fresh, std::strerror(errno)));
  }
  Pending p;
  p.version = v;
  p.from = current_;
  p.source = source;
  p.requested_by = requested_by;
  p.requested_at = std::chrono::system_clock::now();
  // Written after the rename, so the program named by the pending record is already in place. The
  // hold is lifted last; a failure further up leaves it standing.
  WritePending(p);
  ClearHold();
}

Stager::Result Stager::StageBundle(const std::string& package_path, const std::string& source,
                                   const std::string& requested_by) const {
  Result r;
  try {
    RemoveOnExit work{TempDir(".bundle-")};
    Bundle b = ReadBundle(package_path, work.path);
    Manifest m = verify_(b.manifest, b.sig);
    Artifact a = CheckUpgradable(m, current_);
    // Set after the upgrade check, unlike in StageOnline: a package that is not newer comes back
    // with has_manifest false.
    r.manifest = m;
    r.has_manifest = true;
    Install(m, a, b.zip_path, source, requested_by);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace tamrel::upgrade
