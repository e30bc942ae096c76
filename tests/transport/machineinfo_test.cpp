// This machine's MAC and description, checked against what the system itself says.
#include "transport/machineinfo.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <string>

#include "tests/transport/testkit.h"
#include "transport/inetaddress.h"
#include "transport/netif.h"

namespace {

// A file that cannot be opened gives an empty string, which the callers take as "not there".
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The hardware address of an interface as the kernel shows it, as a colon text.
std::wstring SysfsMac(const std::string& ifName) {
  // The kernel writes six lower-case hex pairs. They are raised to upper case and get two zero
  // pairs added, to match the library's eight-byte form.
  std::string text = FirstLine("/sys/class/net/" + ifName + "/address");
  std::wstring out;
  for (char c : text) out.push_back(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(c))));
  return out + L":00:00";
}

std::wstring MacText(const tag_GMAC& mac) {
  // Eight pairs and seven colons make 23 characters, and the terminating zero fills the 24th.
  wchar_t text[24];
  gMac2String(&mac, text);
  return text;
}

TEST(MacAddressTest, ComesFromTheInterfaceOfThisMachinesAddress) {
  GInetAddress own;
  std::string ifName;
  tag_GMAC mac{};
  // Must succeed and give a non-null address on any machine, so it is checked before the test may
  // be skipped.
  ASSERT_TRUE(gGetMacAddress(&mac, GAF_INET));
  EXPECT_FALSE(gIsMacNull(&mac));
  // The call fills ifName before the later conditions read it, so their order matters. Type 1 is
  // the kernel's number for Ethernet; other kinds need not have a six-byte address to compare.
  if (!gThisMachineAddress(GAF_INET, own, &ifName) || ifName.empty() ||
      FirstLine("/sys/class/net/" + ifName + "/type") != "1") {
    GTEST_SKIP() << "no Ethernet interface holds an IPv4 address here";
  }
  EXPECT_EQ(MacText(mac), SysfsMac(ifName));
  EXPECT_EQ(mac.b[6], 0);
  EXPECT_EQ(mac.b[7], 0);
}

TEST(MacAddressTest, SettingAndEnvironmentOverride) {
  setenv(kHostMacEnv, "02:AA:BB:CC:DD:EE:12:34", 1);
  tag_GMAC mac{};
  gGetMacAddress(&mac, 0);
  // All eight bytes come from the variable, unlike an interface address, whose last two are zero.
  EXPECT_EQ(MacText(mac), L"02:AA:BB:CC:DD:EE:12:34");
  tag_GMAC setting = {{0x02, 1, 2, 3, 4, 5, 0, 0}};
  gSetMacSetting(&setting);
  // The variable is still set, so this shows that the setting wins over the environment.
  gGetMacAddress(&mac, 0);
  EXPECT_TRUE(mac == setting);
  // Null takes the setting away; otherwise it would hide the variable tried next.
  gSetMacSetting(nullptr);
  setenv(kHostMacEnv, "000000000000", 1);  // a null MAC is never used
  gGetMacAddress(&mac, 0);
  EXPECT_FALSE(gIsMacNull(&mac));
  unsetenv(kHostMacEnv);
}

TEST(MacAddressTest, DerivedMacIsStableLocalAndUnicast) {
  tag_GMAC a = gDerivedMac("3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_TRUE(a == gDerivedMac("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  // The two ids differ only in their last digit, so the whole id must take part in the result.
  EXPECT_FALSE(a == gDerivedMac("3d1219c7c4c5404aaa1f6d2a48adfda5"));
  // In the first byte, bit 0 marks a multicast address and bit 1 a locally administered one. The
  // mask 0x03 must leave 0x02, which keeps a made-up address apart from those assigned to
  // manufacturers.
  EXPECT_EQ(a.b[0] & 0x03, 0x02);  // locally administered, not multicast
  EXPECT_EQ(a.b[6], 0);
  EXPECT_EQ(a.b[7], 0);
  EXPECT_FALSE(gIsMacNull(&a));
  EXPECT_EQ(MacText(gDerivedMac("")), MacText(gDerivedMac("")));
  tag_GMAC empty = gDerivedMac("");
  EXPECT_FALSE(gIsMacNull(&empty));
}

TEST(MacAddressTest, MachineWithOnlyLoopbackUsesItsMachineId) {
  FC_EXPECT_IN_PRIVATE_NETWORK([]() -> std::string {
    std::string id = FirstLine("/etc/machine-id");
    // The second file is read only when the first gives nothing. The expected address can match
    // only if the library picks the same id, so this order has to follow the library's.
    if (id.empty()) id = FirstLine("/var/lib/dbus/machine-id");
    if (id.empty()) return "skip: this machine has no machine id";
    tag_GMAC mac{};
    gGetMacAddress(&mac, GAF_INET);
    tag_GMAC expected = gDerivedMac(id);
    if (!(mac == expected)) return "not the machine-id MAC";
    // A second call into a fresh structure shows that the derived address does not change between
    // calls.
    tag_GMAC again{};
    gGetMacAddress(&again, GAF_INET);
    return mac == again ? "" : "not stable";
  });
}

TEST(MacClassTest, TextFormsAndTheInvertedValidTest) {
  gCMac a;
  EXPECT_TRUE(a.Valid());  // true for a null address, as callers expect
  a.FromStr(L"00:1A:2B:3C:4D:5E");
  gCMac b;
  b.FromStr(L"001A2B3C4D5E");
  // Texts with and without colons give the same address, and the two bytes that six pairs do not
  // name become zero, as the printed forms below show.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a.Valid());
  wchar_t text[24];
  EXPECT_STREQ(a.ToStr(text), L"00:1A:2B:3C:4D:5E:00:00");
  EXPECT_STREQ(a.ToStrCondensed(text), L"001A2B3C4D5E0000");
  gCMac c;
  ASSERT_TRUE(c.Init());
  tag_GMAC direct{};
  // Init() takes no family, so the direct call asks with the family of this machine's own address
  // to arrive at the same interface.
  gGetMacAddress(&direct, GInetAddress(static_cast<const wchar_t*>(nullptr)).Family());
  EXPECT_TRUE(*c.Mac() == direct);
}

TEST(SysInfoTest, DescribesThisMachine) {
  tag_GSYSINFO info{};
  gSysInfo(&info, L"/tmp/");
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  // Both factors are widened first, because the product can pass 32 bits where long is that small.
  uint64_t memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  // The integer field holds 32 bits and stops at its maximum from 4 GiB upwards; the float field
  // carries the real size.
  EXPECT_EQ(info.TotalMemory, memory > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(memory));
  // Compared within one percent, as a float cannot hold a large byte count exactly.
  EXPECT_NEAR(info.TotalMemoryF, static_cast<float>(memory), static_cast<float>(memory) * 0.01f);
  EXPECT_EQ(info.NumCpus, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(std::wstring(info.Platform).rfind(L"Linux ", 0), 0u);

  // gethostname may leave a name that was cut without its zero byte. The zeroed buffer and the
  // length one short keep the text terminated.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::wstring name;
  // The expected name ends at the first dot and is in lower case, so "Node7.example" gives
  // "node7". The cast is needed because tolower is undefined for negative char values.
  for (char* p = host; *p && *p != '.'; ++p) name.push_back(static_cast<wchar_t>(std::tolower(static_cast<unsigned char>(*p))));
  EXPECT_EQ(std::wstring(info.ComputerName), name);
  wchar_t machine[256];
  gGetMachineName(machine);
  EXPECT_EQ(std::wstring(machine), name);
  EXPECT_NE(info.User[0], 0);

  GInetAddress own;
  if (gThisMachineAddress(GAF_UNSPEC, own)) {
    EXPECT_STREQ(info.IPAddress, own.Address());
    EXPECT_NE(std::wstring(info.IPAddress).rfind(L"127.", 0), 0u);
  } else {
    EXPECT_STREQ(info.IPAddress, L"127.0.0.1");
  }
  tag_GMAC mac{};
  // Asked with the same family as the machine's own address, so that both values describe the same
  // interface.
  gGetMacAddress(&mac, GInetAddress(static_cast<const wchar_t*>(nullptr)).Family());
  EXPECT_TRUE(info.Mac == mac);
  EXPECT_GT(info.WorkDiskSpace, 0u);

  // Without a path there is no disk to measure, and the field stays 0.
  tag_GSYSINFO noPath{};
  gSysInfo(&noPath, nullptr);
  EXPECT_EQ(noPath.WorkDiskSpace, 0u);
}

// The expected bytes fit an exchange, within each pair, of the bits set in 0x5A: FF 00 becomes A5
// 5A, and 5A A5 becomes 00 FF.
TEST(ManglerTest, ExchangesBitsBetweenPairsAndUndoesItself) {
  const uint8_t in[4] = {0xFF, 0x00, 0x5A, 0xA5};
  uint8_t once[4], twice[4];
  ASSERT_TRUE(gMangle(in, once, 4));
  EXPECT_EQ(once[0], 0xA5);
  EXPECT_EQ(once[1], 0x5A);
  EXPECT_EQ(once[2], 0x00);
  EXPECT_EQ(once[3], 0xFF);
  // The same call undoes the change, so no separate inverse function is needed.
  ASSERT_TRUE(gMangle(once, twice, 4));
  EXPECT_EQ(std::memcmp(in, twice, 4), 0);
  // Bytes are worked on in pairs, so an odd length is refused, and so is an empty one.
  EXPECT_FALSE(gMangle(in, once, 0));
  EXPECT_FALSE(gMangle(in, once, 3));
}

}  // namespace
