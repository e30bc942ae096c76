// ConduitServerId: a server's identity from and to its text form, its validity and comparison.
#include "ConduitServerId.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Converts a server's identity between its text and its parts. setId keeps the given text and
// splits it at the first separator; getId returns the kept text or, when there is none, builds one
// from the parts and stores it in id_. The setters for address, database and port clear id_ so
// that the next getId builds it anew.
const char ConduitServerId::separator = ':';

ConduitServerId::ConduitServerId() = default;

ConduitServerId::ConduitServerId(const char* database, const char* ipAddr, int port)
    : ip_(ipAddr), database_(database), port_(port) {
  // With neither port nor database the id is the bare address; left empty, getId would build
  // "host:0".
  if (port == 0 && database_.isEmpty()) id_ = ip_;
}

ConduitServerId::ConduitServerId(int port, const char* ipAddr) : ip_(ipAddr), port_(port) {
  if (port == 0) id_ = ip_;
}

ConduitServerId::ConduitServerId(const char* id) {
  if (id != nullptr && id[0] != '\0') setId(id);
}

void ConduitServerId::setId(const char* text) {
  std::string t = text != nullptr ? text : "";
  port_ = 0;
  database_.reset();
  id_ = t.c_str();
  size_t colon = t.find(separator);
  ip_ = t.substr(0, colon).c_str();
  if (colon == std::string::npos) return;
  std::string rest = t.substr(colon + 1);
  // atoi reads leading digits only: "1666" gives port 1666, "12ab" gives port 12, and "main" or
  // "0" gives 0 and becomes the database name.
  port_ = std::atoi(rest.c_str());
  if (port_ == 0) database_ = rest.c_str();
}

const char* ConduitServerId::getId() const {
  if (!id_.isEmpty()) return id_.c_str();
  char buffer[1024];
  if (!database_.isEmpty())
    std::snprintf(buffer, sizeof(buffer), "%s%c%s", ip_.c_str(), separator, database_.c_str());
  else
    std::snprintf(buffer, sizeof(buffer), "%s%c%d", ip_.c_str(), separator, port_);
  id_ = buffer;
  return id_.c_str();
}

void ConduitServerId::setIPAddr(const char* ip) {
  ip_ = ip;
  id_.reset();
}

void ConduitServerId::setDB(const char* database) {
  database_ = database;
  id_.reset();
}

void ConduitServerId::setPort(int port) {
  port_ = port;
  id_.reset();
}

bool ConduitServerId::isValid() const {
  return port_ != 0 || !id_.isEmpty() || !ip_.isEmpty() || !database_.isEmpty() || !storageId_.isEmpty();
}

bool ConduitServerId::operator==(const ConduitServerId& other) const {
  return port_ == other.port_ && ip_ == other.ip_ && storageId_ == other.storageId_ &&
         database_ == other.database_;
}
