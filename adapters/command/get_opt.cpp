// Scanning taskrunner's options and their values.
#include "adapters/command/get_opt.h"

namespace fc::taskrunner {

void GetOpt(const std::vector<std::string>& args, const std::string& letters,
            const std::function<void(char letter, const std::string& value)>& onOption) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) return;
    if (arg == "-" || arg == "--") return;
    for (size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      const size_t at = letter == ':' ? std::string::npos : letters.find(letter);
      if (at == std::string::npos) continue;  // unknown letter: ignored
      const bool takesValue = at + 1 < letters.size() && letters[at + 1] == ':';
      if (!takesValue) {
        onOption(letter, std::string());
        continue;
      }
      if (j + 1 < arg.size()) {
        onOption(letter, arg.substr(j + 1));
      } else if (i + 1 < args.size()) {
        onOption(letter, args[++i]);
      }  // else: the value is missing and the letter is ignored
      break;
    }
  }
}

}  // namespace fc::taskrunner
