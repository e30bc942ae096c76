// JobBuilder: the input steps of a run (the task table, the job parameters and the
// attachment) and the two job documents.
//
// Both text files are read as UTF-8 bytes; a line ends at LF, CR LF or a lone CR, so files
// written on Windows give the same rows. Rows, parameter names and values travel between
// braces to the command-job adapter, which takes 1 to 255 characters there: longer rows,
// lines that are not one name and one value, and empty or longer names and values are
// refused here instead of failing every task on the servers.
#include "tools/submit/job_builder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "joblimits/joblimits.h"
#include "tools/submit/job_documents.h"
#include "tools/submit/qs_zip.h"
#include "tools/submit/submit_messages.h"

#include "osal/StringUtil.h"

namespace tasksubmit {

namespace {

constexpr size_t kMaxAdapterChars = 255;

// The file's bytes with every line end made a single LF; false when it cannot be read.
bool ReadLines(const std::string& path, std::string& text) {
  std::error_code error;
  if (path.empty() || std::filesystem::is_directory(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = Conduit::StringUtil::toLineFeeds(raw);
  return true;
}

}  // namespace

bool JobBuilder::LoadTaskList() {
  taskRows_.clear();
  taskNames_.clear();
  if (opts_.taskList.empty()) {
    if (opts_.numTasks <= 0) {
      console_.Err(Message(kMsgNoTask), opts_.numTasks);
      return false;
    }
    for (int32_t k = 0; k < opts_.numTasks; ++k) {
      const int64_t first = static_cast<int64_t>(opts_.tpStart) + static_cast<int64_t>(k) * opts_.tpJump;
      taskRows_.add(std::to_string(first) + "\t" + std::to_string(first + opts_.tpJump - 1));
    }
    return FitsTheManager();
  }

  std::string text;
  if (!ReadLines(opts_.taskList, text)) {
    console_.Err(Message(kMsgTaskFileNotOpened), opts_.taskList.c_str());
    return false;
  }
  opts_.numTasks = 0;
  int32_t columns = -1;  // of the first row
  std::string line;
  int32_t column = 1;
  size_t columnStart = 0;

  // Ends the current column; false when it is the task-name column and the name is refused.
  auto endColumn = [&]() {
    if (opts_.taskNameIdx > 0 && column == opts_.taskNameIdx) {
      const std::string name = line.substr(columnStart);
      const int32_t rowNumber = opts_.numTasks + 1;
      if (name.empty()) {
        console_.Err(Message(kMsgTaskNameEmpty), rowNumber);
        return false;
      }
      if (const char bad = InvalidNameChar(name); bad != 0) {
        console_.Err(Message(kMsgTaskNameInvalid), name.c_str(), rowNumber, bad);
        return false;
      }
      taskNames_.add(name);
    }
    return true;
  };
  auto endLine = [&]() {
    const int32_t rowNumber = opts_.numTasks + 1;
    if (columns < 0) {
      columns = column;
      if (opts_.taskNameIdx > 0 && columns < opts_.taskNameIdx) {
        console_.Err(Message(kMsgTaskNameIndex), columns);
        return false;
      }
    } else if (column != columns) {
      console_.Err(Message(kMsgTaskColumns), rowNumber, columns);
      return false;
    }
    if (CharCount(line) > kMaxAdapterChars) {
      console_.Err(Message(kMsgTaskRowTooLong), rowNumber);
      return false;
    }
    if (rowNumber > kMaxJobTasks) {
      console_.Err(Message(kMsgTooManyTaskRows), kMaxJobTasks);
      return false;
    }
    taskRows_.add(line);
    ++opts_.numTasks;
    line.clear();
    column = 1;
    columnStart = 0;
    return true;
  };

  for (char c : text) {
    if (c == '\t') {
      if (!line.empty()) {
        if (!endColumn()) return false;
        ++column;
        line += c;
        columnStart = line.size();
      } else {
        line += c;  // a leading tab belongs to the first column
      }
    } else if (c == '\n') {
      if (!line.empty() && (!endColumn() || !endLine())) return false;
    } else {
      line += c;
    }
  }
  if (!line.empty() && (!endColumn() || !endLine())) return false;

  console_.Out(Message(kMsgTaskCount), opts_.numTasks);
  console_.Out("\n");
  if (opts_.numTasks <= 0) {
    console_.Err(Message(kMsgNoTask), opts_.numTasks);
    return false;
  }
  return FitsTheManager();
}

// The job's document, as the manager reads it, grows with each task by its line of the task
// table, its entry in the command data and its row: a job whose rows take more than the
// manager reads would be refused after the job was made, so it is refused here, before
// anything is sent.
bool JobBuilder::FitsTheManager() const {
  uint64_t rowBytes = 0;
  for (size_t i = 0; i < taskRows_.size(); ++i) {
    const std::string& row = taskRows_.at(i);
    rowBytes += joblimits::PrintedTextBytes(row.data(), row.size());
  }
  const uint64_t bytes = joblimits::CommandJobDocumentBytes(taskRows_.size(), rowBytes);
  if (bytes <= joblimits::kMaxJobDocumentBytes) return true;
  console_.Err(Message(kMsgTaskRowsTooLarge), static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(joblimits::kMaxJobDocumentBytes), kMaxJobTasks,
               static_cast<int>(joblimits::kTaskRowAllowanceBytes));
  return false;
}

bool JobBuilder::LoadJobParameters() {
  paramNames_.clear();
  paramValues_.clear();
  numParams_ = 0;
  if (opts_.jobParamFile.empty()) return true;
  std::string text;
  if (!ReadLines(opts_.jobParamFile, text)) {
    console_.Err("%s", Message(kMsgParamFileNotOpened));
    return false;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const int32_t number = numParams_ + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) {
      console_.Err(Message(kMsgParamColumns), number);
      return false;
    }
    const std::string name = line.substr(0, tab);
    const std::string value = line.substr(tab + 1);
    if (name.empty() || value.empty()) {
      console_.Err(Message(kMsgParamEmpty), number);
      return false;
    }
    if (CharCount(name) > kMaxAdapterChars || CharCount(value) > kMaxAdapterChars) {
      console_.Err(Message(kMsgParamTooLong), number);
      return false;
    }
    paramNames_.add(name);
    paramValues_.add(value);
    ++numParams_;
  }
  console_.Out(Message(kMsgParamCount), numParams_);
  return true;
}

bool JobBuilder::PackAttachment() {
  if (!opts_.attach) return true;
  const std::string path = opts_.args.at(opts_.exeIndex);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    console_.Err("%s", Message(kMsgAttachNotFound));
    return false;
  }
  // The job runs the bare file name; the entry carries that name too, never a folder part.
  const size_t slash = path.find_last_of('/');
  opts_.executable = slash == std::string::npos ? path : path.substr(slash + 1);

  // A folder of this run's own, so that no other user can plant or read the archive and two
  // runs with the same job name never share one.
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string pattern = folder + "/tasksubmit-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    console_.Err("%s", Message(kMsgAttachNotWritten));
    return false;
  }
  attachmentDir_ = pattern;
  attachmentPath_ = attachmentDir_ + "/" + opts_.jobName + ".zip";
  QS_Zip zip;
  bool ok = zip.open(attachmentPath_, false) && zip.addFile(path, opts_.executable, -1);
  attachmentSize_ = zip.get_total();
  ok = zip.close() && ok;
  if (!ok) {
    console_.Err("%s", Message(kMsgAttachNotWritten));
    return false;
  }
  return true;
}

void JobBuilder::RemoveAttachment() {
  if (attachmentDir_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(attachmentDir_, error);
  attachmentDir_.clear();
  attachmentPath_.clear();
}

std::string JobBuilder::CompletionSetting(int32_t& delay) const {
  delay = 0;
  if (opts_.leaveInQueue) return "leave";
  if (opts_.archiveDays > 0) {
    delay = opts_.archiveDays;
    return "archive";
  }
  if (opts_.archive) return "archive";
  if (opts_.deleteDays > 0) {
    delay = opts_.deleteDays;
    return "delete";
  }
  if (opts_.deleteWhenDone) return "delete";
  return std::string();
}

void JobBuilder::BuildJobInfo(JobXmlWriter& w, const std::string& serverName) const {
  if (!opts_.description.empty()) w.element("description", opts_.description);
  w.element("numTasks", opts_.numTasks);
  if (!serverName.empty()) {
    w.element("servers", serverName);
  } else if (!opts_.servers.empty()) {
    w.element("servers", opts_.servers);
  }
  w.element("pluginName", "Command Line Tool");
  w.element("pluginVersion", static_cast<int32_t>(opts_.userRights ? 400 : 300));
  w.element("pluginVersion", static_cast<int32_t>(300));
  if (!opts_.priority.empty()) w.element("priority", opts_.priority);
  if (!opts_.group.empty()) w.element("serverGroup", opts_.group);
  int32_t delay = 0;
  const std::string completion = CompletionSetting(delay);
  if (!completion.empty()) {
    w.element("onJobCompletion", completion);
    if (delay > 0) w.element("onJobCompletionDelay", delay);
  }
  if (opts_.dontBlockTasks) {
    w.element("taskBlocks", "0");
  } else if (opts_.blockTasks) {
    w.element("taskBlocks", "1");
  }
  if (!opts_.emailTo.empty()) w.element("emailDest", opts_.emailTo);
  if (!opts_.emailFrom.empty()) w.element("emailFrom", opts_.emailFrom);
  if (!opts_.emailServer.empty()) w.element("emailServer", opts_.emailServer);
  w.element("emailCompletion", opts_.emailCompletion);
  w.element("emailFailure", opts_.emailFailure);
  w.element("emailProgress", opts_.emailProgress);
  if (!opts_.dependencies.empty()) w.element("dependencies", opts_.dependencies);
  w.element("serverCount", opts_.serverCount);
  if (!taskNames_.empty()) {
    std::string names;
    for (size_t i = 0; i < taskNames_.size(); ++i) {
      if (i > 0) names += ",";
      names += taskNames_.at(i);
    }
    w.element("tasknameList", names);
  }
  w.element("archived", !attachmentPath_.empty());
  w.element("encoding", "utf-8");
}

// The executable and its parameters as one command line that the servers split back into the
// same words: the executable, one blank, then " <parameter>" for each (two blanks after the
// executable).
std::string JobBuilder::Arguments() const {
  std::string line = CommandLineWord(opts_.executable) + " ";
  for (size_t i = opts_.exeIndex + 1; i < opts_.args.size(); ++i) line += " " + CommandLineWord(opts_.args.at(i));
  return line;
}

void JobBuilder::BuildCmdData(JobXmlWriter& w) const {
  w.open("cmdData");
  w.element("Arguments", "{" + Arguments() + "}");
  w.element("WorkingFolder", opts_.workPath);
  w.element("LogFolder", KeptPercents(opts_.logPath));
  w.element("Outputs", opts_.outputs);
  w.element("TaskNameIdx", opts_.taskNameIdx);
  w.element("TaskTimeout", opts_.timeout);
  w.open("TaskList");
  for (size_t i = 0; i < taskRows_.size(); ++i) {
    w.open("Task");
    w.element("Params", "{" + taskRows_.at(i) + "}");
    w.close();
  }
  w.close();
  w.open("JobParams");
  for (size_t i = 0; i < paramNames_.size() && i < paramValues_.size(); ++i) {
    w.open("Param");
    w.element("Name", "{" + paramNames_.at(i) + "}");
    w.element("Value", "{" + paramValues_.at(i) + "}");
    w.close();
  }
  w.close();
  w.close();
}

}  // namespace tasksubmit
