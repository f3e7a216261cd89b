// quorvel-release: prints the release record for the packaging script.
#include <iostream>
#include <string>
#include <vector>

#include "dlpc900/release.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return dlpc900::release::main(args, std::cout, std::cerr);
}
