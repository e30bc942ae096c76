// The first look at a program's command line, before anything starts.
//
// "--help" (and "-h" where the program has no switch of that letter) asks for the usage: it is
// printed on standard output and the program ends with 0. An argument the program does not
// take is refused: the usage goes to standard error and the program ends with 2. Switches are
// a letter after "-" or "/" with an optional value ("-m:name", "/w800"); letters match in
// either case. Header only: the desktop programs, the uninstall tool and the service hosts use
// it without linking anything more.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace hostcmd {

// The exit code when the command line was answered (help or refusal), or -1 when the program
// is to run. letters: the switch letters the program takes; shortHelp: "-h" asks for help.
inline int AnswerCommandLine(int argc, char** argv, const char* letters, bool shortHelp, const std::string& usage) {
  auto isHelp = [&](const std::string& arg) { return arg == "--help" || (shortHelp && arg == "-h"); };
  auto takes = [&](const std::string& arg) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return false;
    const char letter = static_cast<char>(arg[1] >= 'A' && arg[1] <= 'Z' ? arg[1] - 'A' + 'a' : arg[1]);
    return letter != '-' && std::strchr(letters, letter) != nullptr;
  };
  for (int i = 1; i < argc; ++i) {
    if (isHelp(argv[i])) {
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (!takes(argv[i])) {
      std::fprintf(stderr, "%s: unknown argument '%s'\n%s", argc > 0 ? argv[0] : "", argv[i], usage.c_str());
      return 2;
    }
  }
  return -1;
}

}  // namespace hostcmd
