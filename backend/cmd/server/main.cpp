#include <clocale>
#include <cstdio>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/logger/logger.hpp"
#include "platform/embed/trees.hpp"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  (void)tamrel::embed::web();
  std::printf("%s\n", tamrel::buildinfo::kVersion);
  return 0;
}
