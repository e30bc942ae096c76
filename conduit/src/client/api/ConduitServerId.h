// ConduitServerId: the identity of a Conduit server as a client names it: an address (or host
// name), and a port or a database name, and optionally the server's storage id.
//
// Id text: "<address>:<port>" or "<address>:<database>", or the bare address. setId parses
// such a text (the part after the first ':' is a port when it starts with a non-zero number,
// else a database name; "::1" thus gives an empty address and database ":1"). getId builds
// the text from the parts when none was given. Equality compares port, address, storage id
// and database, not the id text.
#pragma once

#include "ConduitStr.h"

class ConduitServerId {
 public:
  static const char separator;

  ConduitServerId();
  ConduitServerId(const char* database, const char* ipAddr, int port);
  ConduitServerId(int port, const char* ipAddr);
  explicit ConduitServerId(const char* id);
  ConduitServerId(const ConduitServerId&) = default;
  ConduitServerId& operator=(const ConduitServerId&) = default;
  virtual ~ConduitServerId() = default;

  void setId(const char* text);
  const char* getId() const;
  const char* getIPAddr() const { return ip_.c_str(); }
  const char* getDB() const { return database_.c_str(); }
  int getPort() const { return port_; }
  const char* getStorageId() const { return storageId_.c_str(); }
  void setIPAddr(const char* ip);
  void setDB(const char* database);
  void setPort(int port);
  void setStorageId(const char* id) { storageId_ = id; }
  bool isValid() const;
  bool operator==(const ConduitServerId& other) const;
  bool operator!=(const ConduitServerId& other) const { return !(*this == other); }

 private:
  mutable ConduitStr id_;
  ConduitStr ip_;
  ConduitStr database_;
  ConduitStr storageId_;
  int port_ = 0;
};
