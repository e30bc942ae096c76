// The dispatch of metadata reads and writes by node kind and stream name. A job is fetched
// before its stream name is looked at (except for a "state" write), a server likewise, so
// an unknown stream of a missing node reports the fetch failure.
//
// Rights: a job's "info", "details", "xmlDetails" and "state" are written by the job's owner
// or an administrator (an archived job's owner comes from the archive list); each write is
// logged with the caller's address and claimed user before it is applied. Reads are open.
// Servers and groups are changed by administrators only. Every job request of a session that
// may write the job lets its address push the job's attachment (see nr_conduitServer.h).
#include <cstring>

#include "datamodel/jobs/job.h"
#include "datamodel/servers/server.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/jobdocuments.h"
#include "src/conduit/source/nodetree.h"
#include "src/conduit/source/serverdocuments.h"
#include "src/conduit/source/nr_conduitServer.h"

using nrConduit::Exception;
using nrConduit::toUtf8;
namespace msg = nrConduit::msg;

namespace {
bool is(const char* stream, const char* name) { return std::strcmp(stream != nullptr ? stream : "", name) == 0; }
[[noreturn]] void notBuilt() { throw Exception(msg::NotImplemented()); }
}  // namespace

void QSConduitServerImp::getMetaData(const char* id, const char* stream, const char* filter, ConduitStr& data) {
  switch (nrConduit::getNodeKind(id)) {
    case nrConduit::MANAGER:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      data = nrConduit::writeManagerInfo(session(), rights_, caller());
      return;
    case nrConduit::JOBLIST:
      data = nrConduit::writeJobList([this] { return jobList(); }, filter);
      return;
    case nrConduit::JOBARCHIVE:
      data = nrConduit::writeArchiveList(session());
      return;
    case nrConduit::JOB: {
      if (is(stream, "info")) {
        data = jobInfo(id);
        return;
      }
      nrCJob2010 job;
      nrConduit::loadJob(session(), id, job);
      // A session that may write the job may push its attachment from its address.
      if (rights_.isOwnerOrAdministrator(caller(), toUtf8(job.User()))) grantPush(job.Handle());
      if (is(stream, "tasks")) {
        data = nrConduit::writeTaskList(session(), job);
      } else if (is(stream, "state")) {
        data = nrConduit::writeJobState(session(), job.Handle());
      } else if (is(stream, "xmlDetails") || is(stream, "details")) {
        data = nrConduit::writeJobDetails(job, is(stream, "xmlDetails"));
      } else {
        throw Exception(msg::UnknownMetadata());
      }
      return;
    }
    case nrConduit::SERVERLIST:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      data = nrConduit::writeServerList(session());
      return;
    case nrConduit::SERVER: {
      nrCServer server(nullptr);
      nrConduit::loadServer(session(), id, server, false);
      if (is(stream, "info")) {
        data = nrConduit::writeServerInfo(session(), server);
      } else if (is(stream, "schedule")) {
        data = nrConduit::writeSchedule(server);
      } else {
        throw Exception(msg::UnknownMetadata());
      }
      return;
    }
    case nrConduit::SERVERGROUPLIST:
      throw Exception(msg::NoMetadataForNode());
    case nrConduit::SERVERGROUP:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      data = nrConduit::writeServerGroup(session(), id);
      return;
  }
  notBuilt();
}

void QSConduitServerImp::setMetaData(const char* id, const char* stream, const char* data) {
  const nrConduit::JobListChange change(jobList_);
  const nrConduit::JobInfoCache::Change infoChange(jobInfos());
  switch (nrConduit::getNodeKind(id)) {
    case nrConduit::MANAGER:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      // The manager's settings (completion handling, retries, mail server, log levels) are
      // queue-wide: only an administrator changes them.
      if (!rights_.isAdministrator(caller())) throw Exception(msg::PermissionDenied());
      logChange("manager settings change", id);
      nrConduit::readManagerConfig(session(), data);
      return;
    case nrConduit::JOB:
      if (is(stream, "state")) {
        setJobStateByName(id, data != nullptr ? data : "");
        return;
      } else {
        nrCJob2010 job;
        nrConduit::loadJob(session(), id, job);
        const bool details = is(stream, "xmlDetails") || is(stream, "details");
        if (!is(stream, "info") && !details) throw Exception(msg::UnknownMetadata());
        const nrConduit::Caller c = caller();
        if (!rights_.isOwnerOrAdministrator(c, toUtf8(job.User()))) throw Exception(msg::PermissionDenied());
        grantPush(job.Handle());
        logChange(details ? "job details change" : "job document change", id);
        if (details) {
          nrConduit::readJobDetails(job, data, is(stream, "xmlDetails"));
        } else {
          nrConduit::readJobInfo(session(), job, data, c.user);
        }
        nrConduit::writeBackJob(session(), job);
        return;
      }
    case nrConduit::SERVER: {
      nrCServer server(nullptr);
      nrConduit::loadServer(session(), id, server, false);
      if (!is(stream, "info") && !is(stream, "schedule")) throw Exception(msg::UnknownMetadata());
      if (!rights_.isAdministrator(caller())) throw Exception(msg::PermissionDenied());
      if (is(stream, "info")) {
        logChange("server description change", id);
        nrConduit::readServerInfo(session(), server, data);
      } else {
        logChange("server schedule change", id);
        nrConduit::ControlGuard control(session());
        nrConduit::readSchedule(session(), server, data);
      }
      return;
    }
    case nrConduit::SERVERGROUP: {
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      if (!rights_.isAdministrator(caller())) throw Exception(msg::PermissionDenied());
      logChange("group change", id);
      nrConduit::ControlGuard control(session());
      nrConduit::readServerGroup(session(), id, data);
      return;
    }
    default:
      throw Exception(msg::MetadataNotAcceptedForNode());
  }
}

// A "state" write. An archived job is not loaded: "restarting" brings it back into the queue
// (its owner or an administrator only), any other text is ignored. A queued job's state is
// changed by its owner or an administrator.
void QSConduitServerImp::setJobStateByName(const char* id, const std::string& requested) {
  nrManagerApi2010& s = session();
  const nrConduit::Caller c = caller();
  const uint32_t handle = nrConduit::jobHandleFromId(id);
  bool archived = false;
  if (!s.IsJobArchived(handle, &archived)) nrConduit::throwResponse(s);
  if (archived) {
    if (requested != "restarting") return;
    nrCArchJobList list;
    if (!s.GetArchivedJobList(list)) nrConduit::throwResponse(s);
    const int at = list.FindJob(handle);
    const std::string owner = at >= 0 ? toUtf8(list[at].User) : std::string();
    if (!rights_.isOwnerOrAdministrator(c, owner)) throw Exception(msg::PermissionDenied());
    logChange("archived job restore", id);
    nrConduit::ControlGuard control(s);
    if (!s.RestoreArchivedJob(handle)) nrConduit::throwResponse(s);
    return;
  }
  nrCJob2010 job;
  nrConduit::loadJob(s, id, job);
  if (!rights_.isOwnerOrAdministrator(c, toUtf8(job.User()))) throw Exception(msg::PermissionDenied());
  grantPush(handle);
  logChange(("job state change to \"" + requested + "\"").c_str(), id);
  nrConduit::setJobState(s, handle, requested);
}
