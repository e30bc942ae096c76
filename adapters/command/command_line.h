// A task's command line: from the filled-in text to the argument vector it runs with.
//
// Task processes never run through a shell. The text is split into arguments by one rule:
//   - arguments are separated by runs of blanks, tabs, carriage returns and line feeds;
//   - a double quote opens or closes a quoted section, whose characters (blanks included)
//     belong to the current argument; the quotes themselves are dropped, so "" stands for
//     an empty argument and an unclosed quote runs to the end of the text;
//   - a backslash directly before a double quote gives a literal double quote, inside or
//     outside a quoted section; every other backslash is kept as it stands.
// A user who wants a shell writes it into the command: sh -c "...".
#pragma once

#include <string>
#include <vector>

namespace fc::taskrunner {

std::vector<std::string> SplitCommandLine(const std::string& line);

// The folder part of a path: the text up to and including its last separator ("/" or
// "\"); empty when the path has none.
std::string FolderWithSeparator(const std::string& path);

// Puts `folder` in front of the first word of `line`, for commands that come with the
// job's archive. An unquoted first word (up to the first blank, or the whole line) becomes
// "<folder><word>" in double quotes; a first word that is already quoted gets the folder
// inside its opening quote. A double quote within the folder is escaped.
std::string PrefixFirstWord(const std::string& line, const std::string& folder);

}  // namespace fc::taskrunner
