// Path translation: how a file path seen from one machine reads on another.
//
// ConduitTranslationServer is one loaded database. The file is XML; only the root element's
// direct children count:
//   <group name="render" os="Linux"><host name="a"/>...</group>   a named set of hosts
//   <map src_host= src_path= dst_host= dst_path=/>                   host (or group) map
//   <map src_os= src_path= dst_os= dst_path=/>                       OS-type map
// Every map also adds its reverse rule. Source paths form a tree of components (split at '/'
// and '\'); loading merges components ignoring ASCII case, translating matches them exactly.
// The deepest node along the path that holds a matching rule wins; host rules are tried
// first, then group rules, then OS rules. All lists are move-to-front: a later identical map
// is found first, and a rule that matched moves ahead. The translated path's separators
// follow the destination OS ('\' for WindowsNT, '/' for the Unix types).
//
// ConduitPathTranslationService owns the current database, its lock and the refresh thread
// ("Path Translation Service"), which loads the file and reloads it when its modification time
// changes; a failed reload keeps the database in force. The lock is a semaphore taken by the
// constructor and released by the thread after its first load attempt, so callers never see a
// half-loaded database. Callers take it (withDatabase) around every use, because lookups
// reorder the lists. The refresh period comes from KV_CONDUITD_PATH_TRANSLATION_DB_REFRESH_TIMEOUT
// (seconds, default 180, at least 1).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ConduitBaseClientAPI.h"
#include "ipc/CoConditionSignal.h"
#include "ipc/CoLock.h"

namespace Conduit {
class CoThread;
}

// The records listed by the base methods are the client API's (ConduitHostTranslation,
// ConduitOsTypeTranslation, ConduitTranslationGroup).
class ConduitTranslationServer {
 public:
  // Loads the database; throws CoException ("Invalid path translation database") when the
  // file is missing or not well-formed XML.
  explicit ConduitTranslationServer(const char* path);
  ConduitTranslationServer(const ConduitTranslationServer&) = delete;
  ConduitTranslationServer& operator=(const ConduitTranslationServer&) = delete;
  virtual ~ConduitTranslationServer();

  bool translate(const char* srcHost, int srcOS, const char* srcPath, const char* dstHost, int dstOS,
                 std::string& out);
  const std::vector<ConduitHostTranslation>& hostTranslations() const { return hostTranslations_; }
  const std::vector<ConduitOsTypeTranslation>& osTypeTranslations() const { return osTranslations_; }
  const std::vector<ConduitTranslationGroup>& groups() const { return groupRecords_; }

  struct Group;
  struct Node;

 private:
  Group* findGroup(const std::string& name);
  Node* nodeOf(const std::string& path);
  void addHostRule(const std::string& srcHost, const std::string& srcPath, const std::string& dstHost,
                   const std::string& dstPath);
  void addOsRule(int srcOS, const std::string& srcPath, int dstOS, const std::string& dstPath);
  const ConduitTranslationGroup* recordOf(const char* host) const;

  std::list<std::unique_ptr<Group>> groupList_;
  std::unique_ptr<Node> root_;
  std::vector<ConduitTranslationGroup> groupRecords_;
  std::vector<ConduitHostTranslation> hostTranslations_;
  std::vector<ConduitOsTypeTranslation> osTranslations_;
};

class ConduitPathTranslationService {
 public:
  explicit ConduitPathTranslationService(const std::string& path);
  ConduitPathTranslationService(const ConduitPathTranslationService&) = delete;
  ConduitPathTranslationService& operator=(const ConduitPathTranslationService&) = delete;
  virtual ~ConduitPathTranslationService();

  // Runs use with the current database (null when none is loaded), holding the lock.
  void withDatabase(const std::function<void(ConduitTranslationServer*)>& use);
  // Seconds between two checks of the file.
  int periodSeconds() const { return periodSeconds_; }

 private:
  static void threadMain(void* self);
  void refreshLoop();
  bool readStamp(long long& stamp) const;

  std::string path_;
  Conduit::CoLock lock_;
  std::unique_ptr<ConduitTranslationServer> database_;
  std::atomic<bool> stop_;
  Conduit::CoConditionSignal wake_;
  Conduit::CoThread* thread_;
  int periodSeconds_;
};
