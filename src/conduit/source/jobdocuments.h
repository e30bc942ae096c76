// The documents of the queue's jobs: a job's "info", "state", "details", "xmlDetails" and
// "tasks" streams, the job list of "/jobs" with its filter, and the archive list of
// "/archive"; and the reading of task errors out of a job's log.
//
// Documents are written with the gateway's writers (one element per line, UTF-8, no
// declaration); names and descriptions are escaped. Every failure is an nrConduit::Exception
// (a failing manager call carries the session's response text). Rights are the caller's
// business: these functions check none.
//
// A job document is applied whole or not at all: the job object is detached from the
// session first (a job the manager sent compressed comes attached, and its setters would
// otherwise send each change at once), every name in the document is resolved before the
// first change, and the job then goes to the manager in one UpdateJob.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "src/conduit/source/xmlwriter.h"

namespace nrConduit {

// "complete", "waiting", "active", "suspended", "idle" for 0 to 4; "unknown" otherwise.
const char* jobStateName(int state);
// gGTIME2Seconds for the many times of one document. The C library reads the state of the
// time zone file at each conversion (a file system lookup each time), which made a quarter of
// the cost of a job list of a hundred thousand jobs: here the start of each hour met is converted
// once, with the start of the next, and a time within it is its hour's start and its minutes
// and seconds. An hour whose two ends do not lie 3600 s apart (the zone's offset changes in
// it) and a time outside the clock's ranges are converted on their own. Not thread-safe.
class TimeSeconds {
 public:
  int64_t of(const tag_GTIME& time);

 private:
  // The hour's start in seconds, or kUneven for an hour converted time by time.
  static constexpr int64_t kUneven = INT64_MIN;
  std::unordered_map<int64_t, int64_t> hours_;
};

// The pair "<prefix>TimeSec" (seconds since 1970, low 32 bits, "%u") and "<prefix>Time"
// ("YYYY-MM-DD hh:mm:ss"), written only when the time converts (not empty, year above 1900).
// seconds (when given) converts the time, for a document that writes many.
void writeTimePair(xmlWriter& w, const char* prefix, const tag_GTIME& time, TimeSeconds* seconds = nullptr);

// One task error of a job log (UTF-8 text), searched from cursor: true with the task number
// (0 for a job-level error) and "<server> <text>", the cursor moved on; false when there is
// no further entry. A line that holds "ERR " but is not a well-formed entry ends the search.
bool nextLogError(const std::string& log, size_t& cursor, int& task, std::string& value);
// The texts of every entry by task number, a later text appended after a line feed.
std::map<int, std::string> taskErrors(const std::string& log);
// The text of the log's last entry; empty when there is none.
std::string lastLogError(const std::string& log);

// The job's document, for a job as the manager sent it: the job gets a task table, read from
// the JobTasks of its document when that holds the record's count of tasks, else asked for.
std::string writeJobInfo(nrManagerApi2010& session, nrCJob2010& job);
// Applies the client's document to the job object (detached from the session); user is the
// caller's claimed name (for the default sender address). Sends nothing.
void readJobInfo(nrManagerApi2010& session, nrCJob2010& job, const char* text, const std::string& user);
// Sends the job: save, suspend an active job, UpdateJob, task names, resume.
void writeBackJob(nrManagerApi2010& session, nrCJob2010& job);

std::string writeJobState(nrManagerApi& session, uint32_t handle);
// Changes the state by name ("waiting", "restarting", "suspended", "archived"); a request
// that the current state does not call for changes nothing and succeeds.
void setJobState(nrManagerApi2010& session, uint32_t handle, const std::string& requested);

// "details": the text of /Job/JobDetails; "xmlDetails" (asXml): the element with its subtree.
std::string writeJobDetails(nrCJob2010& job, bool asXml);
// Replaces /Job/JobDetails (and nothing else of the job document) by the text or by the
// client's XML document; the job's other branches stay as the manager sent them.
void readJobDetails(nrCJob2010& job, const char* text, bool asXml);

// The "tasks" document of the job.
std::string writeTaskList(nrManagerApi2010& session, nrCJob2010& job);
// The "/jobs" document for the filter text (empty: every job).
std::string writeJobList(nrManagerApi2010& session, const char* filter);
// The same with the job list from the given source, asked once the filter has been read.
std::string writeJobList(const std::function<std::shared_ptr<const nrCJobWList>()>& list, const char* filter);
// One filter node for one job-list entry (node null: the default).
bool evalJobFilter(TiXmlNode* node, const tag_QstJobWList& entry, bool byDefault);
// The "/archive" document.
std::string writeArchiveList(nrManagerApi2010& session);

}  // namespace nrConduit
