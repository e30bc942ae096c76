// rcConnectionInfo: the login record a client presents when it opens a remote-call
// connection, and that the server keeps for the connection afterwards.
//
// Wire form (the value of the built-in method "_login"): an attribute stream with, in order,
// StrUserName, StrGroupName (only when a group is present), StrHostUUID (only when present),
// StrPassword, StrProcessName, IntProcessId, StrHostName, StrIpAddr, IntSerial, IntTimestamp,
// IntCRC (the checksum as a signed 32-bit decimal).
//
// Checksum: CRC-32 (reflected polynomial 0xEDB88320, inverted before and after, continued like
// zlib's crc32) over user, group (when present), host UUID (when present), host name, password
// and IP text, then the timestamp and the serial as 4 bytes each, least significant first. A
// text of length 0 sets the running value to 0 instead of leaving it unchanged; both ends
// compute it this way. With the empty password clients send, the checksum depends only on the
// IP text, the timestamp and the serial.
//
// The checksum detects damage, not impostors: every name in the record is what the sender
// says it is. Only the peer address (which the server puts in place of the sent one) is
// trustworthy; decisions about access must not rest on the names alone. The record's text is
// never logged (logConnection shows the identity without the password).
//
// Serials come from one process-wide atomic counter starting at 1: every default-made record
// takes the next one, so on a server each accepted connection's serial is its client id, and
// no client has the id 0 (which means "no client"). A record belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "rcApi/rcAttrStream.h"

namespace Conduit {

class CoIoDescriptor;

class rcConnectionInfo {
 public:
  rcConnectionInfo();
  // Rebuilds a received record and checks its checksum; with a connection, the IP address
  // then becomes the connection's peer address.
  rcConnectionInfo(const char* attrStream, const CoIoDescriptor* connection);
  rcConnectionInfo(const rcConnectionInfo&) = default;
  rcConnectionInfo& operator=(const rcConnectionInfo&) = default;
  virtual ~rcConnectionInfo();

  // Fills the record with this process's identity (and the connection's local address).
  void fillInfo(const CoIoDescriptor* connection);
  // The wire form; the text stays valid until the next call or the record's end.
  const char* toAttrStream();
  // Copies the identity of other (not serial and timestamp); with a connection the IP becomes
  // its peer address. The checksum is recomputed.
  void setClientInfo(const rcConnectionInfo& other, const CoIoDescriptor* connection);
  void setSerial(unsigned serial);
  void setTimestamp(unsigned timestamp);
  void logConnection() const;

  bool isValid() const { return valid_; }
  unsigned getSerial() const { return static_cast<unsigned>(serial_); }
  unsigned getTimestamp() const { return static_cast<unsigned>(timestamp_); }
  int getProcessId() const { return processId_; }
  const std::string& getUserName() const { return userName_; }
  std::string getGroupName() const { return groupPresent_ ? groupName_ : std::string("undefined"); }
  const std::string& getHostName() const { return hostName_; }
  const std::string& getHostUUID() const { return hostUUID_; }
  const std::string& getProcessName() const { return processName_; }
  const std::string& getIpAddr() const { return ipAddr_; }
  uint32_t getChecksum() const { return crc_; }

  // The checksum over the given fields (the rule of the header comment).
  static uint32_t computeChecksum(const std::string& user, const std::string* group, const std::string* hostUUID,
                                  const std::string& hostName, const std::string& password,
                                  const std::string& ip, uint32_t timestamp, uint32_t serial);

 private:
  void updateCRC() { crc_ = generateCRC(); }
  uint32_t generateCRC() const;
  bool validateCRC() const { return generateCRC() == crc_; }

  rcAttrStream stream_;
  bool valid_;
  std::string userName_;
  std::string groupName_;
  bool groupPresent_;
  std::string password_;
  std::string processName_;
  int processId_;
  std::string hostName_;
  std::string hostUUID_;
  bool hostUUIDPresent_;
  std::string ipAddr_;
  int serial_;
  uint32_t crc_;
  int timestamp_;
};

}  // namespace Conduit
