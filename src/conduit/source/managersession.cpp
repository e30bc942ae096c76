// The gateway's manager session: opening it, the queue-control guard, jobs, servers, groups,
// work lists and the rights of a Conduit connection.
#include "src/conduit/source/managersession.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ConduitGatewayPaths.h"
#include "ConduitOS.h"
#include "clientapi/apifactory.h"
#include "clientapi/managerapiimp.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "foundation/core/globallog.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/nodetree.h"
#include "transport/peerscope.h"
#include "transport/socket.h"

namespace nrConduit {

namespace {
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

// ---- rights ----

UserList UserList::fromText(const std::string& text) {
  UserList list;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    // "alice, bob" names bob: the blanks around a name are not part of it. A piece that
    // holds no name names nobody (an empty claim must never count).
    size_t first = from, last = comma;
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r')) --last;
    if (last > first) list.names_.push_back(text.substr(first, last - first));
    from = comma + 1;
  }
  return list;
}

bool UserList::contains(const std::string& name) const {
  for (const auto& n : names_) {
    if (n == name) return true;
  }
  return false;
}

bool Caller::local() const { return ConduitOS::isLoopbackPeer(ip.c_str()); }

bool Rights::isAdministrator(const Caller& caller) const {
  if (!administrators_.contains(caller.user)) return false;
  return configured_ || caller.local();
}

bool Rights::isOwnerOrAdministrator(const Caller& caller, const std::string& owner) const {
  return caller.user == owner || isAdministrator(caller);
}

// ---- push rights ----

PushGrants::PushGrants()
    : clock_([] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
      }),
      isLocal_([](const std::string& ip) { return ConduitOS::isLocalIP(ip.c_str()); }) {}

void PushGrants::setClock(Clock clock) {
  std::lock_guard<std::mutex> guard(mutex_);
  clock_ = std::move(clock);
}

void PushGrants::setLocalTest(LocalTest isLocal) {
  std::lock_guard<std::mutex> guard(mutex_);
  isLocal_ = std::move(isLocal);
}

// The address as a key, the same for every address of this machine. Mutex held.
std::string PushGrants::peerKey(const std::string& ip) const {
  const std::string plain = ip.rfind("::ffff:", 0) == 0 ? ip.substr(7) : ip;
  return isLocal_ && isLocal_(plain) ? std::string("this machine") : plain;
}

void PushGrants::grant(const std::string& ip, uint32_t handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t now = clock_();
  if (now >= nextDrop_) {
    for (auto it = until_.begin(); it != until_.end();) it = it->second <= now ? until_.erase(it) : std::next(it);
    nextDrop_ = now + kDropEveryMs;
  }
  until_[{peerKey(ip), handle}] = now + kGrantMs;
}

size_t PushGrants::count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return until_.size();
}

bool PushGrants::allows(const std::string& ip, uint32_t handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = until_.find({peerKey(ip), handle});
  return it != until_.end() && clock_() < it->second;
}

void PushGrants::forget(uint32_t handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = until_.begin(); it != until_.end();) it = it->first.second == handle ? until_.erase(it) : std::next(it);
}

// ---- the session ----

std::wstring managerHost() {
  GInetAddress listen;
  if (!gListenAddress(listen)) return L"127.0.0.1";
  const storage_addr& bytes = listen.Storage();
  const bool unspecified = std::all_of(bytes.b, bytes.b + sizeof bytes.b, [](uint8_t b) { return b == 0; });
  if (!unspecified) return listen.Address();
  return listen.Family() == GAF_INET6 ? L"::1" : L"127.0.0.1";
}

void keepSessionOpen(nrManagerApi2010& session, int port) {
  auto* api = dynamic_cast<nrManagerApiImp*>(&session);
  if (api == nullptr) return;
  // Runs under the session's lock, one reopen at a time: the flag needs no lock of its own.
  // A manager that stays down is logged once, not at every request.
  api->SetReopenWhenClosed([port, host = toUtf8(managerHost()), failing = false](bool reopened) mutable {
    if (reopened) {
      logToManager(LOG_INFO, format("The manager had closed the Conduit gateway's session; a new session to "
                                    "%s:%d is open (with notifications).",
                                    host.c_str(), port));
    } else if (!failing) {
      logToManager(LOG_ERROR, format("The manager closed the Conduit gateway's session and a new one to %s:%d "
                                     "could not be opened; each request tries again.",
                                     host.c_str(), port));
    }
    failing = !reopened;
  });
}

nrManagerApi2010* openManagerSession(int port, const std::function<bool()>& stop, int attempts, int pauseMs) {
  nrManagerApi2010* session = nrCreateManagerApi2010();
  if (session == nullptr) {
    logToManager(LOG_ERROR, msg::InitAPIFailed());
    return nullptr;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (stop && stop()) break;
    // The gateway starts as the manager does and may try before the manager listens: a try
    // that another follows is no error, only the last one's failure is.
    ConnectFailureLevel tryAgain(attempt + 1 < attempts ? LOG_DEBUG : LOG_ERROR);
    if (session->Connect(static_cast<uint16_t>(port), 0, 0, managerHost().c_str(), true)) {
      logToManager(LOG_INFO, msg::ConduitConnected());
      keepSessionOpen(*session, port);
      return session;
    }
    if (attempt + 1 < attempts) {
      // Wait in small steps so that a stop is seen at once.
      for (int waited = 0; waited < pauseMs && !(stop && stop()); waited += 10) sleepMs(10);
    }
  }
  nrDestroyManagerApi2010(session);
  if (!(stop && stop())) logToManager(LOG_ERROR, msg::ConnectionFailed());
  return nullptr;
}

void closeManagerSession(nrManagerApi2010*& session) {
  if (session == nullptr) return;
  session->Disconnect(true);
  nrDestroyManagerApi2010(session);
  session = nullptr;
}

void throwResponse(nrManagerApi& session) { throw Exception(session.GetResponseText()); }

// ---- queue control ----

ControlGuard::ControlGuard(nrManagerApi& session) : session_(session) {
  if (session_.RequestQueueControl(false)) return;
  // Asks the holder; its answer comes later. Should the manager give control on this second
  // request after all, the guard holds it and gives it back like any other.
  if (session_.RequestQueueControl(true)) return;
  throw Exception(msg::ControlPending());
}

ControlGuard::~ControlGuard() { session_.AnswerQueueControl(true); }

// ---- jobs, servers, groups ----

JobFetchPolicy& jobFetchPolicy() {
  static JobFetchPolicy policy;
  return policy;
}

void loadJob(nrManagerApi& session, const char* id, nrXml& job) {
  const uint32_t handle = jobHandleFromId(id);
  const JobFetchPolicy policy = jobFetchPolicy();
  for (int i = 0; i < policy.tries; ++i) {
    if (session.GetJob(handle, job)) return;
    if (i + 1 < policy.tries) sleepMs(policy.pauseMs);
  }
  throwResponse(session);
}

void loadServer(nrManagerApi& session, const char* id, nrCServer& server, bool forDeletion) {
  nrCServerList list;
  if (!session.GetServerList(list)) throwResponse(session);
  const std::wstring name = toWide(id);
  int firstPresent = -1, lastPresent = -1, firstAbsent = -1, lastAbsent = -1;
  for (int i = 0; i < list.ListCount(); ++i) {
    if (name != list[i].Name) continue;
    if (list[i].State != 0) {
      if (firstPresent < 0) firstPresent = i;
      lastPresent = i;
    } else {
      if (firstAbsent < 0) firstAbsent = i;
      lastAbsent = i;
    }
  }
  const int chosen = forDeletion ? (firstAbsent >= 0 ? firstAbsent : lastPresent)
                                 : (firstPresent >= 0 ? firstPresent : lastAbsent);
  if (chosen < 0 || !session.GetServer(list[chosen].Handle, server)) throw Exception(msg::ServerNotFound());
}

ServerGroups::ServerGroups(nrManagerApi& session) {
  if (!session.GetServerGroups(*this)) throwResponse(session);
}

std::wstring ServerGroups::groupNameFromId(const char* id) const {
  const std::string text = id != nullptr ? id : "";
  const std::wstring name = toWide(ConduitGatewayPath::serverGroupName(text));
  if (!HasServerGroup(name.c_str())) throw Exception(msg::UnknownServerGroup());
  return name;
}

// ---- work lists ----

JobWorkList takeJobWList(nrManagerApi2010& session) {
  int token = 0;
  if (!session.GetJobWList(&token)) throwResponse(session);
  JobWorkList list = WorkListTable::Instance().ClaimJobs(static_cast<uint32_t>(token));
  if (!list) throwResponse(session);
  return list;
}

ServerWorkList takeServerWList(nrManagerApi2010& session) {
  int token = 0;
  if (!session.GetServerWList(&token)) throwResponse(session);
  auto list = WorkListTable::Instance().ClaimServers(static_cast<uint32_t>(token));
  if (!list) throwResponse(session);
  return std::move(*list);
}

}  // namespace nrConduit
