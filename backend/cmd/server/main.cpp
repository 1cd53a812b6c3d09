// The entry of the executable. One program plays three roles chosen by its first
// argument: the service start (no argument), the server ("serve") and the one-shot tool
// commands.
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/commands.hpp"
#include "cmd/server/serve.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/config/config.hpp"
#include "internal/logger/logger.hpp"
#include "internal/upgrade/launcher.hpp"

using namespace tamrel;

int main(int argc, char** argv) {
  // libarchive and the file-name handling need a UTF-8 character type.
  std::setlocale(LC_ALL, "C.UTF-8");
  // Interrupt and termination are taken by a waiting thread of the server role; block
  // them before any other thread exists so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  config::Config cfg;
  try {
    cfg = config::Load();
  } catch (const std::exception& e) {
    logger::L().Fatal("config load failed", {logger::Err(e)});
  }

  if (args.empty() && upgrade::LauncherEnabled()) {
    // The launcher runs the current installed version as its child; SIGINT and SIGTERM
    // stay blocked here and are taken by its signal thread.
    int code = upgrade::RunLauncher(cfg, [&cfg] { return cmd::HasMigratedDatabase(cfg); });
    std::fflush(nullptr);
    return code;
  }
  if (args.empty() || args[0] == "serve") {
    cmd::RunServer(cfg, stop_signals);
    return 0;
  }
  // Tool commands restore the default signal behaviour: Ctrl-C ends them.
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  if (auto delegated = cmd::Delegate(args, std::cerr)) {
    std::cerr.flush();
    return *delegated;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  int code = cmd::RunCommand(cfg, args[0], rest, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
