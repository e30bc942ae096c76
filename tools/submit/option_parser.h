// OptionParser: the command line of tasksubmit with its option files, the summary of the
// options and their validation.
//
// Parse fills the SubmitOptions it was given (false: the usage was asked for and printed);
// Validate then refuses what cannot be submitted, echoing the command line with the token
// where parsing stopped marked. Validate may change the process's current folder (-workPath):
// later files are found relative to it. One thread.
#pragma once

#include <string>

#include "tools/submit/submit_messages.h"
#include "tools/submit/submit_options.h"

namespace tasksubmit {

class OptionParser {
 public:
  OptionParser(SubmitOptions& options, const Console& console) : opts_(options), console_(console) {}
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  bool Parse(int argc, const char* const* argv);
  bool ReadOptionFiles(const std::string& files, StringList& args, size_t index);
  bool ReadOptionFile(const std::string& name, StringList& args, size_t index, size_t& inserted);
  // Prints nothing when the command line holds an unknown option: Validate refuses it.
  void PrintSummary();
  bool Validate();
  // Whether Parse printed the usage for "--help" or "-h" (exit code 0).
  bool helpAsked() const { return helpOption_; }

 private:
  void ParseLoop();
  void PrintEcho();

  SubmitOptions& opts_;
  const Console& console_;
  bool help_ = false, helpOption_ = false, descriptionGiven_ = false;
  bool parseOk_ = false, optionMatched_ = false;
  std::string stopToken_;
  int parseCode_ = kMsgParseUnknown;
};

}  // namespace tasksubmit
