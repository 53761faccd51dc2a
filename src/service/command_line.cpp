/*
 * Turns the program's arguments into one command and its exit status. The first argument picks the
 * command and the rest are its operands, whose number is checked before anything runs. The
 * commands that read settings all get the same file, kSettingsFile.
 */
#include "service/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/version.h"
#include "service/check_config.h"
#include "service/preview.h"
#include "service/startup.h"
#include "service/test_send.h"

namespace {

constexpr std::string_view kHelp =
    "usage: kestrix-msg [OPTION]\n"
    "Without an option, runs the alert relay from the current directory.\n"
    "  --version         print the version and exit\n"
    "  --help            print this help and exit\n"
    "  --check-config    check ./config/application.properties: which channels are on and why,\n"
    "                    then every problem found; exit status 1 when there is one\n"
    "  --test-send TEXT  send TEXT once, with no recipient, through every channel that is on\n"
    "                    and print each channel's outcome; exit status 0 only if all delivered\n"
    "  --preview [FILE]  read an alert from FILE (or standard input) and print, for each destination\n"
    "                    it reaches, the document that would be sent; sends nothing\n";

// Status 2 keeps a mistyped command line apart from the 1 that --check-config returns for
// problems.
int usageError(std::string_view message) {
  fmt::print(stderr, "kestrix-msg: {}; see kestrix-msg --help\n", message);
  return 2;
}

// args must not be empty, since front() is taken unchecked; the caller sees to that by having argc
// above 1. Options are compared whole, so "--check" is an unknown option and no short form.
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
  if (option == "--check-config") {
    if (operands != 0) return usageError(fmt::format("{} takes no argument", option));
    return runCheckConfig(kSettingsFile);
  }
  if (option == "--test-send") {
    if (operands == 0) return usageError("--test-send needs the text to send");
    if (operands != 1) return usageError("--test-send takes one text");
    return runTestSend(std::string(args[1]), kSettingsFile);
  }
  if (option == "--preview") {
    if (operands > 1) return usageError("--preview takes at most one file");
    // Without an operand the file name is empty, which stands for standard input.
    return runPreview(operands ? std::string(args[1]) : std::string(), kSettingsFile);
  }
  return usageError(fmt::format("unknown option '{}'", option));
}

}  // namespace

// The views point into argv and copy nothing; argv + 1 leaves out the program's name.
int runCommand(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  int status = dispatch(args);
  // Flushed once the command is done, so its buffered output is handed over before the caller gets
  // the status.
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
