// ConduitDaemonInfo: the server description's fields and its attribute-stream form.
#include "ConduitDaemonInfo.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "ConduitOS.h"
#include "fileUtil/CoFilePath.h"
#include "loggerBase/CoMsg.h"
#include "network/CoNetworkInterface.h"
#include "network/CoNetwork.h"
#include "osal/CoTime.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoTcpDescriptor.h"

using Conduit::rcAttrStream;

namespace {

// Fills, serialises and compares server records. A record comes from the setters or from
// fromAttrStream, which must read the names toAttrStream writes. The questions of identity work
// from the strongest evidence to the weakest: storage id first, then database and host UUID or
// port, and last the address slots, where host names are resolved before comparing. The slot loops
// stop at the first empty entry, so they depend on addresses being filled from slot 0 upwards.
void warnTooMany(const char* address) {
  Conduit::CoMsgBuilder<0>(__FILE__, __LINE__, Conduit::CoMsg::postWarning)(
      "Exceding maximum number of IPs allowed, ignoring %s", address != nullptr ? address : "");
}

// Numbers the attribute names from zero, so "IP" and 0 give "IP0". Writer and reader both build
// their names here, which keeps them in step.
std::string slotName(const char* prefix, unsigned i) { return prefix + std::to_string(i); }

// A host name (starting with a letter) resolved to its address; the text as written otherwise.
std::string resolved(const char* address) {
  std::string text = address != nullptr ? address : "";
  // The cast keeps isalpha defined for bytes above 127, which may be negative as plain char.
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::string ip;
    if (Conduit::CoIoTcpDescriptor::getIpAddrFromHostName(text.c_str(), ip) && !ip.empty()) return ip;
  }
  return text;
}

// An empty address never matches, because the first empty slot ends the loop before it can be
// compared.
bool inSlots(const ConduitStr* slots, const std::string& address) {
  for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS && !slots[i].isEmpty(); ++i)
    if (slots[i] == address.c_str()) return true;
  return false;
}

}  // namespace

ConduitDaemonInfo::ConduitDaemonInfo() : lastSeen_(Conduit::CoTime::getTime()) {}

void ConduitDaemonInfo::touch() { lastSeen_ = Conduit::CoTime::getTime(); }

void ConduitDaemonInfo::clearIPs() {
  for (unsigned i = 0; i < MAX_IPS; ++i) {
    ips_[i].reset();
    frameIps_[i].reset();
  }
}

void ConduitDaemonInfo::setIP(unsigned i, const char* address) {
  // An index of 5 or more is logged and dropped, and the record stays as it was.
  if (i >= MAX_IPS) return warnTooMany(address);
  ips_[i] = address;
}

void ConduitDaemonInfo::setFrameIP(unsigned i, const char* address) {
  if (i >= MAX_IPS) return warnTooMany(address);
  frameIps_[i] = address;
}

void ConduitDaemonInfo::setVersion(int major, int minor, int maint, int build) {
  versionMajor_ = major;
  versionMinor_ = minor;
  versionMaint_ = maint;
  versionBuild_ = build;
}

void ConduitDaemonInfo::setProductVersion(int major, int minor, int maint, int build) {
  productVersionMajor_ = major;
  productVersionMinor_ = minor;
  productVersionMaint_ = maint;
  productBuild_ = build;
}

rcAttrStream ConduitDaemonInfo::toAttrStream() const {
  rcAttrStream s;
  for (unsigned i = 0; i < MAX_IPS && !ips_[i].isEmpty(); ++i) s.addStringValue(slotName("IP", i).c_str(), ips_[i]);
  for (unsigned i = 0; i < MAX_IPS && !frameIps_[i].isEmpty(); ++i)
    s.addStringValue(slotName("FrameIP", i).c_str(), frameIps_[i]);
  // Two names that differ only in case: "Hostname" carries the first metadata address, "HostName"
  // the actual name. The reader falls back on "Hostname" for both, so they must not be merged.
  s.addStringValue("Hostname", ips_[0]);
  s.addStringValue("HostName", hostName_);
  s.addStringValue("DisplayName", displayName_);
  s.addStringValue("OSType", ConduitOS::OsTypeStr(osType_));
  s.addStringValue("Database", database_);
  s.addIntValue("NodePort", nodePort_);
  s.addIntValue("FramePort", framePort_);
  s.addIntValue("VersionMajor", versionMajor_);
  s.addIntValue("VersionMinor", versionMinor_);
  s.addIntValue("VersionMaint", versionMaint_);
  s.addIntValue("VersionBuild", versionBuild_);
  s.addStringValue("Product", product_);
  s.addStringValue("Vendor", vendor_);
  s.addIntValue("ProductVersionMajor", productVersionMajor_);
  s.addIntValue("ProductVersionMinor", productVersionMinor_);
  s.addIntValue("ProductVersionMaint", productVersionMaint_);
  s.addStringValue("ProductVersionStr", productVersionStr_);
  s.addIntValue("ProductBuild", productBuild_);
  s.addStringValue("StorageId", storageId_);
  s.addStringValue("HostUUID", hostUUID_);
  return s;
}

ConduitDaemonInfo ConduitDaemonInfo::fromAttrStream(const rcAttrStream& s) {
  ConduitDaemonInfo d;
  d.setVersion(0, 0, 0, 0);
  d.nodePort_ = d.framePort_ = 0;
  std::string text;
  bool anyIp = false;
  for (unsigned i = 0; i < MAX_IPS; ++i) {
    // The first missing number ends the list: with IP0 and IP2 present but no IP1, only IP0 is
    // read.
    if (!s.getStringValue(slotName("IP", i).c_str(), text)) break;
    d.ips_[i] = text.c_str();
    anyIp = anyIp || !text.empty();
  }
  std::string host;
  s.getStringValue("Hostname", host);
  // This must run before host is overwritten on the next step, as it needs the address held in
  // "Hostname". Without a "HostName" entry, that same text also becomes the host name.
  if (!anyIp) d.ips_[0] = host.c_str();
  if (s.getStringValue("HostName", text)) host = text;
  d.hostName_ = host.c_str();
  bool anyFrame = false;
  for (unsigned i = 0; i < MAX_IPS; ++i) {
    if (!s.getStringValue(slotName("FrameIP", i).c_str(), text)) break;
    d.frameIps_[i] = text.c_str();
    anyFrame = anyFrame || !text.empty();
  }
  // Needs ips_[0] in its final state, so it has to stay after the fallback to "Hostname" above.
  if (!anyFrame) d.frameIps_[0] = d.ips_[0];
  d.displayName_ = s.getStringValue("DisplayName", text) ? text.c_str() : host.c_str();
  d.osType_ = ConduitOS::strToOsType(s.getStringValue("OSType", text) ? text.c_str() : "Unknown");
  if (s.getStringValue("Database", text)) d.database_ = text.c_str();
  s.getIntValue("NodePort", d.nodePort_);
  s.getIntValue("FramePort", d.framePort_);
  s.getIntValue("VersionMajor", d.versionMajor_);
  s.getIntValue("VersionMinor", d.versionMinor_);
  s.getIntValue("VersionMaint", d.versionMaint_);
  s.getIntValue("VersionBuild", d.versionBuild_);
  d.product_ = s.getStringValue("Product", text) ? text.c_str() : "unknown";
  d.vendor_ = s.getStringValue("Vendor", text) ? text.c_str() : "unknown";
  s.getIntValue("ProductVersionMajor", d.productVersionMajor_);
  s.getIntValue("ProductVersionMinor", d.productVersionMinor_);
  s.getIntValue("ProductVersionMaint", d.productVersionMaint_);
  s.getIntValue("ProductBuild", d.productBuild_);
  // The fallback text is built from the three numbers read just before, so 3, 1 and 4 give
  // "3.1.4"; the build number is left out.
  if (s.getStringValue("ProductVersionStr", text)) {
    d.productVersionStr_ = text.c_str();
  } else {
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), "%d.%d.%d", d.productVersionMajor_, d.productVersionMinor_,
                  d.productVersionMaint_);
    d.productVersionStr_ = buffer;
  }
  // versionMajor_ must have been read by now: a record with 2 loses its storage id, one with 3
  // keeps it.
  if (d.versionMajor_ > 2 && s.getStringValue("StorageId", text)) d.storageId_ = text.c_str();
  if (s.getStringValue("HostUUID", text)) d.hostUUID_ = text.c_str();
  return d;
}

// The id is made from the first metadata address and the node port; frame address and frame port
// play no part.
ConduitServerId ConduitDaemonInfo::getId() const {
  ConduitServerId id(database_, ips_[0], nodePort_);
  id.setStorageId(storageId_);
  return id;
}

// When the record has a host UUID and the local one can be read, comparing them settles the
// answer. Otherwise each metadata address must be local, and a single foreign one gives false.
// With no addresses at all the loop finds nothing against it and the answer is true.
bool ConduitDaemonInfo::isLocal() const {
  if (!hostUUID_.isEmpty()) {
    Conduit::CoNetwork::Guard network;
    std::string local;
    if (Conduit::CoNetworkLocal::getUUID(local)) return local == hostUUID_.c_str();
  }
  for (unsigned i = 0; i < MAX_IPS && !ips_[i].isEmpty(); ++i)
    if (!ConduitOS::isLocalIP(ips_[i])) return false;
  return true;
}

// An address found in no slot still matches when both it and the record belong to this machine,
// since a host can be reached under addresses the record doesn't list.
bool ConduitDaemonInfo::hasAddress(const char* address) const {
  std::string a = resolved(address);
  if (inSlots(ips_, a) || inSlots(frameIps_, a)) return true;
  return ConduitOS::isLocalIP(a.c_str()) ? isLocal() : false;
}

// A storage id in the given id decides alone. Otherwise port 0 and an empty database act as
// wildcards, and the address must then match a slot. A loopback address names whichever machine
// asks, so it matches only a record that is local here.
bool ConduitDaemonInfo::isSameServer(const ConduitServerId& id) const {
  if (id.getStorageId()[0] != '\0') return storageId_ == id.getStorageId();
  if (id.getPort() != 0 && id.getPort() != nodePort_) return false;
  if (id.getDB()[0] != '\0' && database_ != id.getDB()) return false;
  std::string a = resolved(id.getIPAddr());
  if (inSlots(ips_, a) || inSlots(frameIps_, a)) return true;
  return ConduitOS::isLoopBackIP(a.c_str()) ? isLocal() : false;
}

// If either side has a storage id, or failing that a host UUID, the two must be equal, so an id on
// one side only means different servers. The address comparison is reached only when neither side
// has either. Ports are not compared.
bool ConduitDaemonInfo::isSameServer(const ConduitDaemonInfo& other) const {
  if (!storageId_.isEmpty() || !other.storageId_.isEmpty()) return storageId_ == other.storageId_;
  if (database_ != other.database_) return false;
  if (!hostUUID_.isEmpty() || !other.hostUUID_.isEmpty()) return hostUUID_ == other.hostUUID_;
  for (unsigned i = 0; i < MAX_IPS && !other.ips_[i].isEmpty(); ++i)
    if (hasAddress(other.ips_[i])) return true;
  for (unsigned i = 0; i < MAX_IPS && !other.frameIps_[i].isEmpty(); ++i)
    if (hasAddress(other.frameIps_[i])) return true;
  return false;
}

// Tells whether the content changed, not whether it is the same server. lastSeen_ and heardFrom_
// are left out, so a record that is merely heard again compares equal. A new field needs adding
// here by hand.
bool ConduitDaemonInfo::operator==(const ConduitDaemonInfo& o) const {
  for (unsigned i = 0; i < MAX_IPS; ++i)
    if (ips_[i] != o.ips_[i] || frameIps_[i] != o.frameIps_[i]) return false;
  return hostName_ == o.hostName_ && displayName_ == o.displayName_ && osType_ == o.osType_ &&
         database_ == o.database_ && nodePort_ == o.nodePort_ && framePort_ == o.framePort_ &&
         versionMajor_ == o.versionMajor_ && versionMinor_ == o.versionMinor_ &&
         versionMaint_ == o.versionMaint_ && versionBuild_ == o.versionBuild_ && product_ == o.product_ &&
         vendor_ == o.vendor_ && productVersionMajor_ == o.productVersionMajor_ &&
         productVersionMinor_ == o.productVersionMinor_ && productVersionMaint_ == o.productVersionMaint_ &&
         productBuild_ == o.productBuild_ && productVersionStr_ == o.productVersionStr_ &&
         storageId_ == o.storageId_ && hostUUID_ == o.hostUUID_ && framePortLast_ == o.framePortLast_ &&
         nodePortLast_ == o.nodePortLast_;
}

// Orders by display name, then database. Two records can differ under operator== and still be
// equivalent here, so a container sorted by this order would treat them as one key.
bool ConduitDaemonInfo::operator<(const ConduitDaemonInfo& o) const {
  int c = std::strcmp(displayName_, o.displayName_);
  if (c != 0) return c < 0;
  return std::strcmp(database_, o.database_) < 0;
}

// Trailing slashes are removed first so that exactly one separates directory and name: "/tmp/",
// database "db" and frame port 7001 give "/tmp/msgq.cd.db.7001".
ConduitStr ConduitDaemonInfo::getMsgQPath() const {
  std::string dir = Conduit::CoFilePath::tempDir();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string path = dir + "/msgq.cd." + database_.c_str() + "." + std::to_string(framePort_);
  return ConduitStr(path.c_str());
}
