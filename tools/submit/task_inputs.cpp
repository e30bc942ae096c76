// The input steps of a run: the task table, the job parameters and the attachment.
//
// Both text files are read as UTF-8 bytes; a line ends at LF, CR LF or a lone CR, so files
// written on Windows give the same rows. Rows, parameter names and values travel between
// braces to the command-job adapter, which takes 1 to 255 characters there: longer rows,
// lines that are not one name and one value, and empty or longer names and values are
// refused here instead of failing every task on the servers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/submit/qs_zip.h"
#include "tools/submit/submit_messages.h"
#include "tools/submit/task_submitter.h"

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
  text.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  return true;
}

}  // namespace

bool TaskSubmitter::LoadTaskList() {
  taskRows_.clear();
  taskNames_.clear();
  if (taskList_.empty()) {
    if (numTasks_ <= 0) {
      Err(Message(kMsgNoTask), numTasks_);
      return false;
    }
    for (int32_t k = 0; k < numTasks_; ++k) {
      const int64_t first = static_cast<int64_t>(tpStart_) + static_cast<int64_t>(k) * tpJump_;
      taskRows_.add(std::to_string(first) + "\t" + std::to_string(first + tpJump_ - 1));
    }
    return true;
  }

  std::string text;
  if (!ReadLines(taskList_, text)) {
    Err(Message(kMsgTaskFileNotOpened), taskList_.c_str());
    return false;
  }
  numTasks_ = 0;
  int32_t columns = -1;  // of the first row
  std::string line;
  int32_t column = 1;
  size_t columnStart = 0;

  // Ends the current column; false when it is the task-name column and the name is refused.
  auto endColumn = [&]() {
    if (taskNameIdx_ > 0 && column == taskNameIdx_) {
      const std::string name = line.substr(columnStart);
      const int32_t rowNumber = numTasks_ + 1;
      if (name.empty()) {
        Err(Message(kMsgTaskNameEmpty), rowNumber);
        return false;
      }
      if (const char bad = InvalidNameChar(name); bad != 0) {
        Err(Message(kMsgTaskNameInvalid), name.c_str(), rowNumber, bad);
        return false;
      }
      taskNames_.add(name);
    }
    return true;
  };
  auto endLine = [&]() {
    const int32_t rowNumber = numTasks_ + 1;
    if (columns < 0) {
      columns = column;
      if (taskNameIdx_ > 0 && columns < taskNameIdx_) {
        Err(Message(kMsgTaskNameIndex), columns);
        return false;
      }
    } else if (column != columns) {
      Err(Message(kMsgTaskColumns), rowNumber, columns);
      return false;
    }
    if (CharCount(line) > kMaxAdapterChars) {
      Err(Message(kMsgTaskRowTooLong), rowNumber);
      return false;
    }
    taskRows_.add(line);
    ++numTasks_;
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

  Out(Message(kMsgTaskCount), numTasks_);
  Out("\n");
  if (numTasks_ <= 0) {
    Err(Message(kMsgNoTask), numTasks_);
    return false;
  }
  return true;
}

bool TaskSubmitter::LoadJobParameters() {
  paramNames_.clear();
  paramValues_.clear();
  numParams_ = 0;
  if (jobParamFile_.empty()) return true;
  std::string text;
  if (!ReadLines(jobParamFile_, text)) {
    Err("%s", Message(kMsgParamFileNotOpened));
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
      Err(Message(kMsgParamColumns), number);
      return false;
    }
    const std::string name = line.substr(0, tab);
    const std::string value = line.substr(tab + 1);
    if (name.empty() || value.empty()) {
      Err(Message(kMsgParamEmpty), number);
      return false;
    }
    if (CharCount(name) > kMaxAdapterChars || CharCount(value) > kMaxAdapterChars) {
      Err(Message(kMsgParamTooLong), number);
      return false;
    }
    paramNames_.add(name);
    paramValues_.add(value);
    ++numParams_;
  }
  Out(Message(kMsgParamCount), numParams_);
  return true;
}

bool TaskSubmitter::PackAttachment() {
  if (!attach_) return true;
  const std::string path = args_.at(exeIndex_);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    Err("%s", Message(kMsgAttachNotFound));
    return false;
  }
  // The job runs the bare file name; the entry carries that name too, never a folder part.
  const size_t slash = path.find_last_of('/');
  executable_ = slash == std::string::npos ? path : path.substr(slash + 1);

  // A folder of this run's own, so that no other user can plant or read the archive and two
  // runs with the same job name never share one.
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string pattern = folder + "/tasksubmit-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Err("%s", Message(kMsgAttachNotWritten));
    return false;
  }
  attachmentDir_ = pattern;
  attachmentPath_ = attachmentDir_ + "/" + jobName_ + ".zip";
  QS_Zip zip;
  bool ok = zip.open(attachmentPath_, false) && zip.addFile(path, executable_, -1);
  attachmentSize_ = zip.get_total();
  ok = zip.close() && ok;
  if (!ok) {
    Err("%s", Message(kMsgAttachNotWritten));
    return false;
  }
  return true;
}

void TaskSubmitter::RemoveAttachment() {
  if (attachmentDir_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(attachmentDir_, error);
  attachmentDir_.clear();
  attachmentPath_.clear();
}

}  // namespace tasksubmit
