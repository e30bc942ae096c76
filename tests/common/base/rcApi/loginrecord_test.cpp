// The login record: its wire form byte for byte, and its checksum recomputed here with zlib.
#include <cstdint>
#include <string>
#include <zlib.h>

#include <gtest/gtest.h>

#include "osal/CoUser.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcConnectionInfo.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tests/common/base/rcApi/log_capture.h"
#include "tests/common/base/tcp/socket_helpers.h"

using Conduit::rcAttrStream;
using Conduit::rcConnectionInfo;

namespace {

// The checksum rule, computed independently: zlib's crc32 continued over each text, where a
// text of length 0 sets the value to 0, then the timestamp and serial little-endian.
uint32_t referenceCrc(const std::vector<std::string>& texts, uint32_t timestamp, uint32_t serial) {
  uLong crc = 0;
  for (const std::string& t : texts) {
    crc = t.empty() ? 0 : crc32(crc, reinterpret_cast<const Bytef*>(t.data()), static_cast<uInt>(t.size()));
  }
  // Split by shifts so the order does not depend on the machine: serial 3 gives the bytes 3, 0, 0,
  // 0.
  const unsigned char ts[4] = {static_cast<unsigned char>(timestamp), static_cast<unsigned char>(timestamp >> 8),
                               static_cast<unsigned char>(timestamp >> 16), static_cast<unsigned char>(timestamp >> 24)};
  const unsigned char se[4] = {static_cast<unsigned char>(serial), static_cast<unsigned char>(serial >> 8),
                               static_cast<unsigned char>(serial >> 16), static_cast<unsigned char>(serial >> 24)};
  crc = crc32(crc, ts, 4);
  crc = crc32(crc, se, 4);
  return static_cast<uint32_t>(crc);
}

struct Fields {
  std::string user = "alice";
  // Null means absent, from both the text and the checksum. An empty string would differ: it would
  // be written with length 0 and reset the checksum.
  const char* group = nullptr;
  const char* uuid = nullptr;
  std::string password;
  std::string process = "submit";
  int pid = 4242;
  std::string host = "render7";
  std::string ip = "10.0.0.12";
  int serial = 3;
  int timestamp = 1700000000;
};

// Adds the entries in the order in which toAttrStream writes them, since the tests compare whole
// texts. The checksum is a parameter so that a test can also build a record with a wrong one.
std::string wireText(const Fields& f, int crc) {
  rcAttrStream s;
  s.addStringValue("StrUserName", f.user.c_str());
  if (f.group) s.addStringValue("StrGroupName", f.group);
  if (f.uuid) s.addStringValue("StrHostUUID", f.uuid);
  s.addStringValue("StrPassword", f.password.c_str());
  s.addStringValue("StrProcessName", f.process.c_str());
  s.addIntValue("IntProcessId", f.pid);
  s.addStringValue("StrHostName", f.host.c_str());
  s.addStringValue("StrIpAddr", f.ip.c_str());
  s.addIntValue("IntSerial", f.serial);
  s.addIntValue("IntTimestamp", f.timestamp);
  s.addIntValue("IntCRC", crc);
  return s.getStreamStr();
}

uint32_t referenceFor(const Fields& f) {
  std::vector<std::string> texts = {f.user};
  if (f.group) texts.push_back(f.group);
  if (f.uuid) texts.push_back(f.uuid);
  // The checksum has its own order: host, password, address, although the password comes before
  // the host in the text. Process name and id are not covered.
  texts.insert(texts.end(), {f.host, f.password, f.ip});
  return referenceCrc(texts, static_cast<uint32_t>(f.timestamp), static_cast<uint32_t>(f.serial));
}

TEST(LoginRecord, WireFormIsExact) {
  Fields f;
  const uint32_t crc = referenceFor(f);
  const std::string text = wireText(f, static_cast<int>(crc));
  // The first 60 characters are 19 for the user, 14 for the empty password, 23 for the process
  // name and the first 4 of the next name.
  EXPECT_EQ(text.substr(0, 60),
            "StrUserName 5 aliceStrPassword 0 StrProcessName 6 submitIntP");
  rcConnectionInfo info(text.c_str(), nullptr);
  ASSERT_TRUE(info.isValid());
  EXPECT_EQ(info.toAttrStream(), text);
  EXPECT_EQ(info.getUserName(), "alice");
  // An absent group reads as "undefined", but that placeholder must not be written back, as the
  // last check makes sure.
  EXPECT_EQ(info.getGroupName(), "undefined");
  EXPECT_EQ(info.getProcessId(), 4242);
  EXPECT_EQ(info.getSerial(), 3u);
  EXPECT_EQ(info.getTimestamp(), 1700000000u);
  EXPECT_EQ(std::string(info.toAttrStream()).find("StrGroupName"), std::string::npos);
}

TEST(LoginRecord, ChecksumMatchesAnIndependentComputation) {
  // Case 0 keeps the defaults. Case 2 is the one where user and host reach the result, because its
  // password is not empty and so resets nothing. Case 4 takes the largest signed serial and a
  // timestamp of 0.
  std::vector<Fields> cases(5);
  cases[1].group = "artists";
  cases[1].uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  cases[2].password = "secret";  // only for the computation: clients send an empty one
  cases[3].user = "";
  cases[4].serial = 0x7FFFFFFF;
  cases[4].timestamp = 0;
  for (const Fields& f : cases) {
    const uint32_t expected = referenceFor(f);
    // The three empty texts after the user reset the value, so what remains is the checksum of
    // eight zero bytes, whoever the user is.
    EXPECT_EQ(rcConnectionInfo::computeChecksum(f.user, nullptr, nullptr, "", "", "", 0, 0),
              referenceCrc({f.user, "", "", ""}, 0, 0));
    // computeChecksum takes group and UUID by pointer, so these strings give it something to point
    // to; null is passed when the field is absent.
    const std::string group = f.group ? f.group : "";
    const std::string uuid = f.uuid ? f.uuid : "";
    EXPECT_EQ(rcConnectionInfo::computeChecksum(f.user, f.group ? &group : nullptr, f.uuid ? &uuid : nullptr, f.host,
                                                f.password, f.ip, static_cast<uint32_t>(f.timestamp),
                                                static_cast<uint32_t>(f.serial)),
              expected);
    // Sends the same value through the text form, where the receiver has to reach it again from
    // the parsed fields.
    rcConnectionInfo info(wireText(f, static_cast<int>(expected)).c_str(), nullptr);
    EXPECT_TRUE(info.isValid()) << f.user << " " << f.serial;
  }
  // With the empty password the names play no part: only IP, timestamp and serial count.
  Fields a, b;
  b.user = "bob";
  b.host = "elsewhere";
  b.group = "g";
  EXPECT_EQ(referenceFor(a), referenceFor(b));
  EXPECT_EQ(referenceFor(a), referenceCrc({a.ip}, static_cast<uint32_t>(a.timestamp), static_cast<uint32_t>(a.serial)));
}

TEST(LoginRecord, ChecksumTravelsAsASignedNumber) {
  // Find a serial whose checksum has the top bit set.
  Fields f;
  uint32_t crc = 0;
  for (f.serial = 0; f.serial < 1000; ++f.serial) {
    crc = referenceFor(f);
    // Leaves the loop with f.serial still belonging to crc, so the record built below is
    // consistent.
    if (crc >= 0x80000000u) break;
  }
  ASSERT_GE(crc, 0x80000000u);
  const std::string text = wireText(f, static_cast<int>(crc));
  const std::string signedText = std::to_string(static_cast<int32_t>(crc));
  // The length counts the minus sign: 0x80000000 would travel as -2147483648 with length 11.
  EXPECT_NE(text.find("IntCRC " + std::to_string(signedText.size()) + " " + signedText), std::string::npos);
  rcConnectionInfo info(text.c_str(), nullptr);
  EXPECT_TRUE(info.isValid());
  // Read back as unsigned, the negative number gives the original 32 bits again.
  EXPECT_EQ(info.getChecksum(), crc);
}

TEST(LoginRecord, DamagedOrIncompleteRecordsAreInvalid) {
  Fields f;
  const uint32_t crc = referenceFor(f);
  {
    conduit_test::LogCapture log;
    rcConnectionInfo wrong(wireText(f, static_cast<int>(crc + 1)).c_str(), nullptr);
    EXPECT_FALSE(wrong.isValid());
    // The number in brackets is the serial of the rejected record, 3 by default in Fields.
    EXPECT_TRUE(log.contains("Unable to establish connection [3]: checksum failed."));
  }
  {
    conduit_test::LogCapture log;
    std::string text = wireText(f, static_cast<int>(crc));
    rcAttrStream s(text);
    // The temporary iterator works on the text of s itself: it blanks the name, so the reader
    // finds no checksum entry.
    rcAttrStream::Iterator(s).remove("IntCRC");
    rcConnectionInfo missing(s.getStream(), nullptr);
    EXPECT_FALSE(missing.isValid());
    EXPECT_TRUE(log.contains("Syntax error while parsing connection information, output values won't be accurate"));
  }
  // Parses as a single entry named "not" with an empty value, so none of the record's fields is
  // present.
  rcConnectionInfo garbage("not a record", nullptr);
  EXPECT_FALSE(garbage.isValid());
}

TEST(LoginRecord, SerialsAreConsecutive) {
  rcConnectionInfo a;
  rcConnectionInfo b;
  // Each new record draws the next serial, so the difference is 1 only while no other record is
  // created in between.
  EXPECT_EQ(b.getSerial(), a.getSerial() + 1);
  EXPECT_FALSE(a.isValid());
  EXPECT_EQ(a.getUserName(), "undefined");
  EXPECT_EQ(a.getIpAddr(), "0.0.0.0");
}

TEST(LoginRecord, FillInfoUsesThisProcessAndTheConnection) {
  conduit_test::PlainListener listener;
  // Nothing here accepts the connection; the system completes it from the listener's queue, which
  // is enough to give it a peer address.
  Conduit::CoIoTcpDescriptor connection("127.0.0.1", listener.port, 0, 0, 10);
  ASSERT_EQ(connection.lastError(), "");
  rcConnectionInfo info;
  info.fillInfo(&connection);
  // Valid at once, so fillInfo also computes the checksum over what it has filled in.
  EXPECT_TRUE(info.isValid());
  std::string user;
  Conduit::CoUser::getEffectiveUser(user);
  EXPECT_EQ(info.getUserName(), user);
  EXPECT_EQ(info.getIpAddr(), "127.0.0.1");
  EXPECT_EQ(info.getProcessId(), static_cast<int>(::getpid()));
  EXPECT_FALSE(info.getProcessName().empty());
  // What the client sends, the server accepts.
  rcConnectionInfo received(info.toAttrStream(), nullptr);
  EXPECT_TRUE(received.isValid());
  EXPECT_EQ(received.getSerial(), info.getSerial());
  // The server's copy takes the connection's peer address and keeps its own serial.
  rcConnectionInfo serverSide;
  // Drawn after the serial of info, which received carries, so the two differ and a copied serial
  // would be noticed.
  const unsigned serial = serverSide.getSerial();
  serverSide.setClientInfo(received, &connection);
  EXPECT_TRUE(serverSide.isValid());
  EXPECT_EQ(serverSide.getSerial(), serial);
  EXPECT_EQ(serverSide.getUserName(), user);
}

}  // namespace
