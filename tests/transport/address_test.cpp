// Addresses, address texts, this machine's address, socket error numbers and the load
// monitor's arithmetic (no traffic: the byte counters are moved directly).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock/clock.h"
#include "tests/transport/testkit.h"
#include "transport/inetaddress.h"
#include "transport/loadmonitor.h"
#include "transport/netif.h"
#include "transport/sockerr.h"
#include "transport/socket.h"

namespace {

// Fills the first four bytes in the order the dotted text is read, which is network order. The
// value initialization zeroes the rest of the storage.
storage_addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  storage_addr s{};
  s.b[0] = a;
  s.b[1] = b;
  s.b[2] = c;
  s.b[3] = d;
  return s;
}

// Success is 0 here, the reverse of the POSIX function, which returns 1. The 0xEE fill makes stray
// writes visible: out[4] must still hold it after a four-byte IPv4 result.
TEST(AddressTextTest, PtonReturnsZeroOnSuccessAndLeavesOutOnFailure) {
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(fcnet::inet_pton(GAF_INET, L"10.0.0.1", out), 0);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out[3], 0x01);
  EXPECT_EQ(out[4], 0xEE);

  // A zone suffix such as %eth0 is accepted and adds nothing to the 16 address bytes.
  EXPECT_EQ(fcnet::inet_pton(GAF_INET6, L"fd00::2%eth0", out), 0);
  EXPECT_EQ(out[0], 0xFD);
  EXPECT_EQ(out[15], 0x02);

  // Filled again so that the last check of the test can show that the three failing calls left the
  // buffer alone.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_NE(fcnet::inet_pton(GAF_INET, L"10.0.0.300", out), 0);
  EXPECT_EQ(gGetLastSocketError(), WSAEINVAL);
  EXPECT_NE(fcnet::inet_pton(GAF_INET, L"fd00::2", out), 0);
  // An unknown family has its own error number, so callers can tell it from a malformed text,
  // which gives WSAEINVAL.
  EXPECT_NE(fcnet::inet_pton(7, L"10.0.0.1", out), 0);
  EXPECT_EQ(gGetLastSocketError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(out[0], 0xEE);
}

TEST(AddressTextTest, NtopAndDottedForms) {
  wchar_t text[64] = L"untouched";
  uint8_t v4[4] = {192, 0, 2, 7};
  EXPECT_STREQ(fcnet::inet_ntop(GAF_INET, v4, text, 64), L"192.0.2.7");
  uint8_t v6[16] = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_STREQ(fcnet::inet_ntop(GAF_INET6, v6, text, 64), L"fd00::2");
  // For an unknown family the returned text is the old content of the buffer, so a caller must not
  // take a non-null result as proof of success.
  wcscpy(text, L"untouched");
  EXPECT_STREQ(fcnet::inet_ntop(5, v4, text, 64), L"untouched");

  uint32_t mask = gStringToIPv4(L"255.255.255.0");
  // Read byte by byte, so the check holds on any host: the value lies in memory in network order,
  // FF FF FF 00.
  const auto* m = reinterpret_cast<const uint8_t*>(&mask);
  EXPECT_EQ(m[0], 0xFF);
  EXPECT_EQ(m[2], 0xFF);
  EXPECT_EQ(m[3], 0x00);
  // A bad text is reported as all bits set, the same bit pattern as 255.255.255.255.
  EXPECT_EQ(gStringToIPv4(L"not an address"), 0xFFFFFFFFu);
  EXPECT_STREQ(gIPv4ToString(mask), L"255.255.255.0");
}

TEST(AddressTest, ConstructionEqualityAndText) {
  GInetAddress zero;
  EXPECT_EQ(zero.Family(), 0);
  EXPECT_STREQ(zero.Address(), L"");
  EXPECT_EQ(zero.SockaddrLength(), 0u);

  // V4 sets just the leading bytes, so this is the IPv6 address fd00:: with the remaining twelve
  // bytes zero.
  GInetAddress six(V4(0xFD, 0, 0, 0), GAF_INET6);
  EXPECT_EQ(six.Family(), GAF_INET6);
  EXPECT_EQ(six.Port(), 0);

  GInetAddress a(V4(192, 0, 2, 7), GAF_INET);
  a.SetPort(3234);
  GInetAddress b(V4(192, 0, 2, 7), GAF_INET);
  b.SetPort(1);
  EXPECT_TRUE(a == b);  // ports are not compared
  EXPECT_FALSE(a == six);
  EXPECT_EQ(a.Port(), 3234);
  // Port() speaks host order and PortNetwork() wire order: 3234 is 0x0CA2, sent as 0C A2.
  EXPECT_EQ(a.PortNetwork(), htons(3234));
  EXPECT_EQ(a.IPv4Network(), htonl(0xC0000207));
  EXPECT_STREQ(a.Address(), L"192.0.2.7");

  sockaddr_storage record = a.ToSockaddr();
  const auto* in = reinterpret_cast<const sockaddr_in*>(&record);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(in->sin_port, htons(3234));
  // The round trip through the socket record has to keep family, address and port. Since ==
  // ignores the port, the port gets a check of its own.
  GInetAddress back(record);
  EXPECT_TRUE(back == a);
  EXPECT_EQ(back.Port(), 3234);

  // A record of another family leaves the address as it was, but clears the text.
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  back = unix;
  EXPECT_EQ(back.Family(), GAF_INET);
  // Address() still agrees with the address bytes that were kept, so no caller sees the cleared
  // text.
  EXPECT_STREQ(back.Address(), L"192.0.2.7");
  // Construction differs from assignment: with no earlier address to keep, the object takes over
  // the foreign family number as it is.
  EXPECT_EQ(GInetAddress(unix).Family(), AF_UNIX);

  EXPECT_EQ(gNativeFamily(GAF_INET6), AF_INET6);
  EXPECT_EQ(gLibraryFamily(AF_INET6), GAF_INET6);
}

TEST(AddressTest, SetHostResolvesTextsAndSkipsLoopback) {
  GInetAddress a(L"192.0.2.44", 80);
  EXPECT_EQ(a.Family(), GAF_INET);
  EXPECT_STREQ(a.Address(), L"192.0.2.44");
  EXPECT_EQ(a.Port(), 80);
  // A new host may change the family as well; the port set by the constructor must survive that.
  a.SetHost(L"fd00::5");
  EXPECT_EQ(a.Family(), GAF_INET6);
  EXPECT_EQ(a.Port(), 80);  // kept
  EXPECT_STREQ(a.Address(), L"fd00::5");
  // Loopback and link-local addresses never stand for a host: what is left is 127.0.0.1.
  for (const wchar_t* host : {L"::1", L"127.0.0.1", L"fe80::1", L"LOCALHOST"}) {
    GInetAddress h(host);
    EXPECT_EQ(h.Family(), GAF_INET) << static_cast<const void*>(host);
    EXPECT_STREQ(h.Address(), L"127.0.0.1");
  }
  // 127.0.0.2 is not 127.0.0.1: only that one address is skipped.
  EXPECT_STREQ(GInetAddress(L"127.0.0.2").Address(), L"127.0.0.2");
}

// A name that does not resolve (the reserved .invalid domain) is never this machine nor
// loopback: the zero address with the resolver's reason, the port kept; an empty text is
// this machine, as null and "localhost" are.
TEST(AddressTest, ANameThatDoesNotResolveIsTheZeroAddressWithItsReason) {
  GInetAddress a(L"192.0.2.44", 3234);
  EXPECT_FALSE(a.SetHost(L"no-such-host.invalid"));
  EXPECT_EQ(a.Family(), GAF_UNSPEC);
  EXPECT_STREQ(a.Address(), L"");
  EXPECT_EQ(a.Port(), 3234);
  // Which reason comes back depends on the network of the test machine, for example whether a name
  // server can be reached, so three are accepted.
  const int why = a.GetError();
  EXPECT_TRUE(why == WSAHOST_NOT_FOUND || why == WSATRY_AGAIN || why == WSANO_RECOVERY) << why;
  EXPECT_EQ(GInetAddress(L"no-such-host.invalid", 3234).Family(), GAF_UNSPEC);
  // A failed lookup does not spoil the object: the next SetHost starts afresh and succeeds.
  EXPECT_TRUE(a.SetHost(L"192.0.2.45"));
  EXPECT_STREQ(a.Address(), L"192.0.2.45");
  EXPECT_TRUE(a.SetHost(L""));
  EXPECT_TRUE(a == GInetAddress(static_cast<const wchar_t*>(nullptr)));
}

TEST(AddressTest, ThisMachineComesFromTheInterfaceListOrTheSetting) {
  GInetAddress expected;
  // The outcome depends on the machine running the test, so it is kept and selects the expectation
  // below.
  bool hasOwn = gThisMachineAddress(GAF_UNSPEC, expected);
  GInetAddress self(static_cast<const wchar_t*>(nullptr));
  GInetAddress local(L"localhost");
  if (hasOwn) {
    EXPECT_TRUE(self == expected);
    // rfind with position 0 can match only at the very start, so any result other than 0 means the
    // text does not begin with "127.".
    EXPECT_NE(std::wstring(self.Address()).rfind(L"127.", 0), 0u);
  } else {
    EXPECT_STREQ(self.Address(), L"127.0.0.1");
  }
  EXPECT_TRUE(local == self);

  gSetHostAddressSetting(L"198.51.100.3");
  EXPECT_STREQ(GInetAddress(L"localhost").Address(), L"198.51.100.3");
  // The setting is removed before the environment variable is tried, so that the variable alone
  // decides the next result.
  gSetHostAddressSetting(nullptr);
  setenv(kHostAddressEnv, "fd00::77", 1);
  EXPECT_STREQ(GInetAddress(static_cast<const wchar_t*>(nullptr)).Address(), L"fd00::77");
  GInetAddress v4;
  // The variable is still set here, yet the answer must follow the interface list: true only if an
  // own address was found above and it was IPv4.
  EXPECT_EQ(gThisMachineAddress(GAF_INET, v4), hasOwn && expected.Family() == GAF_INET);
  // The environment belongs to the whole process, so a variable left behind would change this
  // machine's address for later tests.
  unsetenv(kHostAddressEnv);
}

TEST(AddressTest, OnlyLoopbackGivesLoopback) {
  FC_EXPECT_IN_PRIVATE_NETWORK([]() -> std::string {
    GInetAddress self(static_cast<const wchar_t*>(nullptr));
    // Failures are returned as text instead of being raised by EXPECT macros; the empty text at
    // the end means success.
    if (self.Family() != GAF_INET || std::wstring(self.Address()) != L"127.0.0.1") return "not 127.0.0.1";
    GInetAddress any;
    if (gThisMachineAddress(GAF_UNSPEC, any)) return "a loopback-only machine reported an address";
    return "";
  });
}

TEST(AddressTest, ScopeIdOfLocalIPv6Addresses) {
  EXPECT_EQ(getScopeId(L""), 0);
  // An address from the documentation range is not expected on an interface, so it has no scope
  // and gives 0.
  EXPECT_EQ(getScopeId(L"2001:db8::dead"), 0);
  std::vector<GInterfaceAddress> list;
  ASSERT_TRUE(gListInterfaceAddresses(list));
  for (const GInterfaceAddress& a : list) {
    if (a.address.Family() != GAF_INET6) continue;
    // Each listed IPv6 address must lead back to the index of the interface holding it. On a
    // machine without IPv6 the loop checks nothing.
    EXPECT_EQ(getScopeId(a.address.Address()), static_cast<int>(a.index)) << a.name;
  }
}

TEST(SocketErrorTest, ErrnoMapsToWinsockNumbers) {
  struct {
    int err;
    int32_t wsa;
  } table[] = {{EAGAIN, 10035},     {EINTR, 10004},        {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},
               {ECONNRESET, 10054}, {EPIPE, 10054},        {EMSGSIZE, 10040},     {ETIMEDOUT, 10060},
               {EAFNOSUPPORT, 10047}, {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {0, 0}};
  for (auto& row : table) EXPECT_EQ(gSocketErrorFromErrno(row.err), row.wsa) << row.err;
  // An errno without an entry of its own is moved up by 10000, so ENOENT, which is 2 on Linux,
  // becomes 10002.
  EXPECT_EQ(gSocketErrorFromErrno(ENOENT), 10000 + ENOENT);
  // errno has to be set directly before the capture, as a library call in between may overwrite
  // it. The capture both returns the translated number and stores it for gGetLastSocketError.
  errno = ECONNREFUSED;
  EXPECT_EQ(gCaptureSocketError(), 10061);
  EXPECT_EQ(gGetLastSocketError(), 10061);
  EXPECT_EQ(gSocketErrorText(10061), L"Connection refused");  // the cause, without a Windows number
  EXPECT_EQ(gSocketErrorText(GSOCK_TIMEOUT).find(L"(0x"), std::wstring::npos);
  g_comm c;
  gSetLastSocketError(10054);
  EXPECT_EQ(c.GetError(), 10054);  // taken from the thread when none was stored
  // Clearing the thread's error shows that the first GetError() stored the number in the object;
  // otherwise this second call would give 0.
  gSetLastSocketError(0);
  EXPECT_EQ(c.GetError(), 10054);
}

class LoadMonitorTest : public ::testing::Test {
 protected:
  fc::clock::ManualClock clock_;
  // Must be declared after clock_: members are built in order and destroyed in reverse, so the
  // clock outlives the scope that refers to it.
  fc::clock::ScopedClockSource scoped_{clock_};
};

// The bool argument decides whether a query starts a new measuring period (true) or leaves the
// current one running (false); each direction has its own period.
TEST_F(LoadMonitorTest, RatesAreBytesPerSecond) {
  GLoadMonitor m;
  // Zero elapsed time must give a rate of 0 and not a division by zero.
  EXPECT_EQ(m.BytesPerSecondOut(false), 0u);  // no time has passed
  EXPECT_EQ(m.Sent(), gTotalSent(false));
  gAddSent(5000000);
  gAddRecv(300);
  clock_.AdvanceMs(1000);
  EXPECT_EQ(m.BytesPerSecondOut(false), 5000000u);
  EXPECT_EQ(m.BytesPerSecondIn(true), 300u);
  clock_.AdvanceMs(1000);
  // The earlier query passed false, so the period is now 2000 ms: 5000000 bytes over 2 seconds is
  // 2500000. Passing true then ends the period, which is why the later query gives 0.
  EXPECT_EQ(m.BytesPerSecondOut(true), 2500000u);
  EXPECT_EQ(m.BytesPerSecondIn(false), 0u);  // reset above
  clock_.AdvanceMs(500);
  EXPECT_EQ(m.BytesPerSecondOut(false), 0u);
  // 0xFFFFFFFF bytes in 1 ms would be about 4.3 million million per second, so the result stops at
  // the 32-bit maximum.
  EXPECT_EQ(gBytesPerSecond(0xFFFFFFFF, 1), 0xFFFFFFFFu);
}

TEST_F(LoadMonitorTest, CounterWrapStillGivesTheDifference) {
  // The counter is shared by the process and may hold bytes from earlier tests. Adding the
  // unsigned difference brings it to exactly 0xFFFFFF00 from any start.
  gAddSent(0xFFFFFF00u - gTotalSent(false));
  GLoadMonitor m;
  EXPECT_EQ(m.Sent(), 0xFFFFFF00u);
  gAddSent(0x200);
  EXPECT_EQ(gTotalSent(false), 0x100u);
  clock_.AdvanceMs(2000);
  // The unsigned difference 0x100 - 0xFFFFFF00 is 0x200, the 512 bytes really added; over 2
  // seconds that is 256, or 0x100.
  EXPECT_EQ(m.BytesPerSecondOut(false), 0x100u);
  // Passing true returns the total and sets it back to zero, which the next call confirms.
  uint32_t before = gTotalRecv(true);
  (void)before;
  EXPECT_EQ(gTotalRecv(false), 0u);
}

}  // namespace
