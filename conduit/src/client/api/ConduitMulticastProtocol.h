// ConduitMulticastProtocol: the discovery datagram and the server-list text.
//
// A message is the attribute stream {"Version": 1, "Type": kind, "Data": inner stream text};
// the datagram is exactly that text. A server list (the reply of GetDaemonList) is
// {"Count": n, "Node0": record, "Node1": record, ...} with daemon-information streams.
// readMessage rejects, with an error message, a text without version, with version 0, without
// type, with a kind outside 70..75, or without data. readServerList appends the records
// present (a missing position is reported and skipped), keeps only the given database when
// one is named, and gives a record without node port the port 7549.
#pragma once

#include <string>
#include <vector>

#include "ConduitDaemonInfo.h"

namespace Conduit {
class rcAttrStream;
}

namespace ConduitMulticastProtocol {

enum Kind : unsigned {
  INVALID = 0,
  START_OF_SERVICES = 70,
  DISCOVER_SERVERS = 71,
  DISCOVER_SERVERS_REPLY = 72,
  REMOVE_SERVER = 73,
  FIND_SERVERS = 74,
  END_OF_SERVICES = 75,
};

const char* typeStr(unsigned kind);
std::string writeMessage(unsigned kind, const Conduit::rcAttrStream& data);
bool readMessage(const std::string& text, unsigned& kind, Conduit::rcAttrStream& data);
void writeServerList(const std::vector<ConduitDaemonInfo>& list, std::string& text);
void readServerList(const std::string& text, std::vector<ConduitDaemonInfo>& list, const char* database);

}  // namespace ConduitMulticastProtocol
