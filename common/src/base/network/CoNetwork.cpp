// CoNetwork: the counted start and stop of the socket layer and of the network-change monitor.
#include "network/CoNetwork.h"

#include <atomic>

#include "loggerBase/CoMsg.h"
#include "network/CoNetworkMonitor.h"
#include "osal/CoCheck.h"

namespace Conduit {
namespace CoNetwork {

namespace {
std::atomic<int> startCount{0};
}

bool init() {
  int before = startCount.fetch_add(1);
  CO_CHECK(before >= 0);
  if (before >= 1) return true;
  // Linux needs no library start; the monitor is the one thing to bring up.
  CoNetworkMonitor::init();
  return true;
}

bool uninit() {
  int after = startCount.fetch_sub(1) - 1;
  CO_CHECK(after >= 0);
  if (after >= 1) return true;
  CoNetworkMonitor::uninit();
  return true;
}

bool isInitialized() {
  int count = startCount.load();
  CO_CHECK(count >= 0);
  return count > 0;
}

}  // namespace CoNetwork
}  // namespace Conduit
