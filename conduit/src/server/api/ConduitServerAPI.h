// ConduitServerAPI: the class a Conduit server implementation derives from.
//
// The implementation supplies the node tree by overriding the node operations below; the
// library reaches it only through the process-wide NodeServerAdapter, which is the one
// ConduitNodeServerAPI of the process and forwards every node operation to the single
// ConduitServerAPI instance (kind 1 to createClipNode, other kinds to createNode; the depth of
// getMetaData is not passed on; strToNodeType always answers true; getStreamId keeps the
// node server's default). An operation fails by throwing; its text becomes the error reply.
//
// Class-wide services for implementations: logging through the library's messages, the
// running configuration (getConfigValue / setConfigValue; persistent values are also written
// to the configuration file, keeping its comments and order; the configuration is locked, so
// any thread may use it), the identity of the connection being served ("unknown" without a
// running base server), client notification and shutdown.
//
// Exactly one instance per process (asserted). Requests and every node hook run on the
// thread that serves the node port; streamIdToFilePath and networkEvent may run on others.
#pragma once

#include <cstdint>

#include "ConduitChildList.h"
#include "ConduitClient.h"
#include "ConduitDaemonInfo.h"
#include "ConduitDictionary.h"
#include "ConduitFrameServerAPI.h"
#include "ConduitStr.h"
#include "fileUtil/CoLocale.h"

class ConduitClipFormat;

class ConduitServerAPI {
 public:
  enum Level { USER = 0, ERROR = 1, WARNING = 2, NOTICE = 3, DEBUG = 4 };

  // A translatable message of an implementation: registered in the locale registry; text()
  // is always the default given here.
  class LocalizedString {
   public:
    LocalizedString(const char* key, const char* text) : entry_(new Conduit::CoLocale::Entry(key, text)) {}
    LocalizedString(const LocalizedString&) = delete;
    LocalizedString& operator=(const LocalizedString&) = delete;
    virtual ~LocalizedString() { delete entry_; }
    const char* text() const { return entry_->text().c_str(); }

   private:
    Conduit::CoLocale::Entry* entry_;
  };

  virtual ~ConduitServerAPI();

  static ConduitServerAPI* instance();
  static const char* configPath();

  // Runs the daemon body on the calling thread until it is stopped; the exit code. mainLoop
  // takes the command line and writes its own log files; serverLoop hands every log line
  // that passes the filter to the callback (on the logging thread) and no longer calls it
  // once it has returned.
  int mainLoop(int argc, char** argv);
  int serverLoop(void (*logCallback)(Level level, const char* text, const char* file, int line));

  // The daemon's configuration file: its values join the running configuration (values set
  // before are kept), the persistent configuration is read afresh, and persistent writes go
  // to this file from now on.
  static void loadConfiguration(const char* path);

  // Lifecycle hooks.
  virtual void initialize(int argc, char** argv);
  virtual void initialize(int& argc, char**& argv, bool child);
  virtual void uninitialize() {}
  virtual void initialized() {}
  virtual void networkEvent() {}
  virtual const char* getOptString() { return ""; }
  virtual void getOpt(int, const char*) {}
  virtual void getServerInfo(ConduitServerInfo& info) = 0;
  virtual bool forkOnConnection() { return false; }
  virtual bool login(const ConduitClientInfo&) { return true; }
  virtual bool displayNamesInUTF8() { return false; }

  // Node operations.
  virtual void getRootNode(ConduitStr& rootId) = 0;
  virtual void getParentNode(const char* id, ConduitStr& parentId) = 0;
  virtual void createNode(const char* parentId, const char* displayName, int type, ConduitStr& newId) = 0;
  virtual void createClipNode(const char* parentId, const char* displayName, int type, const ConduitClipFormat& format,
                              ConduitStr& newId) = 0;
  virtual void renameNode(const char*, const char*, ConduitStr&) {}
  virtual void destroyNode(const char* id) = 0;
  virtual void getChildren(const char* id, ConduitStrList& childIds, ConduitStrList& displayNames) = 0;
  // The children again, appended to one packed list (getChildren's by default): a node with
  // very many children, a farm's job list, lists them without a string apiece.
  virtual void listChildren(const char* id, ConduitChildList& children);
  virtual void getNodeType(const char* id, int& type) = 0;
  virtual void getNodeTypeStr(const char* id, ConduitStr& type) = 0;
  virtual void strToNodeType(const char* typeText, int& type) = 0;
  virtual bool isClipNode(const char* id) = 0;
  virtual void getDisplayName(const char* id, ConduitStr& name) = 0;
  virtual void getFramePaths(const char*, ConduitStrList&) {}
  virtual void getFrames(const char* id, ConduitStrList& frameIds);
  virtual void setFramePaths(const char* id, const ConduitStrList& paths, const ConduitClipFormat& format) = 0;
  virtual void getClipFormat(const char* id, ConduitClipFormat& format) = 0;
  virtual void allocateFrames(const char* id, int count, const ConduitClipFormat& format, ConduitStrList& frameIds);
  virtual bool getNbReadAheads(const char*, int& count) {
    count = 2;
    return true;
  }
  virtual void getMetaData(const char* id, const char* stream, const char* filter, ConduitStr& data) = 0;
  virtual void setMetaData(const char* id, const char* stream, const char* data) = 0;
  virtual void getAvailableMetaDataStreams(const char* id, ConduitStrList& streams) = 0;
  virtual ConduitStr streamIdToFilePath(const char* streamId);
  // The file of a frame-port transfer; by default streamIdToFilePath. Throws the refusal
  // text when the peer may not make that transfer (see ConduitFrameServerAPI).
  virtual ConduitStr transferFilePath(const char* streamId, const ConduitFileTransfer& transfer);

  // Logging with the caller's source file and line.
  static void logUser(const char* text, const char* file, int line);
  static void logError(const char* text, const char* file, int line);
  static void logWarn(const char* text, const char* file, int line);
  static void logNotice(const char* text, const char* file, int line);
  static void logDebug(const char* text, const char* file, int line);
  static Level getLogFilterLevel();

  // The running configuration (loaded from configPath() by the constructor).
  static bool getConfigValue(const char* section, const char* key, int& value, int defaultValue);
  static bool getConfigValue(const char* section, const char* key, bool& value, bool defaultValue);
  static bool getConfigValue(const char* section, const char* key, ConduitStr& value, const char* defaultValue);
  static bool setConfigValue(const char* section, const char* key, const char* value, bool persistent,
                             const char* comment);

  // The login record of the connection being served; "unknown" when no server runs.
  const char* getConnectionUserName() const;
  const char* getConnectionGroupName() const;
  const char* getConnectionIpAddr() const;
  const char* getConnectionHostName() const;
  const char* getConnectionHostUUID() const;

  // The pass of the node port's loop whose requests are being served (0 when no server
  // runs); a later pass has a greater number. The requests served in one pass are those
  // that had come in on each ready connection when the pass read it, so an answer fetched
  // during the pass is at most the length of that pass older than any of them.
  static uint64_t requestPass();

  void notifyClients(const ConduitNodeEvent& event);
  // Asks the running server to stop; false when none runs. A request made while the daemon
  // is starting (or before it starts) ends it as soon as its loop would begin.
  bool shutdown(bool wake = true);

  // The start and stop callbacks handed to the daemon body: start answers false (logged)
  // when initialize throws; every exception of stop is swallowed.
  static bool initServerPlugIn(int& argc, char**& argv, bool child);
  static void uninitServerPlugIn();

 protected:
  explicit ConduitServerAPI(const char* configPath = nullptr);

 private:
  mutable ConduitStr connectionText_;
};
