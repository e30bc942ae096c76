// The kinds of the gateway's nodes and how a node id tells its kind.
//
// Ids: "/" manager, "/jobs", "/archive", "/servers", "/servergroups"; an id beginning with
// "/servergroups" (and not that list itself) is a group ("/servergroups/<name>"); an id
// beginning with a decimal digit is a job (its handle in decimal), one beginning with a
// letter is a server (its name). Anything else is not a node id.
#pragma once

#include <cstdint>
#include <string>

namespace nrConduit {

enum NodeKind {
  MANAGER = 0,
  JOBLIST = 1,
  JOB = 2,
  SERVERLIST = 3,
  SERVER = 4,
  SERVERGROUPLIST = 5,
  SERVERGROUP = 6,
  JOBARCHIVE = 7,
};

// The type names by kind ("MANAGER", "JOBLIST", ...).
const char* nodeTypeName(int kind);
// The kind of a node id; throws "Invalid node ID".
NodeKind getNodeKind(const char* id);
// A job's node id (its handle in unsigned decimal) and back (the leading decimal digits).
std::string jobNodeId(uint32_t handle);
uint32_t jobHandleFromId(const char* id);

}  // namespace nrConduit
