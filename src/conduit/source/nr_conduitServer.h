// QSConduitServerImp: the queue manager's own Conduit server, one per process, living in the
// manager process. It derives from ConduitServerAPI (the node tree of the queue: "/", "/jobs",
// "/servers", "/servergroups", "/archive") and runs the Conduit daemon on a thread of its own
// ("conduitgw"), reaching the manager only through one client session to 127.0.0.1 on the
// manager port.
//
// Lifecycle. The constructor starts the thread, which opens the session (ten attempts 250 ms
// apart), then runs the daemon until it stops, then closes the session. The serving hook, when
// given, is called once on the gateway's thread: when the daemon's ports listen (its node and
// frame ports are open and its loop is about to serve), or when the thread ends without
// serving (no session, a daemon that failed to start); never after a stop. A host that tells
// others it is ready waits for it, so no client that follows the report finds the ports
// closed. The destructor sets
// a stop flag; the thread checks it between connection attempts and, under the same lock as
// the destructor, before it enters the daemon, so a daemon never starts after a stop. When
// the thread serves, the destructor asks the daemon to stop (waking its loop once) and
// repeats the request without waking every half second until the thread ends (a wait longer
// than kStopWarnMs is logged). When the thread is still
// connecting (a connection attempt blocks while a foreign listener holds the manager's port
// and never answers), the destructor waits at most kAbandonMs and then leaves the thread to
// end by itself: the connecting thread touches only state it shares with nobody but the
// destructor, never the gateway object. So a stop never hangs the manager.
//
// Attachments. The frame port has no login, so its rights come from the node port: a push
// into a job's attachment is taken only from a peer address whose node-port session may
// write that job (it created it, or asked for or changed the job as its owner or as an
// administrator) within the last PushGrants::kGrantMs, and only while none of the job's
// tasks went to a render server. Pulls are open like every read. Temporary files that a cut
// push left beside an attachment are removed when the gateway starts (a job's deletion
// removes its whole folder).
//
// Threads. Node operations run one at a time on the daemon's thread; the transfer paths on
// the frame server's request threads (several at once). Both share the manager session (which serialises its commands); it is
// set before the daemon runs and cleared after it returns. The rights are set by initialize
// before the daemon serves a request.
//
// Job list. The "/jobs" listings (its children and its document) served in one pass of the
// node port's loop share one job list of the manager (PassJobList); a change the gateway
// makes drops it. So many clients listing at once cost one manager exchange per pass, and
// no listing shows a list older than its own pass or than a change the gateway made before.
//
// Job documents. A job's "info" is kept (JobInfoCache) until the manager announces a change
// of the job, the gateway changes the queue itself, or the document is
// JobInfoCache::kMaxAgeMs old: a client listing the queue again reads unchanged jobs without
// a manager exchange. The manager hands its notices to the gateway in its own process as it
// makes them (ManagerFacts::listenToNotices), before it answers the change, so the next read
// after a change shows it; the session's notices count too (a manager core without that
// listener).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ConduitServerAPI.h"
#include "datamodel/api/managerapi.h"
#include "foundation/core/sync.h"
#include "foundation/core/timetext.h"
#include "src/conduit/source/jobinfocache.h"
#include "src/conduit/source/managersession.h"
#include "src/conduit/source/passjoblist.h"

class NetworkManager;
class nrCJob;

namespace nrConduit {

// What the gateway knows of the manager it serves.
struct ManagerFacts {
  int port = 0;                 // the manager's TCP port
  std::wstring netDir;          // the network folder (conduit.cfg lives there)
  std::wstring rootDir;         // the installation root (cfg/conduit.cfg.sample)
  std::wstring language;        // "ENG", ...
  tag_GMAC mac{};               // the manager's identity
  // What the manager holds of a job for its attachment: the archive's path (the manager's
  // own job-folder rule) and whether its tasks went to a render server already. False when
  // the manager holds no such job, neither listed nor still being queued.
  struct JobFiles {
    std::wstring archive;
    bool sent = false;
  };
  std::function<bool(uint32_t handle, JobFiles& files)> jobFiles;
  // Gives the manager a listener that hears each of its notifications in this process, as it
  // is made; the manager holds it weakly, so the gateway ends it by letting it go.
  using NoticeListener = std::function<void(uint32_t type, const wchar_t* text)>;
  std::function<void(std::weak_ptr<const NoticeListener> listener)> listenToNotices;
  // The manager's job folder, where transfers cut short may have left their temporary files.
  std::wstring jobDir;
  // A folder only the manager's user can enter, for the gateway's temporary files.
  std::wstring privateTempDir;
};

// The Conduit log levels mapped to the manager log (user and notice: info; warn: warning;
// debug: debug; anything else: error), and the bridge given to the daemon.
uint32_t managerLogLevel(int conduitLevel);
void logCallback(ConduitServerAPI::Level level, const char* text, const char* file, int line);

}  // namespace nrConduit

namespace nrConduit {
struct GatewayThread;
}

class QSConduitServerImp : public ConduitServerAPI {
 public:
  using LogCallback = void (*)(ConduitServerAPI::Level, const char*, const char*, int);
  // Runs the daemon body on the calling thread until it stops.
  using DaemonRunner = std::function<int(LogCallback)>;
  // Called once when the gateway serves or has given up (see Lifecycle).
  using ServingHook = std::function<void()>;

  static constexpr int kStopWarnMs = 5000;
  static constexpr int kAbandonMs = 2000;

  QSConduitServerImp(nrConduit::ManagerFacts facts, const std::string& configPath, DaemonRunner daemon,
                     ServingHook serving = {});
  ~QSConduitServerImp() override;

  // ConduitServerAPI.
  void initialize(int argc, char** argv) override;
  // The daemon's ports listen: calls the serving hook.
  void initialized() override;
  void getServerInfo(ConduitServerInfo& info) override;
  bool displayNamesInUTF8() override { return true; }
  void getRootNode(ConduitStr& rootId) override;
  void getParentNode(const char* id, ConduitStr& parentId) override;
  void createNode(const char* parentId, const char* displayName, int type, ConduitStr& newId) override;
  void createClipNode(const char* parentId, const char* displayName, int type, const ConduitClipFormat& format,
                      ConduitStr& newId) override;
  void renameNode(const char* id, const char* name, ConduitStr& newId) override;
  void destroyNode(const char* id) override;
  void getChildren(const char* id, ConduitStrList& childIds, ConduitStrList& displayNames) override;
  void listChildren(const char* id, ConduitChildList& children) override;
  void getNodeType(const char* id, int& type) override;
  void getNodeTypeStr(const char* id, ConduitStr& type) override;
  void strToNodeType(const char* typeText, int& type) override;
  bool isClipNode(const char*) override { return false; }
  void getDisplayName(const char* id, ConduitStr& name) override;
  void getFramePaths(const char*, ConduitStrList&) override {}
  void setFramePaths(const char*, const ConduitStrList&, const ConduitClipFormat&) override {}
  void getClipFormat(const char*, ConduitClipFormat&) override {}
  void getMetaData(const char* id, const char* stream, const char* filter, ConduitStr& data) override;
  void setMetaData(const char* id, const char* stream, const char* data) override;
  void getAvailableMetaDataStreams(const char* id, ConduitStrList& streams) override;
  ConduitStr streamIdToFilePath(const char* streamId) override;
  ConduitStr transferFilePath(const char* streamId, const ConduitFileTransfer& transfer) override;

  const nrConduit::Rights& rights() const { return rights_; }
  nrConduit::PushGrants& pushGrants() { return pushGrants_; }
  // Whether the thread holds a manager session (it is serving or about to).
  bool connected() const;
  // Whether the gateway's thread has ended (without a session, or after the daemon).
  bool threadEnded() const;
  // How many job lists the listings asked the manager for.
  uint64_t jobListFetches() const { return jobList_.fetches(); }
  // The jobs' "info" documents kept until their jobs change (see Job documents).
  nrConduit::JobInfoCache& jobInfos();

 private:
  nrManagerApi2010& session();
  // The job list for a listing of "/jobs" (see Job list).
  std::shared_ptr<const nrCJobWList> jobList();
  // A job's "info" document, kept or written anew (see Job documents).
  std::string jobInfo(const char* id);
  nrConduit::Caller caller() const;
  // Logs a changing operation with the caller's address and claimed user.
  void logChange(const char* what, const char* id) const;
  void submitJob(const char* name, ConduitStr& newId);
  std::string jobAttachmentPath(const char* id, bool* sent = nullptr);
  // Lets the caller's address push the job's attachment (see Attachments).
  void grantPush(uint32_t handle);
  void setJobStateByName(const char* id, const std::string& requested);

  nrConduit::ManagerFacts facts_;
  DaemonRunner daemon_;
  nrConduit::Rights rights_;
  nrConduit::PushGrants pushGrants_;
  nrConduit::PassJobList jobList_;
  std::shared_ptr<nrConduit::GatewayThread> thread_;
  // The manager's notices to the kept job documents (see Job documents).
  std::shared_ptr<const nrConduit::ManagerFacts::NoticeListener> noticeListener_;
  std::thread runner_;
};

// The one gateway of the process (null when none exists).
extern QSConduitServerImp* theQsConduitServer;

namespace nrConduit {
// Prepares NetDir/conduit.cfg and NetDir/conduit.res from their samples under the root's
// "cfg" folder when they do not exist yet (an existing file is never replaced); failures are
// logged and do not stop the start. Answers the configuration path.
std::wstring prepareConfigFiles(const std::wstring& netDir, const std::wstring& rootDir);
// The 100-byte stored ZIP archive with one empty entry "A" that a new job carries until
// its client pushes the real archive.
std::string dummyJobArchive();
// Removes the temporary files that cut pushes left beside attachments ("<name>.zip.partXXXXXX"
// or ".prz.part...") in every job folder under jobDir. Answers how many were removed; each is
// logged. (Deleting a job removes every file of its folder, these included.)
int sweepTransferLeftovers(const std::wstring& jobDir);
}  // namespace nrConduit

namespace nrConduit {
// What the gateway needs of a manager core (its port, folders, language and identity, and
// its own job-folder rule for attachments). The manager must outlive the gateway.
ManagerFacts factsOf(NetworkManager* manager);
// Makes the process's one gateway for the manager (asserting there is none yet): prepares
// the configuration files, then starts the gateway with that daemon body and serving hook.
QSConduitServerImp* startGateway(NetworkManager* manager, QSConduitServerImp::DaemonRunner daemon,
                                 QSConduitServerImp::ServingHook serving = {});
// Deletes the process's gateway, if any.
void stopGateway();
// True once a stop left the gateway's thread behind (its connection to the manager did not
// answer): that thread may still run, so the process must end without destroying its
// static objects under it (std::_Exit after its own clean-up).
bool gatewayThreadLeftBehind();
}  // namespace nrConduit
