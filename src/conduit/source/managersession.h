// The gateway's side of the manager: opening and closing its one client session, the
// queue-control guard, fetching jobs, servers and groups, redeeming the in-process work
// lists, and the rights of a Conduit connection.
//
// Every failure is an nrConduit::Exception; a failed manager call carries the session's
// response text. The session serialises its own commands, so these helpers add no lock.
//
// Rights. The administrators come from the gateway configuration ("Security",
// "QuillstoneAdministrators", names separated by ",", not trimmed, compared byte for byte).
// User names are the Conduit client's own claim, so when the key is absent the default
// administrator "root" counts only for connections from this machine (a loopback peer); a
// name the configuration lists counts for every connection. The manager's document says which
// of the two holds (writeManagerInfo), so that a reader who acts for others (the web monitor)
// can apply the same rule to the user it acts for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/api/managerapi.h"
#include "datamodel/servers/servergroups.h"
#include "manager/protocol/worklists.h"

class nrCServer;

namespace nrConduit {

// The administrators list.
class UserList {
 public:
  // From the configured text ("a,b" or "a, b"): each name without the blanks around it; a
  // piece without a name (an empty text, a leading, doubled or trailing comma) gives none.
  static UserList fromText(const std::string& text);
  bool contains(const std::string& name) const;
  const std::vector<std::string>& names() const { return names_; }
  void push_back(const std::string& name) { names_.push_back(name); }

 private:
  std::vector<std::string> names_;
};

// The connection a request comes from, as the Conduit server knows it.
struct Caller {
  std::string user;
  std::string host;
  std::string uuid;
  std::string ip;
  bool local() const;  // a loopback peer
};

class Rights {
 public:
  Rights() = default;
  // configured false: the list is the built-in default and counts only for local callers.
  Rights(UserList administrators, bool configured)
      : administrators_(std::move(administrators)), configured_(configured) {}
  bool isAdministrator(const Caller& caller) const;
  bool isOwnerOrAdministrator(const Caller& caller, const std::string& owner) const;
  const UserList& administrators() const { return administrators_; }
  bool configured() const { return configured_; }

 private:
  UserList administrators_;
  bool configured_ = false;
};

// Which peer addresses may push a job's attachment on the frame port: an address earns the
// right for a job when its node-port session may write that job, for kGrantMs after the last
// such request. The addresses of this machine (loopback and its interfaces) count as one: a
// client here may reach the node port on 127.0.0.1 and the frame port on an interface
// address. Thread-safe (the frame port asks from its request threads).
class PushGrants {
 public:
  using Clock = std::function<uint64_t()>;  // monotonic milliseconds
  using LocalTest = std::function<bool(const std::string& ip)>;
  static constexpr uint64_t kGrantMs = 10 * 60 * 1000;
  // How often at most ended grants are dropped (allows refuses them at once).
  static constexpr uint64_t kDropEveryMs = 60 * 1000;

  PushGrants();
  void setClock(Clock clock);
  // Which addresses are this machine's (tests let a second loopback address stand for
  // another machine).
  void setLocalTest(LocalTest isLocal);
  void grant(const std::string& ip, uint32_t handle);
  bool allows(const std::string& ip, uint32_t handle);
  void forget(uint32_t handle);
  // The grants kept: those not yet found expired.
  size_t count();

 private:
  using Key = std::pair<std::string, uint32_t>;
  std::string peerKey(const std::string& ip) const;
  std::mutex mutex_;
  Clock clock_;                  // guarded by mutex_
  LocalTest isLocal_;            // guarded by mutex_
  std::map<Key, uint64_t> until_;  // guarded by mutex_
  // When ended grants are next dropped: a reader of thousands of jobs is granted each of
  // them, and a walk over all grants at every grant made the reading quadratic. Guarded by
  // mutex_.
  uint64_t nextDrop_ = 0;
};

// The manager's address for the gateway's session: loopback, unless the manager listens on
// one address alone (QS_LISTEN_ADDRESS names it), which is then the one to reach it on.
std::wstring managerHost();
// Opens the session to managerHost():port with notifications: up to attempts tries, pauseMs
// apart, giving up early when stop() answers true. Logs the outcome in the manager log.
// Null when no session could be made.
nrManagerApi2010* openManagerSession(int port, const std::function<bool()>& stop, int attempts = 10,
                                     int pauseMs = 250);
// Lets the session log in again when the manager has closed it (idle for the manager's
// time-out, giving way to a newcomer at its connection limit, or a manager restart): the
// next request finds the connection closed before sending its command, opens a new session
// like the first (managerHost():port, with notifications), logs that, and is then sent. A
// request whose command went out is never repeated; with the manager down the request
// fails with the session's error and the next one tries again. openManagerSession calls it.
void keepSessionOpen(nrManagerApi2010& session, int port);
// Disconnects quietly (no goodbye) and destroys the session; null is ignored.
void closeManagerSession(nrManagerApi2010*& session);

// Throws the session's response text.
[[noreturn]] void throwResponse(nrManagerApi& session);

// Holds queue control for its lifetime: takes it when the manager gives it at once (also
// from a holder that takes no notifications); otherwise asks the holder to give it up and
// throws "Control pending..." unless that request gave control. Whatever it took, it gives
// back on every path out.
class ControlGuard {
 public:
  explicit ControlGuard(nrManagerApi& session);
  ~ControlGuard();
  ControlGuard(const ControlGuard&) = delete;
  ControlGuard& operator=(const ControlGuard&) = delete;

 private:
  nrManagerApi& session_;
};

// How often and how far apart a job is asked for before it counts as missing. The manager
// answers a job that is still being queued, so one try answers at once ("No such job.").
struct JobFetchPolicy {
  int tries = 1;
  int pauseMs = 0;
};
JobFetchPolicy& jobFetchPolicy();

// Fills the job from the manager; the handle is the id read as a decimal number.
void loadJob(nrManagerApi& session, const char* id, nrXml& job);
// Fills the server named by the id: for reading the first present record of that name,
// else the last absent one; for deletion the first absent one, else the last present one.
// Throws "Server not found".
void loadServer(nrManagerApi& session, const char* id, nrCServer& server, bool forDeletion);

// The manager's groups, fetched at construction.
class ServerGroups : public nrCServerGroupCollection {
 public:
  explicit ServerGroups(nrManagerApi& session);
  // The name in a group's node id (ConduitGatewayPath::serverGroupName), which must be a group of
  // the collection; throws "Unknown server group".
  std::wstring groupNameFromId(const char* id) const;
};

// The manager's job and server work lists, redeemed from their token in this process.
// A token that this process does not hold throws the session's response text.
JobWorkList takeJobWList(nrManagerApi2010& session);
ServerWorkList takeServerWList(nrManagerApi2010& session);

// The manager's document (administrators and queue settings) for the connection reader, and
// its write: the elements of a top-level "config", each optional; an unknown completion or log
// level changes nothing. A configured list is "<administrators>a,b</administrators>". The
// built-in default is marked scope="local" (its names count only for connections from this
// machine) and its names are given only to a reader from this machine: for any other reader
// no name counts, so the element is empty.
std::string writeManagerInfo(nrManagerApi2010& session, const Rights& rights, const Caller& reader);
void readManagerConfig(nrManagerApi2010& session, const char* text);
// A group's document: its name and the names of its servers that the manager lists.
std::string writeServerGroup(nrManagerApi2010& session, const char* id);

}  // namespace nrConduit
