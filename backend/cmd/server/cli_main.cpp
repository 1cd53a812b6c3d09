// The tool commands alone (no server role), trusting the test release key generated in
// the build folder: command-line upgrade tests sign their own packages with it.
#include <signal.h>

#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/server/commands.hpp"
#include "internal/config/config.hpp"

using namespace tamrel;

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "a tool command is required\n";
    return 2;
  }
  config::Config cfg;
  try {
    cfg = config::Load();
  } catch (const std::exception& e) {
    std::cerr << "config load failed: " << e.what() << "\n";
    return 1;
  }
  if (auto delegated = cmd::Delegate(args, std::cerr)) return *delegated;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  int code = cmd::RunCommand(cfg, args[0], rest, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
