// ConduitDaemonInfo: the description of one Conduit server: up to 5 metadata and 5 frame
// addresses (slots used from 0 without gaps), names, OS type, database, ports, library and
// product versions, storage id, host UUID and when it was last heard of.
// It travels as an attribute stream (toAttrStream / fromAttrStream) written by servers and read
// by every client; lastSeen, the two range ends and the address it was heard from never travel. On reading, StorageId is taken
// only from records whose VersionMajor is above 2, and absent entries take the documented
// defaults ("unknown" product and vendor, the metadata address as frame address, ...).
// ConduitServerInfo is the exported view of a record; ConduitDaemonInfoMgr supplies one.
// Plain values without locks.
#pragma once

#include <cstdint>

#include "ConduitServerId.h"
#include "ConduitStr.h"

namespace Conduit {
// Defines the server record, an interface that supplies one and an owning wrapper that exposes a
// read-only part of it. Data enters a record through the setters or fromAttrStream, and the
// identity methods then work on whatever has been filled in, without checking that it is complete.
// The wrapper forwards its calls to a private heap copy, so changes to the source record don't
// reach it. The stream class is only declared here, and code that calls the stream methods needs
// its full header.
class rcAttrStream;
}

// The text getters return c_str() of a member, so a pointer from one should not be kept past the
// next change to that field or the end of the record.
class ConduitDaemonInfo {
 public:
  // Sizes both address arrays and bounds the attribute names, which run from IP0 to IP4 and
  // FrameIP0 to FrameIP4. Raising it also changes what is written to and read from the stream.
  static constexpr unsigned MAX_IPS = 5;

  // Sets lastSeen_ to the current time, so a record counts as seen from the moment it is built,
  // including one built by fromAttrStream.
  ConduitDaemonInfo();
  ConduitDaemonInfo(const ConduitDaemonInfo&) = default;
  ConduitDaemonInfo& operator=(const ConduitDaemonInfo&) = default;

  static ConduitDaemonInfo fromAttrStream(const Conduit::rcAttrStream& stream);
  Conduit::rcAttrStream toAttrStream() const;

  void clearIPs();
  void setIP(unsigned i, const char* address);
  void setFrameIP(unsigned i, const char* address);
  // An index out of range reads as an empty text, the same as an unused slot, so a caller can loop
  // until it meets "".
  const char* getIP(unsigned i) const { return i < MAX_IPS ? ips_[i].c_str() : ""; }
  const char* getFrameIP(unsigned i) const { return i < MAX_IPS ? frameIps_[i].c_str() : ""; }

  const char* getHostName() const { return hostName_.c_str(); }
  void setHostName(const char* v) { hostName_ = v; }
  const char* getDisplayName() const { return displayName_.c_str(); }
  void setDisplayName(const char* v) { displayName_ = v; }
  int getOSType() const { return osType_; }
  void setOSType(int v) { osType_ = v; }
  const char* getDatabase() const { return database_.c_str(); }
  void setDatabase(const char* v) { database_ = v; }
  int getNodePort() const { return nodePort_; }
  void setNodePort(int v) { nodePort_ = v; }
  int getFramePort() const { return framePort_; }
  void setFramePort(int v) { framePort_ = v; }
  int getNodePortLast() const { return nodePortLast_; }
  void setNodePortLast(int v) { nodePortLast_ = v; }
  int getFramePortLast() const { return framePortLast_; }
  void setFramePortLast(int v) { framePortLast_ = v; }
  const char* getProductVersionStr() const { return productVersionStr_.c_str(); }
  void setProductVersionStr(const char* v) { productVersionStr_ = v; }
  const char* getStorageId() const { return storageId_.c_str(); }
  void setStorageId(const char* v) { storageId_ = v; }
  const char* getHostUUID() const { return hostUUID_.c_str(); }
  void setHostUUID(const char* v) { hostUUID_ = v; }
  const char* getProduct() const { return product_.c_str(); }
  void setProduct(const char* v) { product_ = v; }
  const char* getVendor() const { return vendor_.c_str(); }
  void setVendor(const char* v) { vendor_ = v; }
  int getVersionMajor() const { return versionMajor_; }
  int getVersionMinor() const { return versionMinor_; }
  int getVersionMaint() const { return versionMaint_; }
  int getVersionBuild() const { return versionBuild_; }
  void setVersion(int major, int minor, int maint, int build);
  int getProductVersionMajor() const { return productVersionMajor_; }
  int getProductVersionMinor() const { return productVersionMinor_; }
  int getProductVersionMaint() const { return productVersionMaint_; }
  int getProductBuild() const { return productBuild_; }
  void setProductVersion(int major, int minor, int maint, int build);

  uint64_t getLastSeen() const { return lastSeen_; }
  void touch();
  // The address of the datagram that brought the record (empty when it came otherwise).
  const char* getHeardFrom() const { return heardFrom_.c_str(); }
  void setHeardFrom(const char* v) { heardFrom_ = v; }
  // Puts back a chosen time, where touch() can only set the present one.
  void setLastSeen(uint64_t t) { lastSeen_ = t; }

  ConduitServerId getId() const;
  bool isLocal() const;
  // A text that starts with a letter is first looked up as a host name, so this call can wait on
  // name resolution. The same holds for isSameServer once it gets as far as comparing addresses.
  bool hasAddress(const char* address) const;
  bool isSameServer(const ConduitServerId& id) const;
  bool isSameServer(const ConduitDaemonInfo& other) const;
  bool operator==(const ConduitDaemonInfo& other) const;
  bool operator<(const ConduitDaemonInfo& other) const;
  ConduitStr getMsgQPath() const;

 private:
  // Fill from slot 0 upwards. If slot 1 is empty, an address in slot 2 is neither written to the
  // stream nor found by the address searches.
  ConduitStr ips_[MAX_IPS];
  ConduitStr frameIps_[MAX_IPS];
  ConduitStr hostName_;
  ConduitStr displayName_;
  // Kept as a number here but sent as text, converted by ConduitOS in both directions.
  int osType_ = 0;
  ConduitStr database_;
  int nodePort_ = 0;
  int framePort_ = 0;
  // These defaults describe a record created locally; fromAttrStream resets them to 0 before it
  // reads.
  int versionMajor_ = 2015;
  int versionMinor_ = 0;
  int versionMaint_ = 0;
  int versionBuild_ = 5449;
  ConduitStr product_;
  ConduitStr vendor_;
  int productVersionMajor_ = 0;
  int productVersionMinor_ = 0;
  int productVersionMaint_ = 0;
  int productBuild_ = 0;
  ConduitStr productVersionStr_;
  ConduitStr storageId_;
  ConduitStr hostUUID_;
  // Has no initialiser here: the constructor sets it, and any further constructor must do so too.
  uint64_t lastSeen_;
  ConduitStr heardFrom_;
  // Both range ends count in operator== although they don't travel. A record with a non-zero value
  // here therefore differs from its own copy read back from the stream.
  int framePortLast_ = 0;
  int nodePortLast_ = 0;
};

// A pure interface: an implementer must supply all three methods, and the virtual destructor lets
// it be deleted through this type. getDaemonInfo hands out a plain pointer, and its signature says
// nothing about who owns the record.
class ConduitDaemonInfoMgr {
 public:
  virtual ~ConduitDaemonInfoMgr() = default;
  virtual void invalidate() = 0;
  virtual ConduitDaemonInfo* getDaemonInfo() = 0;
  virtual const char* lastError() = 0;
};

// Owns exactly one record, allocated in each constructor and freed in the destructor, so info_ is
// never null and the methods use it unchecked. Copies are deep. Since only copying is declared, a
// move also copies and leaves the source usable.
class ConduitServerInfo {
 public:
  ConduitServerInfo() : info_(new ConduitDaemonInfo) {}
  explicit ConduitServerInfo(const ConduitDaemonInfo& info) : info_(new ConduitDaemonInfo(info)) {}
  ConduitServerInfo(const ConduitServerInfo& other) : info_(new ConduitDaemonInfo(*other.info_)) {}
  // Overwrites the existing record instead of replacing the pointer. References from
  // getDaemonInfo() stay valid and show the new values, and no allocation has to be undone on
  // self-assignment.
  ConduitServerInfo& operator=(const ConduitServerInfo& other) {
    *info_ = *other.info_;
    return *this;
  }
  ConduitServerInfo& operator=(const ConduitDaemonInfo& info) {
    *info_ = info;
    return *this;
  }
  ~ConduitServerInfo() { delete info_; }

  const char* getHostname() const { return info_->getHostName(); }
  const char* getHostUUID() const { return info_->getHostUUID(); }
  const char* getDisplayName() const { return info_->getDisplayName(); }
  int getVersionMajor() const { return info_->getVersionMajor(); }
  int getVersionMinor() const { return info_->getVersionMinor(); }
  int getVersionMaint() const { return info_->getVersionMaint(); }
  const char* getProduct() const { return info_->getProduct(); }
  const char* getVendor() const { return info_->getVendor(); }
  int getProductVersionMajor() const { return info_->getProductVersionMajor(); }
  int getProductVersionMinor() const { return info_->getProductVersionMinor(); }
  int getProductVersionMaint() const { return info_->getProductVersionMaint(); }
  int getProductBuild() const { return info_->getProductBuild(); }
  const char* getProductVersionStr() const { return info_->getProductVersionStr(); }
  const char* getStorageId() const { return info_->getStorageId(); }
  const char* getDatabase() const { return info_->getDatabase(); }
  // The reference lives only as long as this object; copy the record to keep it longer.
  const ConduitDaemonInfo& getDaemonInfo() const { return *info_; }
  ConduitServerId getId() const { return info_->getId(); }
  bool isLocal() const { return info_->isLocal(); }
  bool isSameServer(const ConduitServerId& id) const { return info_->isSameServer(id); }
  bool isSameServer(const ConduitServerInfo& other) const { return info_->isSameServer(*other.info_); }
  bool operator==(const ConduitServerInfo& other) const { return *info_ == *other.info_; }

 private:
  ConduitDaemonInfo* info_;
};
