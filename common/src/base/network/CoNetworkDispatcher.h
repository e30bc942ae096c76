// CoNetworkDispatcher: the machine's interfaces, read from the system, and three ranked
// selections of them: for metadata (remote calls), for data (frames) and for multicast
// (discovery), each restricted and ordered by the interface name lists of CoNetworkConfig.
//
// The lists are read once, on first use, and again on refresh(true); a dispatcher made with
// flag MONITOR refreshes itself on every address change reported by CoNetworkMonitor.
// Observers hear, during a refresh and with the dispatcher's mutex held, which interfaces
// disappeared (event 1, old interface) and then which appeared (event 0, new one).
//
// Admission of an interface by a name list: an empty list admits all (rank 0); a listed name
// gets its position as rank; an unlisted loopback interface is admitted with rank 0; any other
// interface is left out. Metadata and multicast order: lower rank, loopback, lower
// throughput, gateway, then name (bytes); data order prefers the higher throughput.
//
// Locks: the dispatcher's mutex (re-entrant) guards the lists and the observer set; a refresh
// holds it throughout. Lock order: the network monitor's registry mutex, then this mutex, then
// an observer's own locks. Observers may be added and removed at any time, also by an observer
// during its call: a monitored dispatcher refreshes on the monitor's thread whenever the
// addresses change, so removeObserver waits for a refresh under way, and once it returns the
// observer is not called again. Remove observers before the dispatcher is destroyed.
// The interface source can be replaced (setInterfaceSource) so tests feed fixed lists.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipc/CoMutex.h"
#include "loggerBase/CoLastErrLogger.h"
#include "network/CoNetworkInterface.h"
#include "network/CoNetworkMonitor.h"

namespace Conduit {

class CoNetworkDispatcher {
 public:
  enum Type { ALL = 0, METADATA = 1, DATA = 2, MULTICAST = 3 };
  enum Flags : unsigned { MONITOR = 1 };

  // One IPv4 entry of the system's interface list, in the system's order.
  struct SystemEntry {
    bool up = false;
    bool loopback = false;
    bool multicast = false;
    bool ipv4 = true;  // address and netmask family
    std::string address;
    std::string netmask;
  };
  // Fills the entries; false with an error text when the list cannot be read.
  using InterfaceSource = std::function<bool(std::vector<SystemEntry>&, std::string& error)>;

  struct Entry {
    CoNetworkInterface* iface;
    unsigned rank;
  };

  class Observer {
   public:
    virtual ~Observer() = default;
    // event 0: appeared, 1: disappeared; the interface is valid during the call only.
    virtual void interfaceChanged(int event, const CoNetworkInterface* iface) = 0;
  };

  using Filter = std::function<bool(const CoNetworkInterface&)>;

  explicit CoNetworkDispatcher(unsigned flags = 0);
  CoNetworkDispatcher(const CoNetworkDispatcher&) = delete;
  CoNetworkDispatcher& operator=(const CoNetworkDispatcher&) = delete;
  ~CoNetworkDispatcher();

  bool refresh(bool force);
  bool getInterfaces(std::vector<CoNetworkInterface>& out, Type type, const Filter& filter = Filter());
  void addObserver(Observer* observer);
  void removeObserver(Observer* observer);
  std::string lastError() const { return errors_.getLastError(); }

  static bool IPv4Filter(const CoNetworkInterface& iface);
  static const char* getTypeStr(Type type);
  static Type getTypeFromStr(const char* text);

  // Process-wide source of interfaces; an empty function restores the system's (getifaddrs).
  static void setInterfaceSource(InterfaceSource source);
  static bool readSystemInterfaces(std::vector<SystemEntry>& entries, std::string& error);

 private:
  class Monitor : public CoNetworkMonitor::Observer {
   public:
    explicit Monitor(CoNetworkDispatcher* dispatcher) : dispatcher_(dispatcher) { enable(); }
    ~Monitor() override { disable(); }
    void networkChanged() override;

   private:
    CoNetworkDispatcher* dispatcher_;
  };

  bool enumerate(const std::vector<std::string>& metadata, const std::vector<std::string>& data,
                 const std::vector<std::string>& multicast);
  void signal(const std::vector<Entry>& old);

  CoLastErrLogger errors_;
  std::atomic<bool> refreshed_{false};
  CoMutex mutex_;
  std::vector<Entry> all_;
  std::vector<Entry> metadata_;
  std::vector<Entry> data_;
  std::vector<Entry> multicast_;
  std::set<Observer*> observers_;  // guarded by mutex_
  std::unique_ptr<Monitor> monitor_;
};

}  // namespace Conduit
