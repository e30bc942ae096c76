// CoNetworkDispatcher: the machine's interfaces from the system, and their ranked selections for
// metadata, data and multicast.
#include "network/CoNetworkDispatcher.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "loggerBase/CoMsg.h"
#include "network/CoNetworkConfig.h"
#include "osal/CoCheck.h"
#include "tcp/CoIoDescriptor.h"

namespace Conduit {

namespace {

// Keeps one master list that owns the interface objects and three ranked selections that point
// into it. A refresh swaps the master list out, lets enumerate fill all four lists, has signal
// compare old and new for the observers, sorts the selections and then deletes the old objects.
// getInterfaces triggers the first refresh and hands out copies, so its results outlive later
// refreshes. The replaceable interface source has a lock of its own, held just while the function
// is set or copied.
std::mutex& sourceMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Starts as an empty function, which enumerate takes to mean the system's own list. It is never
// deleted, so it stays usable while the process exits.
CoNetworkDispatcher::InterfaceSource& sourceHook() {
  static CoNetworkDispatcher::InterfaceSource* s = new CoNetworkDispatcher::InterfaceSource;
  return *s;
}

// Admission by a name list; rank is the listed position.
bool admits(const std::vector<std::string>& names, const CoNetworkInterface& iface, unsigned& rank) {
  rank = 0;
  if (names.empty()) return true;
  // With the list "eth2,eth0", eth2 gets rank 0 and eth0 rank 1, while eth1 is refused. For a name
  // listed twice the first position counts.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == iface.getName()) {
      rank = static_cast<unsigned>(i);
      return true;
    }
  }
  // An unlisted loopback keeps rank 0 and so ties with the first listed name; lessCommon then puts
  // it ahead.
  return (iface.getAttributes() & CoNetworkInterface::LOOPBACK) != 0;
}

// Holds the keys that both orders share. When decided comes back false the result means nothing
// and the caller must break the tie by name. Rank outweighs loopback: with "eth0,lo" the interface
// eth0 sorts before lo.
bool lessCommon(const CoNetworkDispatcher::Entry& a, const CoNetworkDispatcher::Entry& b,
                bool higherThroughputFirst, bool& decided) {
  decided = true;
  if (a.rank != b.rank) return a.rank < b.rank;
  bool la = (a.iface->getAttributes() & CoNetworkInterface::LOOPBACK) != 0;
  bool lb = (b.iface->getAttributes() & CoNetworkInterface::LOOPBACK) != 0;
  if (la != lb) return la;
  unsigned ta = a.iface->getThroughput(), tb = b.iface->getThroughput();
  // enumerate gives each interface a throughput of 1000, so entries made there tie at this step.
  if (ta != tb) return higherThroughputFirst ? ta > tb : ta < tb;
  bool ga = (a.iface->getAttributes() & CoNetworkInterface::GATEWAY) != 0;
  bool gb = (b.iface->getAttributes() & CoNetworkInterface::GATEWAY) != 0;
  if (ga != gb) return ga;
  decided = false;
  return false;
}

// Names compare as bytes, not as numbers, so eth10 sorts before eth2.
bool metadataOrder(const CoNetworkDispatcher::Entry& a, const CoNetworkDispatcher::Entry& b) {
  bool decided;
  bool r = lessCommon(a, b, false, decided);
  if (decided) return r;
  return std::strcmp(a.iface->getName(), b.iface->getName()) < 0;  // strcmp compares unsigned bytes
}

bool dataOrder(const CoNetworkDispatcher::Entry& a, const CoNetworkDispatcher::Entry& b) {
  bool decided;
  bool r = lessCommon(a, b, true, decided);
  if (decided) return r;
  return std::strcmp(a.iface->getName(), b.iface->getName()) < 0;
}

// Compares values, not pointers, because each refresh creates new objects even for interfaces that
// did not change.
bool contains(const std::vector<CoNetworkDispatcher::Entry>& list, const CoNetworkInterface& iface) {
  for (const auto& e : list)
    if (*e.iface == iface) return true;
  return false;
}

}  // namespace

void CoNetworkDispatcher::Monitor::networkChanged() {
  CO_CHECK(dispatcher_ != nullptr);
  // Forced, since after the first successful read an unforced refresh returns at once.
  dispatcher_->refresh(true);
}

CoNetworkDispatcher::CoNetworkDispatcher(unsigned flags) {
  // Made in the constructor body, when the mutex and lists already exist, because a callback may
  // arrive as soon as the monitor is enabled.
  if ((flags & MONITOR) != 0) monitor_ = std::make_unique<Monitor>(this);
}

CoNetworkDispatcher::~CoNetworkDispatcher() {
  monitor_.reset();  // unregisters; waits for a fan-out in progress
  // Locked only after the monitor is gone: a callback in progress needs this mutex, so waiting for
  // it with the mutex held would deadlock.
  CoMutexGuard guard(mutex_);
  observers_.clear();
  // Only all_ owns the objects; the selections hold the same pointers and must not delete them.
  for (auto& e : all_) delete e.iface;
  all_.clear();
}

// Takes effect at the next enumerate; lists already read stay as they are until a forced refresh.
void CoNetworkDispatcher::setInterfaceSource(InterfaceSource source) {
  std::lock_guard<std::mutex> lock(sourceMutex());
  sourceHook() = std::move(source);
}

bool CoNetworkDispatcher::readSystemInterfaces(std::vector<SystemEntry>& entries, std::string& error) {
  entries.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    error = systemErrorText(errno);
    return false;
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The system lists addresses, not interfaces: one without an address has a null ifa_addr, and
    // one with two IPv4 addresses yields two entries.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    SystemEntry e;
    e.up = (a->ifa_flags & IFF_UP) != 0;
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    e.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    e.ipv4 = true;
    char text[NI_MAXHOST];
    int rc = ::getnameinfo(a->ifa_addr, sizeof(sockaddr_in), text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("%s", ::gai_strerror(rc));
      entries.push_back(SystemEntry());  // keeps the positions; an entry that is not up is skipped
      continue;
    }
    e.address = text;
    if (a->ifa_netmask != nullptr &&
        ::getnameinfo(a->ifa_netmask, sizeof(sockaddr_in), text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0)
      e.netmask = text;
    else
      e.netmask = "0.0.0.0";
    entries.push_back(e);
  }
  ::freeifaddrs(list);
  return true;
}

bool CoNetworkDispatcher::enumerate(const std::vector<std::string>& metadata,
                                    const std::vector<std::string>& data,
                                    const std::vector<std::string>& multicast) {
  std::vector<SystemEntry> entries;
  std::string error;
  InterfaceSource source;
  {
    // Copied under the lock but called after it is released, so a source may itself call
    // setInterfaceSource without deadlock.
    std::lock_guard<std::mutex> lock(sourceMutex());
    source = sourceHook();
  }
  bool ok = source ? source(entries, error) : readSystemInterfaces(entries, error);
  if (!ok) {
    errors_.setModule(__FILE__, __LINE__).postError("Could not retrieve interfaces list: %s", error.c_str());
    return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const SystemEntry& s = entries[i];
    if (!s.up) continue;
    // Room for "eth", four digits and the ending zero; the modulo below keeps the number within
    // four digits. Skipped entries still count: if only the second of three is down, the third is
    // still eth2.
    char name[8];
    if (s.loopback)
      std::snprintf(name, sizeof(name), "lo");
    else
      std::snprintf(name, sizeof(name), "eth%u", static_cast<unsigned>(i % 10000));
    unsigned attributes = 0;
    if (s.loopback) attributes |= CoNetworkInterface::LOOPBACK;
    attributes |= s.ipv4 ? CoNetworkInterface::IPV4 : CoNetworkInterface::IPV6;
    // The bit needs both the system's flag and admission by name. With the multicast list "eth1",
    // lo misses the bit and stays out of multicast_, even though admits would accept a loopback.
    if (s.multicast && (multicast.empty() ||
                        std::find(multicast.begin(), multicast.end(), std::string(name)) != multicast.end()))
      attributes |= CoNetworkInterface::MULTICAST;
    auto* iface = new CoNetworkInterface(name, attributes, s.address.c_str(), s.netmask.c_str(), 1000);
    all_.push_back({iface, 0});
    unsigned rank;
    if (admits(data, *iface, rank)) data_.push_back({iface, rank});
    if (admits(metadata, *iface, rank)) metadata_.push_back({iface, rank});
    if ((attributes & CoNetworkInterface::MULTICAST) != 0 && admits(multicast, *iface, rank))
      multicast_.push_back({iface, rank});
  }
  return true;
}

void CoNetworkDispatcher::addObserver(Observer* observer) {
  CoMutexGuard guard(mutex_);
  observers_.insert(observer);
}

void CoNetworkDispatcher::removeObserver(Observer* observer) {
  CoMutexGuard guard(mutex_);
  observers_.erase(observer);
}

void CoNetworkDispatcher::signal(const std::vector<Entry>& old) {
  // An observer may add or remove observers during its call: the walk goes over a copy and
  // skips those removed meanwhile.
  const std::set<Observer*> observers = observers_;
  // Observers added during the walk are not in the copy, so they hear nothing of this round.
  auto tell = [&](int event, const CoNetworkInterface* iface) {
    for (Observer* o : observers) {
      if (observers_.count(o) != 0) o->interfaceChanged(event, iface);
    }
  };
  // A changed address makes the interface unequal to its old self, so it is told as gone and then
  // as new. The same happens when a shift in position changes its name.
  for (const auto& e : old) {
    if (!contains(all_, *e.iface)) tell(1, e.iface);
  }
  for (const auto& e : all_) {
    if (!contains(old, *e.iface)) tell(0, e.iface);
  }
}

bool CoNetworkDispatcher::refresh(bool force) {
  if (refreshed_ && !force) return true;
  CoMutexGuard guard(mutex_);
  // Tested again under the lock, as another thread may have finished the first read while this one
  // waited.
  if (refreshed_ && !force) return true;
  std::vector<Entry> old;
  // The old objects must outlive signal, which passes them to observers. The selections are
  // cleared too, since they point at the same objects.
  old.swap(all_);
  metadata_.clear();
  data_.clear();
  multicast_.clear();
  bool result = false;
  std::vector<std::string> metaNames, dataNames, multiNames;
  CoNetworkConfig& config = CoNetworkConfig::getInstance();
  if (!config.getMetadataInterfaces(metaNames) || !config.getDataInterfaces(dataNames) ||
      !config.getMulticastInterfaces(multiNames)) {
    errors_.assignError(config);
  } else if (enumerate(metaNames, dataNames, multiNames)) {
    if (!observers_.empty()) signal(old);
    // Entries that tie on every key, such as two addresses both named lo, keep the system's order.
    std::stable_sort(metadata_.begin(), metadata_.end(), metadataOrder);
    std::stable_sort(multicast_.begin(), multicast_.end(), metadataOrder);
    std::stable_sort(data_.begin(), data_.end(), dataOrder);
    struct Check {
      const char* label;
      const std::vector<std::string>* names;
      const std::vector<Entry>* list;
    } checks[] = {{"Metadata", &metaNames, &metadata_}, {"Data", &dataNames, &data_},
                  {"Multicast", &multiNames, &multicast_}};
    for (const Check& c : checks) {
      // An empty name from a doubled comma matches no interface and is warned about too, as is a
      // listed multicast interface that is up but lacks the system's multicast flag.
      for (const std::string& n : *c.names) {
        bool found = false;
        for (const Entry& e : *c.list) found = found || n == e.iface->getName();
        if (!found)
          CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("%s interface '%s' is invalid or down",
                                                                  c.label, n.c_str());
      }
    }
    // Set only on success, so after a failed first read the next getInterfaces tries again.
    refreshed_ = true;
    result = true;
  }
  for (auto& e : old) delete e.iface;
  return result;
}

bool CoNetworkDispatcher::getInterfaces(std::vector<CoNetworkInterface>& out, Type type, const Filter& filter) {
  if (!refreshed_ && !refresh(false)) return false;
  CoMutexGuard guard(mutex_);
  const std::vector<Entry>* list = nullptr;
  switch (type) {
    case ALL: list = &all_; break;
    case METADATA: list = &metadata_; break;
    case DATA: list = &data_; break;
    case MULTICAST: list = &multicast_; break;
  }
  // A type value outside the enum leaves list null and is caught here.
  CO_CHECK(list != nullptr);
  out.clear();
  for (const Entry& e : *list) {
    CO_CHECK(e.iface != nullptr);
    // The filter runs with the mutex held, so a slow one delays refreshes; an empty filter accepts
    // everything.
    if (!filter || filter(*e.iface)) out.push_back(*e.iface);
  }
  return true;
}

bool CoNetworkDispatcher::IPv4Filter(const CoNetworkInterface& iface) {
  return (iface.getAttributes() & CoNetworkInterface::IPV4) != 0;
}

const char* CoNetworkDispatcher::getTypeStr(Type type) {
  switch (type) {
    case ALL: return "all";
    case METADATA: return "metadata";
    case DATA: return "data";
    case MULTICAST: return "multicast";
  }
  return "";
}

CoNetworkDispatcher::Type CoNetworkDispatcher::getTypeFromStr(const char* text) {
  CO_CHECK(text != nullptr);
  if (std::strcmp(text, "metadata") == 0) return METADATA;
  if (std::strcmp(text, "data") == 0) return DATA;
  if (std::strcmp(text, "multicast") == 0) return MULTICAST;
  // Unknown text ends here as well as "all", so a caller cannot tell the two apart.
  return ALL;
}

}  // namespace Conduit
