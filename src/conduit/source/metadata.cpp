// The dispatch of metadata reads and writes by node kind and stream name. A job is fetched
// before its stream name is looked at (except for a "state" write), a server likewise, so
// an unknown stream of a missing node reports the fetch failure.
#include <cstring>

#include "datamodel/jobs/job.h"
#include "datamodel/servers/server.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/nodetree.h"
#include "src/conduit/source/nr_conduitServer.h"

using nrConduit::Exception;
namespace msg = nrConduit::msg;

namespace {
bool is(const char* stream, const char* name) { return std::strcmp(stream != nullptr ? stream : "", name) == 0; }
[[noreturn]] void notBuilt() { throw Exception(msg::NotImplemented()); }
}  // namespace

void QSConduitServerImp::getMetaData(const char* id, const char* stream, const char*, ConduitStr& data) {
  switch (nrConduit::getNodeKind(id)) {
    case nrConduit::MANAGER:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      data = nrConduit::writeManagerInfo(session(), rights_.administrators()).c_str();
      return;
    case nrConduit::JOBLIST:
    case nrConduit::JOBARCHIVE:
      notBuilt();
    case nrConduit::JOB: {
      nrCJob2010 job;
      nrConduit::loadJob(session(), id, job);
      if (!is(stream, "info") && !is(stream, "tasks") && !is(stream, "state") && !is(stream, "xmlDetails") &&
          !is(stream, "details")) {
        throw Exception(msg::UnknownMetadata());
      }
      notBuilt();
    }
    case nrConduit::SERVERLIST:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      notBuilt();
    case nrConduit::SERVER: {
      nrCServer server(nullptr);
      nrConduit::loadServer(session(), id, server, false);
      if (!is(stream, "info") && !is(stream, "schedule")) throw Exception(msg::UnknownMetadata());
      notBuilt();
    }
    case nrConduit::SERVERGROUPLIST:
      throw Exception(msg::NoMetadataForNode());
    case nrConduit::SERVERGROUP:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      data = nrConduit::writeServerGroup(session(), id).c_str();
      return;
  }
  notBuilt();
}

void QSConduitServerImp::setMetaData(const char* id, const char* stream, const char* data) {
  switch (nrConduit::getNodeKind(id)) {
    case nrConduit::MANAGER:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      // The manager's settings (completion handling, retries, mail server, log levels) are
      // queue-wide: only an administrator changes them.
      if (!rights_.isAdministrator(caller())) throw Exception(msg::PermissionDenied());
      logChange("manager settings change", id);
      nrConduit::readManagerConfig(session(), data);
      return;
    case nrConduit::JOB: {
      nrCJob2010 job;
      if (!is(stream, "state")) nrConduit::loadJob(session(), id, job);
      if (!is(stream, "info") && !is(stream, "state") && !is(stream, "xmlDetails") && !is(stream, "details")) {
        throw Exception(msg::UnknownMetadata());
      }
      notBuilt();
    }
    case nrConduit::SERVER: {
      nrCServer server(nullptr);
      nrConduit::loadServer(session(), id, server, false);
      if (!is(stream, "info") && !is(stream, "schedule")) throw Exception(msg::UnknownMetadata());
      if (!rights_.isAdministrator(caller())) throw Exception(msg::PermissionDenied());
      notBuilt();
    }
    case nrConduit::SERVERGROUP:
      if (!is(stream, "info")) throw Exception(msg::UnknownMetadata());
      if (!rights_.isAdministrator(caller())) throw Exception(msg::PermissionDenied());
      notBuilt();
    default:
      throw Exception(msg::MetadataNotAcceptedForNode());
  }
}
