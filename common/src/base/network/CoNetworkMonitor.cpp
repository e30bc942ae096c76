// CoNetworkMonitor: the thread that reads the kernel's routing notifications and tells the
// observers that the machine's addresses changed.
#include "network/CoNetworkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "ipc/CoMutex.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "tcp/CoIoDescriptor.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

namespace Conduit {
namespace CoNetworkMonitor {

namespace {

// The netlink listener run by the monitor thread. stop() wakes poll through a pipe.
class NetlinkTask : public CoTask {
 public:
  NetlinkTask() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~NetlinkTask() override {
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }
  void run(CoThread*) override;
  void stop(CoThread*) override {
    stopping_.store(true);
    if (wake_[1] >= 0) {
      char b = 1;
      ssize_t n = ::write(wake_[1], &b, 1);
      (void)n;
    }
  }

 private:
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
};

void postError(const char* fmt, const std::string& text) {
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(fmt, text.c_str());
}

void NetlinkTask::run(CoThread*) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    postError("Could not create netlink socket: %s", systemErrorText(errno));
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    postError("Could not register for IP notifications: %s", systemErrorText(errno));
    ::close(fd);
    return;
  }
  std::vector<char> buffer(16384);
  while (!stopping_.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 500);
    if (n < 0) {
      if (errno == EINTR) continue;
      postError("Could not wait for network change notification: %s", systemErrorText(errno));
      continue;
    }
    if (stopping_.load()) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Drain what arrived together and report it as one change.
    bool changed = false;
    for (;;) {
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) changed = true;  // notifications were lost: still a change
        break;
      }
      if (got == 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, static_cast<unsigned>(got));
           h = NLMSG_NEXT(h, got)) {
        if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR ||
            h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK)
          changed = true;
      }
    }
    if (changed && !stopping_.load()) notifyObservers();
  }
  ::close(fd);
}

// Process-wide state; never destroyed, so observers that die at exit still find it.
struct Registry {
  CoMutex mutex;
  std::vector<Observer*> observers;
  std::unique_ptr<CoThread> thread;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<int> starts{0};

}  // namespace

void Observer::enable() {
  Registry& r = registry();
  CoMutexGuard guard(r.mutex);
  if (registered_) return;
  r.observers.push_back(this);
  registered_ = true;
}

void Observer::disable() {
  Registry& r = registry();
  CoMutexGuard guard(r.mutex);
  if (!registered_) return;
  auto it = std::find(r.observers.begin(), r.observers.end(), this);
  if (it != r.observers.end()) r.observers.erase(it);
  registered_ = false;
}

Observer::~Observer() { disable(); }

void init() {
  Registry& r = registry();
  CoMutexGuard guard(r.mutex);
  CO_CHECK(r.thread == nullptr);
  CoThread* t = CoThreadMgr::getInstance().createThread(std::make_unique<NetlinkTask>(),
                                                        "CoNetworkMonitor Thread",
                                                        CoThread::NEW_THREAD, false);
  r.thread.reset(t);
  starts.fetch_add(1);
  t->start();
}

void uninit() {
  Registry& r = registry();
  std::unique_ptr<CoThread> thread;
  {
    CoMutexGuard guard(r.mutex);
    thread = std::move(r.thread);
  }
  // Stopped and joined outside the registry mutex: the thread may be waiting for it to run
  // a fan-out, which then finishes before the join returns.
  if (thread) {
    thread->stop();
    thread->join();
  }
}

void notifyObservers() {
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Network topology changed");
  Registry& r = registry();
  CoMutexGuard guard(r.mutex);
  // Observers may unregister others while being called; walk a snapshot but skip the gone.
  std::vector<Observer*> snapshot = r.observers;
  for (Observer* o : snapshot) {
    if (std::find(r.observers.begin(), r.observers.end(), o) != r.observers.end()) o->networkChanged();
  }
}

bool isRunning() {
  Registry& r = registry();
  CoMutexGuard guard(r.mutex);
  return r.thread != nullptr && r.thread->isRunning();
}

int startCount() { return starts.load(); }

}  // namespace CoNetworkMonitor
}  // namespace Conduit
