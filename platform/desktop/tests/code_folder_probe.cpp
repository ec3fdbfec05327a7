// Test-only: whether a folder may be loaded as code for a user, as
// trusted_code_folder answers, for tests that fail its system calls from
// outside (strace). Prints "trusted <path>" and exits 0, or prints the
// refusal and exits 1.
//
//   code_folder_probe <folder> <uid>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/desktop/code_folder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: code_folder_probe <folder> <uid>\n");
    return 2;
  }
  const auto user = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  auto trusted = vorlind::desktop::trusted_code_folder(argv[1], user);
  if (!trusted) {
    std::printf("%s\n", trusted.error().c_str());
    return 1;
  }
  std::printf("trusted %s\n", trusted->c_str());
  return 0;
}
