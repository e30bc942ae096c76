// ConduitGatewayPaths: the node ids of the queue's Conduit gateway ("/", "/jobs", "/archive",
// "/servers", "/servergroups" and "/servergroups/<group name>") and the one parser of them.
// The gateway serves these nodes; the job submitter and the web monitor open them. They are
// spelled here, in the lowest layer that all three include, so that the programs cannot
// disagree. A job's node id is its handle in decimal and a server's its name: those are not
// fixed paths and are not parsed here.
#pragma once

#include <string>
#include <string_view>

namespace ConduitGatewayPath {

inline constexpr char Root[] = "/";
inline constexpr char Jobs[] = "/jobs";
inline constexpr char Archive[] = "/archive";
inline constexpr char Servers[] = "/servers";
inline constexpr char ServerGroups[] = "/servergroups";
// A group's node id is this prefix followed by the group's name.
inline constexpr char ServerGroupPrefix[] = "/servergroups/";

enum class Kind { Root, Jobs, Archive, Servers, ServerGroups, ServerGroup, Other };

// The kind of a node id. Every id that begins with "/servergroups" and is not that list is a
// group, also one without the slash; its group name is what follows the prefix's length
// (usually empty for such an id, and then no group's name).
inline Kind parse(std::string_view id) {
  if (id == Root) return Kind::Root;
  if (id == Jobs) return Kind::Jobs;
  if (id == Archive) return Kind::Archive;
  if (id == Servers) return Kind::Servers;
  if (id == ServerGroups) return Kind::ServerGroups;
  if (id.substr(0, std::string_view(ServerGroups).size()) == ServerGroups) return Kind::ServerGroup;
  return Kind::Other;
}

// The group name of a group's node id (see parse).
inline std::string serverGroupName(std::string_view id) {
  const size_t start = std::string_view(ServerGroupPrefix).size();
  return id.size() > start ? std::string(id.substr(start)) : std::string();
}

// The node id of the group with this name.
inline std::string serverGroupId(std::string_view name) {
  return std::string(ServerGroupPrefix) + std::string(name);
}

}  // namespace ConduitGatewayPath
