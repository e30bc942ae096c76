// rcConnectionInfo: the login record of this process (user, process, host) and its text form.
#include "rcApi/rcConnectionInfo.h"

#include <array>
#include <atomic>

#include "loggerBase/CoMsg.h"
#include "osal/CoProcess.h"
#include "osal/CoTime.h"
#include "osal/CoUser.h"
#include "tcp/CoIoDescriptor.h"
#include "tcp/CoIoTcpDescriptor.h"

namespace Conduit {

namespace {

// From 1: a client id of 0 stands for "no client" (getCurrentClientId with no current
// client, a delayed return's caller that has none), so no connection may have it.
std::atomic<int> gNextSerial{1};

// The table is built on first use; the language makes initialisation of a function-local static
// thread-safe, so callers need no lock. Each entry is the effect of one byte on a zero register:
// 0x80 shifts right seven times to 1, and the eighth step then gives 0xEDB88320.
const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Undoes the closing inversion of the previous call before going on, so feeding a text in two
// pieces gives the same result as feeding it whole. With n of 0 the value comes back unchanged,
// which is why crcText has to treat the empty text itself.
uint32_t crcContinue(uint32_t crc, const unsigned char* bytes, size_t n) {
  const auto& table = crcTable();
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

// A text of length 0 sets the running value to 0: both ends compute it this way.
uint32_t crcText(uint32_t crc, const std::string& text) {
  if (text.empty()) {
    return 0;
  }
  return crcContinue(crc, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Splits the value by shifts instead of reading its memory, so the byte order does not depend on
// the machine: 258 (0x102) is fed as 02 01 00 00.
uint32_t crcWord(uint32_t crc, uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return crcContinue(crc, bytes, sizeof bytes);
}

}  // namespace

// Takes a serial from the counter even if the record is never used. The record stays invalid, with
// a checksum of 0, until fillInfo or setClientInfo completes it. The presence flags start false,
// so the "undefined" group and host UUID enter neither the stream nor the checksum.
rcConnectionInfo::rcConnectionInfo()
    : valid_(false),
      userName_("undefined"),
      groupName_("undefined"),
      groupPresent_(false),
      processName_("undefined"),
      processId_(0),
      hostName_("undefined"),
      hostUUID_("undefined"),
      hostUUIDPresent_(false),
      ipAddr_("0.0.0.0"),
      serial_(gNextSerial.fetch_add(1)),
      crc_(0),
      timestamp_(0) {}

// Does not draw from the serial counter: the 0 is only a start value for the sender's IntSerial.
rcConnectionInfo::rcConnectionInfo(const char* attrStream, const CoIoDescriptor* connection)
    : valid_(true),
      groupPresent_(false),
      processId_(0),
      hostUUIDPresent_(false),
      serial_(0),
      crc_(0),
      timestamp_(0) {
  const rcAttrStream in(attrStream != nullptr ? attrStream : "");
  // Group and host UUID are optional. Their presence must be remembered, because the checksum
  // skips an absent text but is reset to 0 by a present, empty one.
  groupPresent_ = in.getStringValue("StrGroupName", groupName_);
  hostUUIDPresent_ = in.getStringValue("StrHostUUID", hostUUID_);
  bool complete = in.getStringValue("StrUserName", userName_);
  in.getStringValue("StrPassword", password_);
  // The read stands left of && so that it runs even after an earlier entry was missing; the other
  // way round, one gap would leave all later fields unread.
  complete = in.getStringValue("StrProcessName", processName_) && complete;
  complete = in.getIntValue("IntProcessId", processId_) && complete;
  complete = in.getStringValue("StrHostName", hostName_) && complete;
  complete = in.getStringValue("StrIpAddr", ipAddr_) && complete;
  complete = in.getIntValue("IntSerial", serial_) && complete;
  complete = in.getIntValue("IntTimestamp", timestamp_) && complete;
  int crc = 0;
  complete = in.getIntValue("IntCRC", crc) && complete;
  // The checksum travels as a signed decimal, so one of 0xFFFFFFFF arrives as -1 and the cast
  // restores its bits.
  crc_ = static_cast<uint32_t>(crc);
  // Missing entries are only logged. Whether the record is valid is decided by the checksum alone.
  if (!complete) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)(
        "Syntax error while parsing connection information, output values won't be accurate");
  }
  valid_ = validateCRC();
  if (!valid_) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to establish connection [%d]: checksum failed.",
                                                          serial_);
    const long long now = static_cast<long long>(CoTime::getTime() / 1000000);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Connection [%d] Timestamp: %d Age: %d Checksum 0x%X",
                                                          serial_, timestamp_,
                                                          static_cast<int>(now - timestamp_), crc_);
  }
  // Must come after validateCRC: the sender computed its checksum over the IP text it sent, so
  // replacing that text first would make the comparison fail. From here on crc_ still belongs to
  // the sent address, until a setter recomputes it.
  if (connection != nullptr) {
    connection->getPeerIP(ipAddr_);
  }
}

rcConnectionInfo::~rcConnectionInfo() = default;

void rcConnectionInfo::fillInfo(const CoIoDescriptor* connection) {
  valid_ = true;
  CoUser::getEffectiveUser(userName_);
  const bool haveHost = CoIoTcpDescriptor::getHostName(hostName_);
  groupPresent_ = CoUser::getGroup(groupName_);
  // No host UUID source exists on this side of the library: the entry is left out, as the
  // wire form allows.
  hostUUIDPresent_ = false;
  const CoProcess self;
  const bool haveName = self.getName(processName_);
  const bool haveId = self.getId(processId_);
  if (connection != nullptr) {
    connection->getSocketIP(ipAddr_);
  }
  if (!haveHost || !hostUUIDPresent_ || !groupPresent_ || !haveName || !haveId) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("User process information couldn't be adequately retrieved");
  }
  // Has to be the last step, since the checksum covers the user, group, host and IP texts set
  // above.
  updateCRC();
}

const char* rcConnectionInfo::toAttrStream() {
  // Starts from an empty stream, so that a second call does not add its entries behind those of
  // the first.
  stream_.setStream(std::string());
  stream_.addStringValue("StrUserName", userName_.c_str());
  if (groupPresent_) {
    stream_.addStringValue("StrGroupName", groupName_.c_str());
  }
  if (hostUUIDPresent_) {
    stream_.addStringValue("StrHostUUID", hostUUID_.c_str());
  }
  stream_.addStringValue("StrPassword", password_.c_str());
  stream_.addStringValue("StrProcessName", processName_.c_str());
  stream_.addIntValue("IntProcessId", processId_);
  stream_.addStringValue("StrHostName", hostName_.c_str());
  stream_.addStringValue("StrIpAddr", ipAddr_.c_str());
  stream_.addIntValue("IntSerial", serial_);
  stream_.addIntValue("IntTimestamp", timestamp_);
  // Sends the stored checksum without recomputing it, so any method that changes a covered field
  // must call updateCRC before the record is sent.
  stream_.addIntValue("IntCRC", static_cast<int>(crc_));
  return stream_.getStream();
}

// The target keeps its own serial, so a server's record does not lose its client id to the number
// the client sent. valid_ is copied and the checksum is then made afresh, so a failed check shows
// only in isValid(), not in a checksum mismatch.
void rcConnectionInfo::setClientInfo(const rcConnectionInfo& other, const CoIoDescriptor* connection) {
  valid_ = other.valid_;
  userName_ = other.userName_;
  groupName_ = other.groupName_;
  groupPresent_ = other.groupPresent_;
  password_ = other.password_;
  processName_ = other.processName_;
  processId_ = other.processId_;
  hostName_ = other.hostName_;
  hostUUID_ = other.hostUUID_;
  hostUUIDPresent_ = other.hostUUIDPresent_;
  ipAddr_ = other.ipAddr_;
  if (connection != nullptr) {
    connection->getPeerIP(ipAddr_);
  }
  updateCRC();
}

// The serial is covered by the checksum, hence the update. The unsigned value is stored as int and
// getSerial casts it back.
void rcConnectionInfo::setSerial(unsigned serial) {
  serial_ = static_cast<int>(serial);
  updateCRC();
}

void rcConnectionInfo::setTimestamp(unsigned timestamp) {
  timestamp_ = static_cast<int>(timestamp);
  updateCRC();
}

void rcConnectionInfo::logConnection() const {
  // getGroupName returns a temporary string; its c_str() stays usable because the temporary lives
  // until the end of this whole statement.
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)("Connection [%d] [%s/%s] [%s/%s] [%s/%d] ", serial_,
                                                         userName_.c_str(), getGroupName().c_str(), hostName_.c_str(),
                                                         ipAddr_.c_str(), processName_.c_str(), processId_);
}

// The order of the fields is part of the protocol: both ends must feed them alike or the check
// fails. A null group or hostUUID leaves the running value alone, whereas a pointer to an empty
// text sets it to 0.
uint32_t rcConnectionInfo::computeChecksum(const std::string& user, const std::string* group,
                                           const std::string* hostUUID, const std::string& hostName,
                                           const std::string& password, const std::string& ip, uint32_t timestamp,
                                           uint32_t serial) {
  uint32_t crc = 0;
  crc = crcText(crc, user);
  if (group != nullptr) {
    crc = crcText(crc, *group);
  }
  if (hostUUID != nullptr) {
    crc = crcText(crc, *hostUUID);
  }
  crc = crcText(crc, hostName);
  crc = crcText(crc, password);
  crc = crcText(crc, ip);
  crc = crcWord(crc, timestamp);
  crc = crcWord(crc, serial);
  return crc;
}

uint32_t rcConnectionInfo::generateCRC() const {
  // The presence flags become null pointers here, matching the entries toAttrStream leaves out.
  return computeChecksum(userName_, groupPresent_ ? &groupName_ : nullptr, hostUUIDPresent_ ? &hostUUID_ : nullptr,
                         hostName_, password_, ipAddr_, static_cast<uint32_t>(timestamp_),
                         static_cast<uint32_t>(serial_));
}

}  // namespace Conduit
