// Value types of the client API: strings, server ids, clip formats, OS texts, metadata blobs
// and dictionaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConduitClipFormat.h"
#include "ConduitDictionary.h"
#include "ConduitOS.h"
#include "ConduitServerId.h"
#include "ConduitStr.h"

TEST(ConduitValues, EmptyStringsShareOneTextAndCompareWithNull) {
  ConduitStr a(nullptr), b(""), c("x");
  // The pointers are compared, not the characters: null and "" must lead to the very same text.
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(0u, a.length());
  EXPECT_TRUE(a.isEmpty());
  // A string made from null is empty, yet it does not equal a null pointer.
  EXPECT_FALSE(a == static_cast<const char*>(nullptr));
  EXPECT_TRUE(a != static_cast<const char*>(nullptr));
  c = c;  // self-assignment keeps the text
  EXPECT_STREQ("x", c.c_str());
  // Resetting goes back to the shared empty text, as the pointer comparison below shows.
  c.reset();
  EXPECT_EQ(a.c_str(), c.c_str());
  ConduitStrList l1, l2;
  l1.push_back("a");
  // A null entry is kept as an empty string, so the list still has two items.
  l1.push_back(nullptr);
  l2.push_back("");
  l2.push_back("a");
  EXPECT_FALSE(l1 == l2);  // order matters
  EXPECT_STREQ("", l1[1]);
}

// A text handed over is the text a const char* of it gives (up to its first NUL), and it is
// handed back whole: a document of tens of megabytes travels through without a copy.
TEST(ConduitValues, TextsHandedOverReadAsTheirCharacters) {
  // Supplies the address of the shared empty text for the check after release().
  const ConduitStr empty;
  // The second text has five characters with a NUL after "ab", so the copied and the taken string
  // must both read as "ab" with length 2. The others cover a short text, an empty one and a long
  // one.
  for (const std::string& given : {std::string("<info/>"), std::string("ab\0cd", 5), std::string(),
                                   std::string(100000, 'j')}) {
    ConduitStr copied(given.c_str());
    ConduitStr taken;
    taken = std::string(given);
    EXPECT_STREQ(taken.c_str(), copied.c_str());
    EXPECT_EQ(taken.length(), copied.length());
    EXPECT_TRUE(taken == copied);
    // Releasing hands the text out and leaves the string empty but usable, back on the shared
    // empty text.
    const std::string back = taken.release();
    EXPECT_EQ(back, std::string(copied.c_str()));
    EXPECT_TRUE(taken.isEmpty());
    EXPECT_EQ(taken.c_str(), empty.c_str());
    ConduitStr moved(std::move(copied));
    EXPECT_EQ(moved.length(), back.size());
    ConduitStrList list;
    // One entry is handed over and one is copied; both must read the same, also for the text with
    // the NUL inside.
    list.push_back(std::string(given));
    list.push_back(given.c_str());
    EXPECT_STREQ(list[0], list[1]);
    const std::vector<std::string> texts = list.release();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], texts[1]);
    // As with a single string, releasing empties the list.
    EXPECT_EQ(list.size(), 0u);
  }
}

TEST(ConduitValues, ServerIdTextsParseAndBuild) {
  // What follows the first colon decides. "7549" is a port and "NEVRA" a database, "12ab" gives
  // port 12 and no database, and "0" is taken as a database name since it is no usable port. "::1"
  // splits at its first colon into an empty address and the database ":1". In each case the id
  // text stays as given.
  struct Case {
    const char* text;
    const char* ip;
    int port;
    const char* db;
  } cases[] = {{"host:7549", "host", 7549, ""}, {"host:NEVRA", "host", 0, "NEVRA"}, {"host", "host", 0, ""},
               {"host:0", "host", 0, "0"},      {"host:12ab", "host", 12, ""},    {"::1", "", 0, ":1"}};
  for (const auto& c : cases) {
    ConduitServerId id(c.text);
    EXPECT_STREQ(c.ip, id.getIPAddr()) << c.text;
    EXPECT_EQ(c.port, id.getPort()) << c.text;
    EXPECT_STREQ(c.db, id.getDB()) << c.text;
    EXPECT_STREQ(c.text, id.getId()) << c.text;
  }
  // With port 0 the database name goes after the colon; further down, an empty name with port 5
  // puts the port there.
  EXPECT_STREQ("127.0.0.1:NEVRA", ConduitServerId("NEVRA", "127.0.0.1", 0).getId());
  ConduitServerId byPort(0, "127.0.0.1");
  // With neither a port nor a database the colon is left out, and setPort() then builds the text
  // anew.
  EXPECT_STREQ("127.0.0.1", byPort.getId());
  byPort.setPort(7549);
  EXPECT_STREQ("127.0.0.1:7549", byPort.getId());
  EXPECT_STREQ("h:5", ConduitServerId("", "h", 5).getId());
  ConduitServerId x("10.0.0.1:7549"), y(7549, "10.0.0.1");
  EXPECT_TRUE(x == y);  // the id text is not compared
  EXPECT_FALSE(ConduitServerId().isValid());
  ConduitServerId s;
  // A storage id alone, with no address, is enough to make an id valid.
  s.setStorageId("S");
  EXPECT_TRUE(s.isValid());
}

TEST(ConduitValues, ClipFormatDefaultsTagsAndScanTexts) {
  ConduitClipFormat d;
  EXPECT_EQ(24, d.bitsPerPixel());
  // Derived from the defaults: 24 bits per pixel over 3 channels.
  EXPECT_EQ(8, d.bitsPerChannel());
  EXPECT_FLOAT_EQ(30.0f, d.frameRate());
  ConduitClipFormat f(8, 8, 32, 4, 256, 25.0f, 1.0f, ConduitClipFormat::PROGRESSIVE, nullptr, nullptr, nullptr);
  // A null tag given to the constructor becomes "none", while setting null later gives an empty
  // text.
  EXPECT_STREQ("none", f.metaDataTag());
  f.setMetaDataTag(nullptr);
  EXPECT_STREQ("", f.metaDataTag());
  EXPECT_EQ(4, ConduitClipFormat::strToScanFormat("PROGRESSIVE"));
  // An unrecognised text gives -1, and -1 turns back into "unknown".
  EXPECT_EQ(-1, ConduitClipFormat::strToScanFormat("interlaced"));
  EXPECT_STREQ("unknown", ConduitClipFormat::scanFormatStr(-1));
  EXPECT_STREQ("uyvu_le", ConduitClipFormat::FORMAT_UYVY_LE());
  // Two formats share the text "iff", so the text alone does not tell them apart.
  EXPECT_STREQ("iff", ConduitClipFormat::FORMAT_TARROW());
  EXPECT_STREQ("iff", ConduitClipFormat::FORMAT_QUENNIC());
  ConduitAudioFormat a(100, 16, 2, 48000.0f, "wav", nullptr, nullptr);
  EXPECT_EQ(100, a.numSamples());
  // This constructor takes no buffer size, which then reads as 0.
  EXPECT_EQ(0, a.frameBufferSize());
  // No channels must give 0 bits per channel, not a division by zero.
  EXPECT_EQ(0, ConduitClipFormat(1, 1, 8, 0, 1.0f, 1.0f, ConduitClipFormat::FIELD_1_ODD, "", "", "").bitsPerChannel());
}

TEST(ConduitValues, OsTexts) {
  EXPECT_EQ(ConduitOS::WINNT, ConduitOS::strToOsType("windowsnt"));
  EXPECT_STREQ("Unknown", ConduitOS::OsTypeStr(7));
  // Holds only where the tests run on Linux.
  EXPECT_STREQ("Linux", ConduitOS::OsTypeStr(ConduitOS::getOSType()));
  EXPECT_TRUE(ConduitOS::isLoopBackIP("::1"));
  EXPECT_FALSE(ConduitOS::isLoopBackIP("LOCALHOST"));
  EXPECT_TRUE(ConduitOS::isLocalIP("127.0.0.1"));
  EXPECT_TRUE(ConduitOS::isLocalIP(ConduitOS::getHostName()));
  // The address comes from a block reserved for documentation, so no test machine should have it.
  EXPECT_FALSE(ConduitOS::isLocalIP("192.0.2.77"));
  EXPECT_STREQ("unknown", ConduitOS::getOSVersion());
  ConduitOS::setUserId("alice");
  EXPECT_STREQ("alice", ConduitOS::getUserId());
  // Null takes the override back. The id is kept for the whole process, so leaving it set would
  // reach later tests.
  ConduitOS::setUserId(nullptr);
  EXPECT_STRNE("alice", ConduitOS::getUserId());
}

TEST(ConduitValues, BlobsAndDictionaries) {
  ConduitMetaData::Blob blob("<x/>", "XML", 1, 2);
  // Each field is name, length, value, and the next name follows the value directly: "FORMAT 3
  // XML" runs straight into "VERSION_MAJOR". The 4 before the data is the length of "<x/>".
  EXPECT_STREQ("FORMAT 3 XMLVERSION_MAJOR 1 1VERSION_MINOR 1 2DATA 4 <x/>", blob.getRawData());
  int major = 0, minor = 0;
  EXPECT_TRUE(blob.getVersion(major, minor));
  EXPECT_EQ(1, major);
  EXPECT_EQ(2, minor);
  ConduitMetaData::Blob copy(blob);
  EXPECT_STREQ("<x/>", copy.getData());
  ConduitMetaData::Blob partial("VERSION_MAJOR 1 3");
  EXPECT_FALSE(partial.getVersion(major, minor));
  // The minor version is missing, so the call fails, but the major version it did find has already
  // replaced the 1 from above.
  EXPECT_EQ(3, major);
  // A blob without a DATA field gives null here, not an empty text.
  EXPECT_EQ(nullptr, partial.getData());
  ConduitDictionary a, b;
  a.setString("k", "v");
  a.setInteger("n", 5);
  b.setInteger("n", 5);
  b.setString("k", "v");
  EXPECT_TRUE(a == b);  // same entries in another order
  ConduitStr value("kept");
  // A missing key leaves the caller's value alone.
  EXPECT_FALSE(a.getString("missing", value));
  EXPECT_STREQ("kept", value.c_str());
  // The events hold the same entries filled in a different order, and must still be equal.
  ConduitNodeEvent e1(ConduitNodeId("n1"), "changed", a), e2(ConduitNodeId("n1"), "changed", b);
  EXPECT_TRUE(e1 == e2);
}
