// Option scanning of taskrunner's command line.
//
// An option argument starts with "-" or "/". Letters may be grouped in one argument; a
// letter that takes a value takes the rest of its argument or, when that is empty, the
// next argument (whatever it starts with). A letter not in the option string, and a
// value-taking letter at the very end of the command line, are ignored. "-" alone or "--"
// ends the options, and so does the first argument that is not an option.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fc::taskrunner {

// `letters` lists the option letters; each followed by ":" takes a value (the adapter's
// option string is "o:l:j:a:e:s:n:u:d:"). `onOption` is called with each letter found
// and its value (empty for a letter without a value), in command-line order.
void GetOpt(const std::vector<std::string>& args, const std::string& letters,
            const std::function<void(char letter, const std::string& value)>& onOption);

}  // namespace fc::taskrunner
