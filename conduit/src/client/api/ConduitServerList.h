// ConduitServerList: the client's view of the discovery results: the servers found (all, or
// those of one database), sorted by display name and database, and the resolution of a
// server id or storage id into a server's description. Failures return false with lastError().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ConduitDaemonInfo.h"

class ConduitServerList {
 public:
  ConduitServerList(const char* database = nullptr, const char* host = nullptr, int port = 0);
  ConduitServerList(const ConduitServerList& other);
  ConduitServerList& operator=(const ConduitServerList& other);
  ~ConduitServerList();

  bool getNumNodes(int& n);
  bool getNode(int i, ConduitServerInfo& info);
  bool resolve(const ConduitServerId& id, ConduitServerInfo& info);
  bool resolveStorageId(const char* storageId, ConduitServerId& id);
  bool refresh();
  const char* getGatewayIpAddr() const { return host_.c_str(); }
  int getGatewayPort() const { return port_; }
  const char* lastError() const { return lastError_.c_str(); }

 private:
  std::string lastError_;
  std::string database_;
  std::string host_;
  int port_;
  std::vector<ConduitDaemonInfo> found_;
};
