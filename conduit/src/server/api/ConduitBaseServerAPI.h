// ConduitBaseServerAPI: the base methods of a Conduit daemon and the loop that serves them.
//
// Registers on the node-port context, in this order: Ping, QueryVersion, Shutdown,
// GetDaemonInfo, GetDaemonList, TranslatePaths, GetTranslationGroups, GetHostTranslations,
// GetOsTypeTranslations, RegisterEvents, UnregisterEvents. Every method but GetDaemonList
// answers "Service unavailable" when no base server exists. Requests are only served to
// logged-in connections (the context refuses the rest).
//
// Shutdown from a client is honoured only for a connection from this machine (a loopback
// peer) or one whose user is listed by setAdministrators (empty by default: the user name is
// the client's own claim, so no name is trusted unless configured); the refusal and every
// honoured stop are logged with the peer address and the claimed user. shutdown() (in-process)
// is always honoured.
//
// The daemon list comes from a source set with setDaemonListSource; without one it is the
// list of the process's discovery client when one exists (no network request is made for
// it), else the empty server list.
//
// One instance per process. run() serves requests on the calling thread until a stop is
// asked; shutdown() may be called from any thread (the flag is atomic, and with wake a
// connection to the own port makes a blocked pass return).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConduitDaemonInfo.h"
#include "ConduitPathTranslation.h"
#include "ConduitServerContext.h"
#include "ConduitStr.h"

class ConduitBaseServerAPI {
 public:
  // Throws CoException ("Cannot create Conduit base server") when the context has no
  // listening socket. Writes the port actually listened on into the daemon info.
  ConduitBaseServerAPI(ConduitDaemonInfo& info, ConduitServerContext& context);
  ConduitBaseServerAPI(const ConduitBaseServerAPI&) = delete;
  ConduitBaseServerAPI& operator=(const ConduitBaseServerAPI&) = delete;
  virtual ~ConduitBaseServerAPI();

  static ConduitBaseServerAPI* instance();
  // Creates the path translation service for a database file; an empty path creates none.
  static void startPathTranslationService(std::string path);

  void run();
  bool shutdown(bool wake);
  bool shutdownRequested() const { return shutdown_.load(); }

  // Throws "Service unavailable" without a translation service. Without a loaded database
  // the paths come back unchanged and the lists are empty.
  void translatePaths(const std::vector<std::string>& srcPaths, std::vector<std::string>& dstPaths,
                      const char* srcHost, const char* dstHost, int srcOS, int dstOS);
  void getHostTranslations(std::vector<ConduitHostTranslation>& list);
  void getOsTypeTranslations(std::vector<ConduitOsTypeTranslation>& list);
  void getTranslationGroups(std::vector<ConduitTranslationGroup>& list);

  bool addEventListener(int port, int connection, const ConduitNodeId& node);
  bool removeEventListener(int port, int connection, const ConduitNodeId& node);
  void notifyClients(const ConduitNodeEvent& event);

  // The login record of the connection being served (empty texts and 0 outside a request).
  unsigned getConnectionSerial() const;
  std::string getConnectionUserName() const;
  std::string getConnectionGroupName() const;
  std::string getConnectionProcessName() const;
  int getConnectionProcessId() const;
  std::string getConnectionIpAddr() const;
  std::string getConnectionHostName() const;
  std::string getConnectionHostUUID() const;

  // A copy of the daemon info, taken under its lock; updateDaemonInfo changes it under the lock.
  ConduitDaemonInfo daemonInfo() const;
  void updateDaemonInfo(const std::function<void(ConduitDaemonInfo&)>& change);

  ConduitServerContext& context() { return context_; }

  static void setAdministrators(const std::vector<std::string>& names);
  static void setDaemonListSource(std::function<void(std::vector<ConduitDaemonInfo>&)> source);

 private:
  ConduitServerContext& context_;
  std::atomic<bool> shutdown_;
  ConduitDaemonInfo& info_;
  mutable std::mutex infoMutex_;
};

// The localizable message of the base server.
const char* ConduitServiceUnavailableText();
