// ConduitServerHandle: a client program's handle on one Conduit server. It connects on demand
// through the server's shared connection, and offers the server-wide operations: description,
// liveness, versions, path translation and its tables, frame transfer, node-event handlers
// and the root of the node tree. Nothing throws: a failure returns false (or null) and leaves
// its reason in lastError().
//
// The request form of several operations follows the server's library version (its
// daemon information's version quadruple, compared as a whole): Ex node methods from
// 2012.0.0.5134, Ex frame lists from 2013.1.0.6115, Ex frame paths from 2012.1.1.5758, and so
// on (ConduitServerImp::atLeast). A copy of a handle is a new handle on the same server id.
// A handle is used by one thread at a time; stop() may be called from another thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ConduitBaseClientAPI.h"
#include "ConduitClientConnection.h"
#include "ConduitDaemonInfo.h"
#include "ConduitDictionary.h"
#include "ConduitEventMonitor.h"
#include "ConduitFrameClient.h"
#include "ConduitNodeClientAPI.h"
#include "ConduitOS.h"
#include "ConduitServerId.h"

class ConduitNodeHandle;

class ConduitServerImp : public ConduitDaemonInfoMgr {
 public:
  explicit ConduitServerImp(const ConduitServerId& id) : id_(id) {}
  ~ConduitServerImp() override;

  bool connect();
  void invalidate() override {}
  ConduitDaemonInfo* getDaemonInfo() override;
  const char* lastError() override { return lastError_.c_str(); }
  void setLastError(const std::string& text) { lastError_ = text; }
  // Whether the server's library version is at least a.b.c.d; false when it cannot be read.
  bool atLeast(int a, int b, int c, int d);
  ConduitNodeClientAPI* node() { return node_.get(); }
  ConduitBaseClientAPI* base() { return base_.get(); }
  ConduitEventMonitor::Connection* events() { return events_.get(); }
  ConduitClientConnection::Shared& shared() { return shared_; }
  ConduitFrameClientAPI* frames();  // created on first use; throws CoException
  ConduitFrameConnection* frameConnection() { return frameConnection_.get(); }
  const ConduitServerId& id() const { return id_; }

  std::vector<ConduitHostTranslation> hostTranslations;
  std::vector<ConduitOsTypeTranslation> osTranslations;
  std::vector<ConduitTranslationGroup> groups;
  bool hostTranslationsStale = true, osTranslationsStale = true, groupsStale = true;

 private:
  ConduitClientConnection::Shared shared_;
  std::unique_ptr<ConduitBaseClientAPI> base_;
  std::unique_ptr<ConduitNodeClientAPI> node_;
  std::unique_ptr<ConduitEventMonitor::Connection> events_;
  std::string lastError_;
  ConduitServerId id_;
  std::unique_ptr<ConduitFrameConnection> frameConnection_;
  std::unique_ptr<ConduitFrameClientAPI> frameClient_;
};

class ConduitServerHandle {
 public:
  using HostTranslation = ConduitHostTranslation;
  using OsTypeTranslation = ConduitOsTypeTranslation;
  using TranslationGroup = ConduitTranslationGroup;

  explicit ConduitServerHandle(const ConduitServerId& id);
  explicit ConduitServerHandle(const char* idText = "localhost");
  ConduitServerHandle(const ConduitServerHandle& other);
  ConduitServerHandle& operator=(const ConduitServerHandle&) = delete;
  virtual ~ConduitServerHandle();

  bool isConnected() const;
  const ConduitServerId& getId() const;
  const char* getIdStr() const;
  bool getInfo(ConduitServerInfo& info) const;
  bool getProtocolVersion(int& major, int& minor) const;
  bool getStorageId(ConduitStr& id) const;
  bool getDisplayName(ConduitStr& name) const;
  const char* getHostName() const;
  const char* getHostUUID() const;
  bool getVendor(ConduitStr& vendor) const;
  bool getProduct(ConduitStr& product) const;
  bool getVersion(int& major, int& minor) const;
  bool ping(unsigned timeoutMs) const;
  bool getRootNode(ConduitNodeHandle& root) const;
  bool translatePaths(const ConduitStrList& paths, ConduitStrList& translated, const char* srcHost,
                      const char* dstHost, ConduitOS::OsType srcOs, ConduitOS::OsType dstOs) const;
  bool translatePath(const ConduitStr& path, ConduitStr& translated, const char* srcHost, const char* dstHost,
                     ConduitOS::OsType srcOs, ConduitOS::OsType dstOs) const;
  bool getNumHostTranslations(int& n) const;
  bool getHostTranslation(int i, HostTranslation& t) const;
  bool getNumOsTypeTranslations(int& n) const;
  bool getOsTypeTranslation(int i, OsTypeTranslation& t) const;
  bool getNumTranslationGroups(int& n) const;
  bool getTranslationGroup(int i, TranslationGroup& g) const;
  bool readFrame(const char* frameId, void* buffer, int size, const char* readAhead1, const char* readAhead2) const;
  bool readFrame(const char* frameId, const void* params, unsigned paramsSize, void* buffer, int size,
                 const char* readAhead1, const char* readAhead2) const;
  bool writeFrame(const char* frameId, const void* data, int size) const;
  bool readStream(const char* streamId, void* buffer, int size, int a, int b, int& count) const;
  bool pushStream(const char* remote, const char* local) const;
  bool pullStream(const char* remote, const char* local) const;
  bool invalidateCache() const;
  bool registerEventHandler(const ConduitNodeId& node, ConduitNodeEvent::Handler* handler) const;
  bool unregisterEventHandler(const ConduitNodeId& node, ConduitNodeEvent::Handler* handler) const;
  void disconnect() const;
  void stop(const char* reason) const;
  const char* lastError() const;
  ConduitServerImp& imp() const { return *imp_; }

 private:
  template <class F>
  bool frameOp(F&& op) const;
  std::unique_ptr<ConduitServerImp> imp_;
};
