// ConduitNodeServerAPI: the node side of a Conduit server: the interface through which the
// daemon reaches the implementation's node tree, and the 30 remote-call methods that publish
// that tree on the node port (registerMethods).
//
// One object per process (the last constructed is instance()); the handlers reach it only
// through instance() and answer "Service unavailable" without one. Each handler decodes its
// request (escaped or verbatim id, attribute stream, or blank-separated list), logs a
// "Connection [n]. Calling ..." line at debug level, calls the operation, encodes the answer
// (text, string list "<count> " + "<length> <bytes>"..., comma list, clip text) and logs the
// "Finished" line. Failures throw CoException; the remote-call layer answers the error text:
// an operation that answers false gives its lastError(). Children are sorted by display name
// ignoring ASCII case; comma lists refuse items that hold a comma ("Illegal character in
// frame path"). When displayNamesInUTF8() is false, display names arriving in UTF-8 are
// converted to the locale encoding and names going out back to UTF-8 (Ex methods only).
//
// Handlers run on the node-port context's worker thread (rcServerContext::ON_WORKER), one
// request at a time, never beside each other; the loop's thread meanwhile serves the base
// methods and the other clients.
#pragma once

#include "ConduitChildList.h"
#include "ConduitDaemonInfo.h"
#include "ConduitDictionary.h"
#include "ConduitNodeClientAPI.h"
#include "ConduitStr.h"

namespace Conduit {
class rcServerContext;
}

class ConduitNodeServerAPI : public ConduitNodeInterface {
 public:
  ConduitNodeServerAPI();
  ConduitNodeServerAPI(const ConduitNodeServerAPI&) = delete;
  ConduitNodeServerAPI& operator=(const ConduitNodeServerAPI&) = delete;
  ~ConduitNodeServerAPI() override;

  static ConduitNodeServerAPI* instance();
  // Registers the 30 node methods on the context; this object must be instance().
  void registerMethods(Conduit::rcServerContext& context);

  bool renameNode(ConduitNodeId&, const char*) override { return false; }
  bool getNbReadAheads(const ConduitNodeId&, int& count) override {
    count = 2;
    return true;
  }
  bool getStreamId(const ConduitNodeId&, ConduitStr& streamId) override {
    streamId = "";
    return true;
  }

  // A node's children appended to one packed list, which the listing methods use (a farm's
  // job list has a hundred thousand children); by default getChildren's.
  virtual bool listChildren(const ConduitNodeId& node, ConduitChildList& children);

  virtual void initialized() {}
  virtual void networkEvent() {}
  virtual bool strToNodeType(const char*, int&) { return false; }
  virtual void getServerInfo(ConduitServerInfo&) {}
  virtual bool forkOnConnection() { return false; }
  virtual bool login(const ConduitClientInfo&) { return true; }
  virtual bool displayNamesInUTF8() { return false; }
};
