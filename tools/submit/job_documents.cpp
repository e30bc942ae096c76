// The job documents: the writer, the job's "info" document and "cmdData".
#include "tools/submit/job_documents.h"

#include "tools/submit/task_submitter.h"

namespace tasksubmit {

void JobXmlWriter::reset() {
  depth_ = 0;
  text_.clear();
  open_.clear();
}

void JobXmlWriter::open(const std::string& name) {
  if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  text_.append(static_cast<size_t>(depth_ > 0 ? depth_ : 0), '\t');
  text_ += "<" + name + ">";
  open_.push_back(name);
  ++depth_;
}

void JobXmlWriter::close() {
  if (open_.empty()) return;
  text_ += "</" + open_.back() + ">\n";
  open_.pop_back();
  --depth_;
}

void JobXmlWriter::escaped(const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '<': text_ += "&lt;"; break;
      case '>': text_ += "&gt;"; break;
      case '"': text_ += "&quot;"; break;
      case '\'': text_ += "&apos;"; break;
      case '&': text_ += "&amp;"; break;
      default: text_ += c;
    }
  }
}

void JobXmlWriter::element(const std::string& name, const std::string& text) {
  open(name);
  escaped(text);
  close();
}

void JobXmlWriter::element(const std::string& name, int32_t number) { element(name, std::to_string(number)); }

void JobXmlWriter::element(const std::string& name, bool flag) { element(name, std::string(flag ? "1" : "0")); }

std::string TaskSubmitter::CompletionSetting(int32_t& delay) const {
  delay = 0;
  if (leaveInQueue_) return "leave";
  if (archiveDays_ > 0) {
    delay = archiveDays_;
    return "archive";
  }
  if (archive_) return "archive";
  if (deleteDays_ > 0) {
    delay = deleteDays_;
    return "delete";
  }
  if (deleteWhenDone_) return "delete";
  return std::string();
}

void TaskSubmitter::BuildJobInfo(JobXmlWriter& w, const std::string& serverName) const {
  if (!description_.empty()) w.element("description", description_);
  w.element("numTasks", numTasks_);
  if (!serverName.empty()) {
    w.element("servers", serverName);
  } else if (!servers_.empty()) {
    w.element("servers", servers_);
  }
  w.element("pluginName", "Command Line Tool");
  w.element("pluginVersion", static_cast<int32_t>(userRights_ ? 400 : 300));
  w.element("pluginVersion", static_cast<int32_t>(300));
  if (!priority_.empty()) w.element("priority", priority_);
  if (!group_.empty()) w.element("serverGroup", group_);
  int32_t delay = 0;
  const std::string completion = CompletionSetting(delay);
  if (!completion.empty()) {
    w.element("onJobCompletion", completion);
    if (delay > 0) w.element("onJobCompletionDelay", delay);
  }
  if (dontBlockTasks_) {
    w.element("taskBlocks", "0");
  } else if (blockTasks_) {
    w.element("taskBlocks", "1");
  }
  if (!emailTo_.empty()) w.element("emailDest", emailTo_);
  if (!emailFrom_.empty()) w.element("emailFrom", emailFrom_);
  if (!emailServer_.empty()) w.element("emailServer", emailServer_);
  w.element("emailCompletion", emailCompletion_);
  w.element("emailFailure", emailFailure_);
  w.element("emailProgress", emailProgress_);
  if (!dependencies_.empty()) w.element("dependencies", dependencies_);
  w.element("serverCount", serverCount_);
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

// The executable and its parameters as one command line: the executable quoted when it holds
// a blank, one blank, then " <parameter>" for each (two blanks after the executable).
std::string TaskSubmitter::Arguments() const {
  std::string line = QuotedExecutable(executable_) + " ";
  for (size_t i = exeIndex_ + 1; i < args_.size(); ++i) line += " " + QuotedParameter(args_.at(i));
  return line;
}

void TaskSubmitter::BuildCmdData(JobXmlWriter& w) const {
  w.open("cmdData");
  w.element("Arguments", "{" + Arguments() + "}");
  w.element("WorkingFolder", workPath_);
  w.element("LogFolder", logPath_);
  w.element("Outputs", outputs_);
  w.element("TaskNameIdx", taskNameIdx_);
  w.element("TaskTimeout", timeout_);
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
