/*
 * Gathers run-time facts about the current process and returns them as text or profile bytes. The
 * CPU profile goes through a temporary file because the profiler writes to a named path, and a
 * mutex keeps two callers from profiling at once. Heap figures come from glibc, the thread list
 * from /proc, and symbol names from the dynamic linker; these three take no lock here.
 */
#include "platform/profiling/profiling.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tamrel::profiling {
namespace {

// Held for the whole of a CPU profile, since the profiler is one per process.
std::mutex cpu_mu;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string CPUProfile(std::chrono::milliseconds span) {
  // Does not queue: a second caller gets the busy error at once instead of waiting out the first
  // one's span.
  std::unique_lock lock(cpu_mu, std::try_to_lock);
  if (!lock.owns_lock()) throw Error(kErrCPUProfileBusy);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled) throw Error(kErrCPUProfileBusy);  // started through CPUPROFILE

  // The profiler writes to a named file; a fresh private one in the temporary folder.
  const char* tmp = ::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/tamrel-cpu-XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated copy;
  // the real name is read back below.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) throw Error(fmt::format("create profile file: {}", std::strerror(errno)));
  ::close(fd);
  path = buf.data();
  // Removes the file on every way out, including a failed start. The return value is built before
  // this destructor runs, so the file is still there when it is read.
  struct Unlink {
    std::string p;
    ~Unlink() { ::unlink(p.c_str()); }
  } cleanup{path};

  if (ProfilerStart(path.c_str()) == 0) throw Error("could not enable CPU profiling");
  std::this_thread::sleep_for(span);
  ProfilerFlush();
  // Must come before the read, so that the file is complete.
  ProfilerStop();
  return ReadFile(path);
}

std::string HeapStats() {
  struct mallinfo2 mi = ::mallinfo2();
  // Bytes in use add the mmapped blocks to the arena ones: 1000 in arenas and 4000 mmapped give
  // 5000.
  std::string out = fmt::format(
      "# allocator: glibc malloc\n"
      "# arena bytes (main heap): {}\n"
      "# mmapped bytes: {}\n"
      "# in use bytes: {}\n"
      "# free bytes: {}\n"
      "# releasable bytes: {}\n\n",
      mi.arena, mi.hblkhd, mi.uordblks + mi.hblkhd, mi.fordblks, mi.keepcost);
  char* text = nullptr;
  size_t size = 0;
  FILE* mem = ::open_memstream(&text, &size);
  if (mem != nullptr) {
    ::malloc_info(0, mem);
    ::fclose(mem);
    // text and size are only settled once the stream is closed, and the buffer then belongs to the
    // caller, who frees it. If the stream cannot be opened, the summary alone is returned.
    out.append(text, size);
    ::free(text);
  }
  return out;
}

std::string ThreadList() {
  std::vector<std::string> lines;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Thread directories are named by number; this skips "." and "..".
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string stat;
      try {
        stat = ReadFile(std::string("/proc/self/task/") + e->d_name + "/stat");
      } catch (const Error&) {
        continue;  // the thread ended meanwhile
      }
      // "tid (name) state ppid ..." where the name may hold spaces and parentheses.
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::vector<std::string> f;
      for (std::string w; rest >> w;) f.push_back(w);
      // f[0] is field 3, so field k sits at f[k - 3]; stime, field 15, is f[12] and needs 13
      // entries.
      if (f.size() < 13) continue;
      // After the name: state is field 3 of the file, utime 14, stime 15.
      lines.push_back(fmt::format("{} {} {} utime={} stime={}", e->d_name,
                                  stat.substr(open + 1, close - open - 1), f[0], f[11], f[12]));
    }
    ::closedir(d);
  }
  // Counts the lines gathered, so threads skipped above are left out and the number matches the
  // list.
  std::string out = fmt::format("threads: {}\n", lines.size());
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string SymbolName(uintptr_t addr) {
  Dl_info info{};
  if (addr == 0 || ::dladdr(reinterpret_cast<void*>(addr), &info) == 0 ||
      info.dli_sname == nullptr) {
    return {};
  }
  int status = 0;
  // The demangler allocates with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), ::free);
  // A plain C name such as main does not demangle, so it is returned as it is.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

}  // namespace tamrel::profiling
