// ConduitBaseClientAPI: the server-wide remote calls of a client (liveness, version,
// shutdown, server description, path translation, node-event registration, translation
// tables), each a synchronous call on object 0 through the server's shared connection.
// Every operation returns false with the reason as last error instead of throwing.
// Path translation refuses (without sending) empty hosts and hosts or paths that hold a
// double quote, which the request form cannot carry.
#pragma once

#include <string>
#include <vector>

#include "ConduitClient.h"
#include "ConduitClientConnection.h"
#include "ConduitOS.h"
#include "ConduitStr.h"

struct ConduitHostTranslation {
  std::string srcHost, srcPath, dstHost, dstPath;
};
struct ConduitOsTypeTranslation {
  std::string srcType, srcPath, dstType, dstPath;
};
struct ConduitTranslationGroup {
  std::string name;
  int osType = 0;
  std::vector<std::string> members;
};

class ConduitBaseClientAPI : public ConduitBaseInterface {
 public:
  static constexpr unsigned LONG_TIMEOUT_MS = 100000000;
  static constexpr unsigned REGISTER_TIMEOUT_MS = 15000;
  static constexpr unsigned UNREGISTER_TIMEOUT_MS = 10000;

  explicit ConduitBaseClientAPI(ConduitClientConnection* connection) : connection_(connection) {}
  ~ConduitBaseClientAPI() override = default;

  bool shutdown() override;
  bool ping(unsigned timeoutMs);
  bool queryVersion(int& major, int& minor);
  bool getDaemonInfo(ConduitDaemonInfo*& info);
  bool translatePaths(const ConduitStrList& paths, ConduitStrList& translated, const char* srcHost,
                      const char* dstHost, ConduitOS::OsType srcOs, ConduitOS::OsType dstOs);
  bool registerEvents(int port, int connection, const ConduitNodeId& subject);
  bool unregisterEvents(int port, int connection, const ConduitNodeId& subject);
  bool getHostTranslations(std::vector<ConduitHostTranslation>& list);
  bool getOsTypeTranslations(std::vector<ConduitOsTypeTranslation>& list);
  bool getTranslationGroups(std::vector<ConduitTranslationGroup>& list);
  bool isConnected() { return connection_->isConnected(); }
  void addConnectCallback(ConduitClientConnection::ConnectCallback* c) { connection_->addConnectCallback(c); }
  void removeConnectCallback(ConduitClientConnection::ConnectCallback* c) { connection_->removeConnectCallback(c); }
  ConduitClientConnection* connection() const { return connection_; }

 private:
  bool call(const char* method, const std::string& value, std::string& reply, unsigned timeoutMs);
  ConduitClientConnection* connection_;
};
