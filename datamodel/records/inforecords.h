// Info records: small records that travel as XML between clients and the manager or serve
// as parts of larger documents.
//
//   nrCSystemInfo     a machine description (tag_GSYSINFO) in a SystemInfo element
//   nrCNetworkStatus  network counters and boot time (tag_QstNetStatus) in a NetworkStatus
//                     element
//   nrCManagerInfo    the manager's self-description, document QstManagerInfo
//   nrCClientInfo     one client's description, document ClientInfo
//   nrCServerSchedule a render server's weekly schedule, document ServerSchedule
//   nrCNotifyData     a job's alert settings, document Alerts
//
// The first two read and write one element of a document someone else owns; the other four
// are XML records with a document of their own. Loading is tolerant the way the protocol
// expects: a missing required element makes Load return false, and the values read before
// it stay in the record. Texts read from a document are cut to their field (terminator
// included), so no document can overrun a record.
//
// None of these objects is locked; each is used by one thread at a time.
#pragma once

#include <cstdint>

#include "datamodel/jobs/notifydata.h"
#include "foundation/core/timetext.h"
#include "foundation/xml/nrxml.h"
#include "transport/machineinfo.h"

// Network counters and boot time of a manager or render server.
struct tag_QstNetStatus {
  uint32_t DroppedPackets;
  uint32_t BadPackets;
  uint32_t TcpRequests;
  uint32_t UdpRequests;
  tag_GTIME BootTime;  // when the program started
};

// The manager's self-description ('get mgrinfo').
struct tag_QstManagerInfo {
  uint32_t Version;  // the manager writes 300
  int32_t Servers;   // render servers the manager knows
  int32_t Jobs;      // jobs in its queue
  tag_GSYSINFO SysInfo;
  tag_QstNetStatus NetStatus;
};

// One client's description ('set clientinfo', 'get controller').
struct tag_QstClientInfo {
  uint32_t Version;    // 300 in a new record
  int32_t UdpPort;     // where the client listens for the manager's notifications
  int32_t Controler;   // not 0 for the client that holds queue control
  tag_GSYSINFO SysInfo;
};

// A render server's week: one hour mask per day, Sunday first. Bit h of a day's mask set
// means the server takes work from h:00 to h:59 local time; bits 24-31 are not used.
struct tag_QstSrvSchedule {
  uint32_t Days[7];
  int32_t AttPriority;
  int32_t UnaPriority;
};

// Every hour of a day.
constexpr uint32_t kScheduleAllHours = 0x00FFFFFFu;

class nrCSystemInfo : public tag_GSYSINFO {
 public:
  nrCSystemInfo();  // all fields zero
  explicit nrCSystemInfo(const tag_GSYSINFO* info);
  nrCSystemInfo(const nrCSystemInfo& other) = default;
  nrCSystemInfo& operator=(const nrCSystemInfo& other) = default;
  nrCSystemInfo& operator=(const tag_GSYSINFO& info);

  // Appends the nine children to parent (the caller's SystemInfo element); false at the
  // first that cannot be added.
  bool Save(TiXmlNode* parent, nrXml& document) const;
  // Zeroes every field, then reads each child that is present; true.
  bool Load(TiXmlNode* parent, nrXml& document);
};

class nrCNetworkStatus : public tag_QstNetStatus {
 public:
  nrCNetworkStatus();  // all fields zero
  explicit nrCNetworkStatus(const tag_QstNetStatus* status);
  nrCNetworkStatus(const nrCNetworkStatus& other) = default;
  nrCNetworkStatus& operator=(const nrCNetworkStatus& other) = default;
  nrCNetworkStatus& operator=(const tag_QstNetStatus& status);

  // Appends DroppedPackets, BadPackets, TcpRequests, UdpRequests, BootTime to parent.
  bool Save(TiXmlNode* parent, nrXml& document) const;
  // Zeroes every field, then reads each child that is present; true.
  bool Load(TiXmlNode* parent, nrXml& document);
};

class nrCManagerInfo : public nrXml {
 public:
  nrCManagerInfo();  // zeroed record
  explicit nrCManagerInfo(const tag_QstManagerInfo* info);
  nrCManagerInfo(const nrCManagerInfo& other) = default;
  nrCManagerInfo& operator=(const nrCManagerInfo& other) = default;

  bool Load() override;
  bool Save() override;

  tag_QstManagerInfo Info;
};

class nrCClientInfo : public nrXml {
 public:
  nrCClientInfo();  // Version 300, everything else zero
  explicit nrCClientInfo(const tag_QstClientInfo* info);
  nrCClientInfo(const nrCClientInfo& other) = default;
  nrCClientInfo& operator=(const nrCClientInfo& other) = default;

  bool Load() override;
  bool Save() override;

  tag_QstClientInfo Info;
};

class nrCServerSchedule : public nrXml {
 public:
  nrCServerSchedule() = default;
  nrCServerSchedule(const nrCServerSchedule& other) = default;
  nrCServerSchedule& operator=(const nrCServerSchedule& other) = default;

  using nrXml::Load;
  using nrXml::Save;
  // Writes the schedule as the document ServerSchedule.
  bool Save(const tag_QstSrvSchedule& schedule);
  // Reads the seven masks (required, Sunday first) and, when Priority is present, the two
  // priorities (each missing one becomes 0); without Priority they stay as they were.
  bool Load(tag_QstSrvSchedule& schedule);
};

class nrCNotifyData : public nrXml {
 public:
  nrCNotifyData() = default;
  nrCNotifyData(const nrCNotifyData& other) = default;
  nrCNotifyData& operator=(const nrCNotifyData& other) = default;

  using nrXml::Load;
  using nrXml::Save;
  // Writes the alerts as the document Alerts.
  bool Save(const tag_NotifyData& alerts);
  // Without Alerts: false, record untouched. Otherwise the record is zeroed first; without
  // Enabled the alerts are off (all zero) and the result is true.
  bool Load(tag_NotifyData& alerts);
};
