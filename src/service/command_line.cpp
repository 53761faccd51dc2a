#include "service/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/version.h"

namespace {

constexpr std::string_view kHelp =
    "usage: kestrix-msg [OPTION]\n"
    "Without an option, runs the alert relay from the current directory.\n"
    "  --version         print the version and exit\n"
    "  --help            print this help and exit\n";

int usageError(std::string_view message) {
  fmt::print(stderr, "kestrix-msg: {}; see kestrix-msg --help\n", message);
  return 2;
}

int dispatch(const std::vector<std::string_view>& args) {
  const std::string_view option = args.front();
  const size_t operands = args.size() - 1;
  if (option == "--version" || option == "--help") {
    if (operands != 0) return usageError(fmt::format("{} takes no argument", option));
    if (option == "--version")
      fmt::print("kestrix-msg {}\n", kestrixVersion());
    else
      fmt::print("{}", kHelp);
    return 0;
  }
  return usageError(fmt::format("unknown option '{}'", option));
}

}  // namespace

int runCommand(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  int status = dispatch(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
