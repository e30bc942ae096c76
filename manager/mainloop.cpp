// The manager's main loop: queue-control time-outs, change requests, discovery probes,
// datagrams of the render servers, and the periodic pass (servers, retention, purge of
// finished client sessions).
#include <thread>

#include "foundation/logs/nrsyslog.h"
#include "manager/gtimems.h"
#include "manager/jobmanager.h"
#include "manager/session.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"
#include "transport/udp.h"

namespace {

constexpr uint32_t kProbeCommand = 0x4775730Fu;
constexpr uint32_t kIdleWaitMs = 1000;

}  // namespace

void TheNetworkManager::Run() {
  // The pause before the first turn; a close ends it.
  const uint64_t until = fc::clock::MonotonicMs() + startDelayMs_;
  for (uint64_t now = fc::clock::MonotonicMs(); !stop_ && now < until; now = fc::clock::MonotonicMs()) {
    stopEvent_.timedWait(fc::clock::RealWaitSliceMs(until - now));
  }
  GInboundPacket* packet = nullptr;
  try {
    while (!stop_) {
      // Anything that arrives from now on wakes the wait at the end of this turn.
      wake_.reset();
      clients_.CheckRequestTimeout();
      if (ProcessChanges()) {
        std::this_thread::yield();
        continue;
      }
      delete packet;
      packet = nullptr;
      UDPSession* session = udpSession_.get();
      if (session == nullptr || !session->Active()) {
        if (session != nullptr) LogRes(LOG_DEBUG, 1063, {session->udpError()});
        // The manager cannot go on without its port: the host learns it from the start
        // call's result, and the close below does not wait for this very thread.
        fatal_ = true;
        CloseManager(true);
        stop_ = true;
        return;
      }
      packet = session->ReadUDPQueue();
      bool handled = false;
      if (packet != nullptr && !stop_) {
        ++udpRequests_;
        if (packet->Command() == kProbeCommand) {
          LogRes(LOG_DEBUG, 1204, {packet->From().Address()});
          AnswerProbe(*packet);
          handled = true;
        } else {
          SimpleLockGuard guard(queueLock_);
          servers_.RoutePacket(*packet);
          continue;
        }
      }
      PeriodicPass();
      // After a datagram the next turn comes at once: more may be queued.
      if (!handled) wake_.timedWait(kIdleWaitMs);
    }
    stop_ = true;
  } catch (int code) {
    LogRes(LOG_ERROR, 1064, {code});
    fatal_ = true;
    stop_ = true;
    StopListening();
  } catch (...) {
    fatal_ = true;
    stop_ = true;
    StopListening();
  }
  delete packet;
}

void TheNetworkManager::AnswerProbe(const GInboundPacket& packet) {
  SimpleLockGuard guard(queueLock_);
  const short family = ownAddress_.Family();
  const uint32_t length = family == GAF_INET ? 4 : (family == GAF_INET6 ? 16 : 0);
  UDPSession* session = udpSession_.get();
  if (session != nullptr && session->Server() != nullptr) {
    session->Server()->ReplyTo(packet, ownAddress_.Storage().b, length);
  }
}

void TheNetworkManager::PeriodicPass() {
  if (!queueLock_.TryLock()) return;
  if (!servers_.Update() && !jobs_.Update() && purgeTimer_.IsTimeout()) {
    PurgeSessions();
    purgeTimer_.StartTimer();
  }
  queueLock_.Unlock();
}

void TheNetworkManager::PurgeSessions() {
  SimpleLockGuard guard(sessions_);
  for (int i = 0; i < sessions_.Count();) {
    ManagerTCPSession* session = sessions_[i];
    if (session != nullptr && session->ThreadActive()) {
      ++i;
      continue;
    }
    delete session;
    sessions_.Delete(i, 1);
    i = 0;  // the walk starts again from the first entry
  }
}

bool TheNetworkManager::ProcessChanges() {
  bool applied = false;
  while (GChanges* change = changes_.Pop()) {
    applied = true;
    switch (change->Kind) {
      case kChangeAddJob: {
        SimpleLockGuard guard(queueLock_);
        TheJobManager* job = change->Job;
        change->Job = nullptr;
        if (job != nullptr && AddJob(job, true)) {
          const std::wstring text = job->HandleText();
          NotifyClients(kUpdateJob, text.c_str());
          NotifyClients(kUpdateJobEnteredQueue, text.c_str());
          NotifyClients(kUpdateQueueOrder, nullptr);
        } else {
          LogRes(LOG_ERROR, 1379, {job != nullptr ? job->Name() : L""});
          // The submitter was already answered: its job folder must not stay behind.
          if (job != nullptr) job->DiscardFiles();
          delete job;
        }
        break;
      }
      case kChangeRemoveJob: {
        SimpleLockGuard guard(queueLock_);
        const uint32_t handle = static_cast<uint32_t>(change->JobHandle);
        if (TheJobManager* job = jobs_.FindJob(handle)) {
          LogRes(LOG_DEBUGEX, 1356, {job->Name()});
          const std::wstring text = job->HandleText();
          jobs_.RemoveJob(handle);
          NotifyClients(kUpdateJobLeftQueue, text.c_str());
        }
        break;
      }
      default:
        if (Log() != nullptr) Log()->Log(LOG_ERROR, L"Unsupported change request: %d", change->Kind);
        break;
    }
    delete change->Job;
    delete change;
  }
  return applied;
}
