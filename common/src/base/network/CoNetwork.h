// CoNetwork: the counted, process-wide start of the socket layer.
//
// The first init() starts the network-change monitor (CoNetworkMonitor); the last uninit()
// stops it. Every user that needs the socket layer running (the remote-call client, the client
// library, a CoNetwork::Guard on a scope) holds one start. The count changes only atomically,
// so any thread may start and stop; a start that runs while another thread's first start is
// still under way returns at once (the monitor may be a moment late).
// init() never throws; uninit() without a matching init() is a programming error and stops
// the process.
#pragma once

namespace Conduit {
namespace CoNetwork {

bool init();
bool uninit();
bool isInitialized();

// Holds one start for its lifetime. Assigning one guard to another changes nothing.
struct Guard {
  Guard() { init(); }
  Guard(const Guard&) { init(); }
  Guard& operator=(const Guard&) { return *this; }
  ~Guard() { uninit(); }
};

}  // namespace CoNetwork
}  // namespace Conduit
