// The documents of the render servers and of a server group's changes: a server's "info"
// (name, state, performance index "%.2f", description, plug-ins) and its description write,
// its weekly "schedule" (the seven day hour masks, Sunday first, joined with ",") and its
// write, the "/servers" list, and a group's "info" write (rename, membership).
//
// Every failure is an nrConduit::Exception (a failing manager call carries the session's
// response text). Rights and queue control are the caller's business.
#pragma once

#include <string>

#include "datamodel/api/managerapi.h"
#include "datamodel/servers/server.h"
#include "src/conduit/source/managersession.h"

namespace nrConduit {

std::string writeServerInfo(nrManagerApi2010& session, nrCServer& server);
// Sends the "description" of the document (under a top-level "info" when there is one);
// without one nothing happens.
void readServerInfo(nrManagerApi2010& session, nrCServer& server, const char* text);
std::string writeServerList(nrManagerApi2010& session);
std::string writeSchedule(nrCServer& server);
// The top-level "schedule" text's first seven numbers replace the hour masks of Sunday
// onwards (fewer leave the later days as they were); the schedule is then sent.
void readSchedule(nrManagerApi2010& session, nrCServer& server, const char* text);
// "name" renames the group (refused when another group has the name); "servers" replaces
// the group's listed servers with the named ones (an unknown name is refused). Nothing is
// stored unless the whole document applies.
void readServerGroup(nrManagerApi2010& session, const char* id, const char* text);

}  // namespace nrConduit
