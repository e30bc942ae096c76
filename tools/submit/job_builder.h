// JobBuilder: what a job is made of besides its options: the task table (from -taskList or
// -numTasks), the job parameters (-jobParamFile), the attachment (-attach), and the two job
// documents built from them and the options.
//
// The attachment is packed in a private folder (owner-only, made for this run under TMPDIR or
// /tmp) that the destructor removes with the archive. Each Load/Pack step returns false with
// its message already printed. One thread.
#pragma once

#include <cstdint>
#include <string>

#include "tools/submit/submit_options.h"

namespace tasksubmit {

class JobXmlWriter;

class JobBuilder {
 public:
  JobBuilder(SubmitOptions& options, const Console& console) : opts_(options), console_(console) {}
  JobBuilder(const JobBuilder&) = delete;
  JobBuilder& operator=(const JobBuilder&) = delete;
  ~JobBuilder() { RemoveAttachment(); }

  bool LoadTaskList();
  bool LoadJobParameters();
  bool PackAttachment();

  // The job documents for one job (serverName: the server of a per-server job, or empty).
  void BuildJobInfo(JobXmlWriter& writer, const std::string& serverName) const;
  void BuildCmdData(JobXmlWriter& writer) const;

  const std::string& attachmentPath() const { return attachmentPath_; }
  const StringList& taskRows() const { return taskRows_; }
  const StringList& taskNames() const { return taskNames_; }
  const StringList& paramNames() const { return paramNames_; }
  const StringList& paramValues() const { return paramValues_; }

 private:
  std::string Arguments() const;
  std::string CompletionSetting(int32_t& delay) const;
  // Whether the job's document fits what the manager reads; says why not on standard error.
  bool FitsTheManager() const;
  void RemoveAttachment();

  SubmitOptions& opts_;
  const Console& console_;
  StringList taskRows_, taskNames_, paramNames_, paramValues_;
  int32_t numParams_ = 0;
  std::string attachmentDir_, attachmentPath_;
  uint32_t attachmentSize_ = 0;
};

}  // namespace tasksubmit
