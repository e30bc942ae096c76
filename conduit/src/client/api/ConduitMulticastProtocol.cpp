// ConduitMulticastProtocol: writing and reading discovery datagrams and server-list texts.
#include "ConduitMulticastProtocol.h"

#include <cstdio>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcNumberText.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;
using Conduit::rcAttrStream;

namespace ConduitMulticastProtocol {

// A value outside the listed kinds gives "UNKNOWN", so a kind that has not been checked yet can
// still be named in a message.
const char* typeStr(unsigned kind) {
  switch (kind) {
    case INVALID: return "INVALID";
    case START_OF_SERVICES: return "START_OF_SERVICES";
    case DISCOVER_SERVERS: return "DISCOVER_SERVERS";
    case DISCOVER_SERVERS_REPLY: return "DISCOVER_SERVERS_REPLY";
    case REMOVE_SERVER: return "REMOVE_SERVER";
    case FIND_SERVERS: return "FIND_SERVERS";
    case END_OF_SERVICES: return "END_OF_SERVICES";
  }
  return "UNKNOWN";
}

// The payload travels as one string value, so its own entry names cannot clash with Version or
// Type. readMessage undoes the nesting with setStream.
std::string writeMessage(unsigned kind, const rcAttrStream& data) {
  rcAttrStream s;
  s.addIntValue("Version", 1);
  s.addIntValue("Type", static_cast<int>(kind));
  s.addStringValue("Data", data.getStream());
  return s.getStreamStr();
}

// The two outputs are assigned after the last check, so on false the caller's kind and data are
// unchanged.
bool readMessage(const std::string& text, unsigned& kind, rcAttrStream& data) {
  rcAttrStream s(text);
  int version = 0, type = 0;
  std::string inner;
  CoMsgBuilder<0> error(__FILE__, __LINE__, CoMsg::postError);
  if (!s.getIntValue("Version", version)) {
    error("Request is lacking a version tag: %s.", text.c_str());
    return false;
  }
  // Only 0 is refused here; a text with version 2 is read on like one with version 1.
  if (version == 0) {
    error("Request's version is incompatible: %d", version);
    return false;
  }
  if (!s.getIntValue("Type", type)) {
    error("Request is lacking a type tag: %s.", text.c_str());
    return false;
  }
  // The range is compared while the value is still signed, so a Type of -1 is refused here and
  // never reaches the cast to unsigned below.
  if (type < static_cast<int>(START_OF_SERVICES) || type > static_cast<int>(END_OF_SERVICES)) {
    error("Unknown request type: %d.", type);
    return false;
  }
  if (!s.getStringValue("Data", inner)) {
    error("Request is lacking data: %s.", text.c_str());
    return false;
  }
  kind = static_cast<unsigned>(type);
  data.setStream(inner);
  return true;
}

// An empty list becomes a stream holding just Count 0, which readServerList takes as having no
// nodes.
void writeServerList(const std::vector<ConduitDaemonInfo>& list, std::string& text) {
  // Every name is new ("Count", then "Node<i>"): the entries are appended, one pass for the
  // whole list.
  std::string out;
  const std::string count = Conduit::NumberText::formatInt(static_cast<int>(list.size()));
  rcAttrStream::appendEntry(out, "Count", count.c_str(), count.size());
  for (size_t i = 0; i < list.size(); ++i) {
    char name[255];
    std::snprintf(name, sizeof(name), "%s%d", "Node", static_cast<int>(i));
    // The named copy keeps the stream alive while its text pointer is used twice below.
    const rcAttrStream record = list[i].toAttrStream();
    rcAttrStream::appendEntry(out, name, record.getStream(), std::strlen(record.getStream()));
  }
  text = std::move(out);
}

// Records are appended and the list is not cleared, so the caller empties it first if it wants
// this reply alone.
void readServerList(const std::string& text, std::vector<ConduitDaemonInfo>& list, const char* database) {
  rcAttrStream s(text);
  int count = 0;
  if (!s.getIntValue("Count", count) || count <= 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Stream does not have any nodes.");
    return;
  }
  // A count beyond the entries present cannot be met: the positions past them are reported
  // once instead of one message each, so a hostile count costs nothing.
  int present = rcAttrStream::ConstIterator(s).getSize();
  // The Count entry is itself among those present. With Count 5, Node0 and Node1, present is 3:
  // Node2 gets its own message, and the closing one names node 3 of 5.
  int limit = count < present ? count : present;
  for (int i = 0; i < limit; ++i) {
    char name[255];
    std::snprintf(name, sizeof(name), "%s%d", "Node", i);
    std::string record;
    if (!s.getStringValue(name, record)) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Stream is missing node %d of %d.", i, count);
      continue;
    }
    ConduitDaemonInfo info = ConduitDaemonInfo::fromAttrStream(rcAttrStream(record));
    // The match is exact, including case; a null or empty database name keeps the records of every
    // database.
    if (database != nullptr && database[0] != '\0' && std::strcmp(info.getDatabase(), database) != 0) continue;
    if (info.getNodePort() == 0) info.setNodePort(7549);
    list.push_back(info);
  }
  if (limit < count)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Stream is missing node %d of %d.", limit, count);
}

}  // namespace ConduitMulticastProtocol
