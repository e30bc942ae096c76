// ConduitBaseClientAPI: the client's base calls (ping, version, shutdown, path translation,
// event registration, translation tables) and the parsing of their replies.
#include "ConduitBaseClientAPI.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ConduitWireNames.h"
#include "rcApi/rcAttrStream.h"

using Conduit::rcAttrStream;

// Sends each request as a method name with one string argument and parses the reply string into
// the caller's types. Requests go through call(), except getDaemonInfo, which asks the connection
// itself; both turn a std::exception into false and keep its text through setLastError, while
// other exception types pass on. Replies come as plain numbers, as comma lists, or as an attribute
// stream whose records sit under the keys "0", "1" and so on. The translation table getters empty
// the caller's list before the call, so a failure leaves it empty.
bool ConduitBaseClientAPI::call(const char* method, const std::string& value, std::string& reply,
                                unsigned timeoutMs) {
  try {
    connection_->call(method, value.c_str(), true, reply, timeoutMs);
    return true;
  } catch (const std::exception& e) {
    setLastError(e.what());
    return false;
  }
}

bool ConduitBaseClientAPI::shutdown() {
  std::string reply;
  return call(ConduitMethod::Shutdown, "", reply, LONG_TIMEOUT_MS);
}

bool ConduitBaseClientAPI::ping(unsigned timeoutMs) {
  std::string reply;
  return call(ConduitMethod::Ping, "", reply, timeoutMs);
}

// Numbers that cannot be read stay 0, so true says only that the call went through. On failure
// major and minor keep their old values.
bool ConduitBaseClientAPI::queryVersion(int& major, int& minor) {
  std::string reply;
  if (!call(ConduitMethod::QueryVersion, "", reply, LONG_TIMEOUT_MS)) return false;
  int a = 0, b = 0;
  std::sscanf(reply.c_str(), "%d %d", &a, &b);
  major = a;
  minor = b;
  return true;
}

// info is assigned only when the connection returns normally; after an exception it still holds
// what the caller had in it.
bool ConduitBaseClientAPI::getDaemonInfo(ConduitDaemonInfo*& info) {
  try {
    info = connection_->getDaemonInfo(false);
    return true;
  } catch (const std::exception& e) {
    setLastError(e.what());
    return false;
  }
}

// Both host names must be non-empty. The argument is built as `"src" 1 "dst" 2 "/a","/b"`, with
// the OS types as numbers. Nothing is sent if a check fails, and translated changes only on
// success.
bool ConduitBaseClientAPI::translatePaths(const ConduitStrList& paths, ConduitStrList& translated,
                                          const char* srcHost, const char* dstHost, ConduitOS::OsType srcOs,
                                          ConduitOS::OsType dstOs) {
  if (srcHost == nullptr || srcHost[0] == '\0') {
    setLastError("Invalid source host name given");
    return false;
  }
  if (dstHost == nullptr || dstHost[0] == '\0') {
    setLastError("Invalid destination host name given");
    return false;
  }
  // Values are put between quotes without any escaping, so a quote inside one would end it early.
  // A comma is refused in paths because the reply is split at commas, whatever stands around them.
  auto quoted = [](const char* t) { return std::strchr(t, '"') != nullptr; };
  bool bad = quoted(srcHost) || quoted(dstHost);
  for (unsigned i = 0; i < paths.size() && !bad; ++i) bad = quoted(paths[i]) || std::strchr(paths[i], ',') != nullptr;
  if (bad) {
    setLastError("Host names and paths to translate cannot hold a double quote or a comma");
    return false;
  }
  std::string value = std::string("\"") + srcHost + "\" " + std::to_string(srcOs) + " \"" + dstHost + "\" " +
                      std::to_string(dstOs) + " ";
  for (unsigned i = 0; i < paths.size(); ++i) {
    if (i > 0) value += ",";
    value += std::string("\"") + paths[i] + "\"";
  }
  std::string reply;
  if (!call(ConduitMethod::TranslatePaths, value, reply, LONG_TIMEOUT_MS)) return false;
  // Collecting into a local list leaves the caller's list whole until the call has succeeded, and
  // lets paths and translated be the same object.
  ConduitStrList out;
  out.reserve(static_cast<int>(paths.size()));
  if (!reply.empty()) {
    // The tokenizer is given the reply's own buffer, so reply must stay in place and unchanged by
    // other code until the loop ends.
    ConduitTokenizer tokens(&reply[0], ',');
    for (const char* t = tokens.next(); t != nullptr; t = tokens.next()) out.push_back(t);
  }
  translated = out;
  return true;
}

namespace {
// Registering and unregistering build their argument here, so both name a subscription by the same
// three fields.
std::string eventStream(int port, int connection, const ConduitNodeId& subject) {
  rcAttrStream s;
  s.addIntValue(ConduitParam::Port, port);
  s.addIntValue(ConduitParam::Connection, connection);
  s.addStringValue(ConduitParam::Subject, subject.id());
  return s.getStreamStr();
}

// The record of position i of a translation table, or an empty stream.
rcAttrStream tableEntry(const rcAttrStream& table, int i) {
  std::string text;
  table.getStringValue(std::to_string(i).c_str(), text);
  return rcAttrStream(text);
}

// Gives the number of records to read, 0 when the count is absent or negative. The cap also bounds
// the callers' reserve() and loops: a reply that claims 1000000 records but has 4 entries is read
// as 4.
int tableCount(const rcAttrStream& table, const char* name) {
  int count = 0;
  if (!table.getIntValue(name, count) || count < 0) return 0;
  // A count beyond the entries present cannot be met; the rest would be empty records.
  int present = rcAttrStream::ConstIterator(table).getSize();
  return count < present ? count : present;
}
}  // namespace

// Only the success of the call is reported; the content of the reply is not looked at.
bool ConduitBaseClientAPI::registerEvents(int port, int connection, const ConduitNodeId& subject) {
  std::string reply;
  return call(ConduitMethod::RegisterEvents, eventStream(port, connection, subject), reply, REGISTER_TIMEOUT_MS);
}

bool ConduitBaseClientAPI::unregisterEvents(int port, int connection, const ConduitNodeId& subject) {
  std::string reply;
  return call(ConduitMethod::UnregisterEvents, eventStream(port, connection, subject), reply, UNREGISTER_TIMEOUT_MS);
}

// Each record is itself an attribute stream, stored as a string in the outer one, so a reply is
// parsed at two levels. Records keep the order of their keys. The results of the field reads are
// not checked, so a record is added whichever fields it has.
bool ConduitBaseClientAPI::getHostTranslations(std::vector<ConduitHostTranslation>& list) {
  list.clear();
  std::string reply;
  if (!call(ConduitMethod::GetHostTranslations, "", reply, LONG_TIMEOUT_MS)) return false;
  rcAttrStream table(reply);
  int count = tableCount(table, ConduitTranslationParam::NumHostTranslations);
  list.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    rcAttrStream e = tableEntry(table, i);
    ConduitHostTranslation t;
    e.getStringValue(ConduitTranslationParam::SrcHost, t.srcHost);
    e.getStringValue(ConduitTranslationParam::SrcPath, t.srcPath);
    e.getStringValue(ConduitTranslationParam::DstHost, t.dstHost);
    e.getStringValue(ConduitTranslationParam::DstPath, t.dstPath);
    list.push_back(t);
  }
  return true;
}

// Works like getHostTranslations, with OS types in place of hosts; here too they are read as
// strings, unlike the number in a translation group.
bool ConduitBaseClientAPI::getOsTypeTranslations(std::vector<ConduitOsTypeTranslation>& list) {
  list.clear();
  std::string reply;
  if (!call(ConduitMethod::GetOsTypeTranslations, "", reply, LONG_TIMEOUT_MS)) return false;
  rcAttrStream table(reply);
  int count = tableCount(table, ConduitTranslationParam::NumOsTypeTranslations);
  list.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    rcAttrStream e = tableEntry(table, i);
    ConduitOsTypeTranslation t;
    e.getStringValue(ConduitTranslationParam::SrcType, t.srcType);
    e.getStringValue(ConduitTranslationParam::SrcPath, t.srcPath);
    e.getStringValue(ConduitTranslationParam::DstType, t.dstType);
    e.getStringValue(ConduitTranslationParam::DstPath, t.dstPath);
    list.push_back(t);
  }
  return true;
}

// A group's record is a comma list, not a nested stream, so its text is read directly:
// "lab,2,h1,h2" gives the name lab, OS type 2 and the members h1 and h2.
bool ConduitBaseClientAPI::getTranslationGroups(std::vector<ConduitTranslationGroup>& list) {
  list.clear();
  std::string reply;
  if (!call(ConduitMethod::GetTranslationGroups, "", reply, LONG_TIMEOUT_MS)) return false;
  rcAttrStream table(reply);
  int count = tableCount(table, ConduitTranslationParam::NumGroups);
  for (int i = 0; i < count; ++i) {
    std::string text;
    table.getStringValue(std::to_string(i).c_str(), text);
    ConduitTranslationGroup g;
    // An empty record skips the parsing but is still added as a default group, so list positions
    // match the table's keys.
    if (!text.empty()) {
      ConduitTokenizer tokens(&text[0], ',');
      int n = 0;
      // n is the token's position and chooses the field: 0 the name, 1 the OS type, later ones
      // members. A type that is not a number becomes 0 through atoi.
      for (const char* t = tokens.next(); t != nullptr; t = tokens.next(), ++n) {
        if (n == 0)
          g.name = t;
        else if (n == 1)
          g.osType = std::atoi(t);
        else
          g.members.push_back(t);
      }
    }
    list.push_back(g);
  }
  return true;
}
