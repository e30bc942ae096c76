// The attribute stream's text format, byte for byte, and its lookups.
#include <clocale>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "rcApi/rcAttrStream.h"
#include "tests/common/base/rcApi/log_capture.h"

using Conduit::rcAttrStream;

namespace {

// Builds streams with the writers or parses literal texts, then compares the stored bytes and what
// lookups and iterators return. An entry is a name, a blank, the value's length in decimal, a
// blank and that many bytes, with nothing between entries, so the length alone tells where the
// next name begins. Replacing or removing an entry overwrites its name with blanks; the rest stays
// in the text as a dead entry that walks skip. Iterators hold a position that find and next move.
// The string below is the message that tells a walk stopped by damage from one that reached the
// end.
const char kParseError[] = "Error parsing attribute stream.";

TEST(AttrStream, WritersProduceTheExactText) {
  rcAttrStream s;
  s.addStringValue("a", "xyz");
  s.addStringValue("b", "1 2");
  s.addIntValue("i", -42);
  // The unsigned writers use lower-case hexadecimal and count the prefix in the length: 31 becomes
  // 0x1f with length 4, and 0 becomes 0x0 with length 3.
  s.addUInt32Value("h", 31);
  s.addUInt32Value("z", 0);
  s.addUInt64Value("w", 0x1234567890abcdefull);
  s.addBoolValue("t", true);
  s.addBoolValue("f", false);
  s.addFloatValue("g", 1.5f);
  s.addStringValue("e", "");
  EXPECT_EQ(s.getStreamStr(),
            "a 3 xyz"
            "b 3 1 2"
            "i 3 -42"
            "h 4 0x1f"
            "z 3 0x0"
            "w 18 0x1234567890abcdef"
            "t 1 1"
            "f 1 0"
            "g 3 1.5"
            "e 0 ");
  // An entry appended to a text with no lookup is written alike, and a stream reads it.
  std::string text;
  // The caller passes the length, 6 for "Id 1 x". The next name follows the value directly, which
  // gives "x10 0 " in the joined text.
  rcAttrStream::appendEntry(text, "0", "Id 1 x", 6);
  rcAttrStream::appendEntry(text, "10", "", 0);
  EXPECT_EQ(text, "0 6 Id 1 x10 0 ");
  std::string value;
  // The value itself looks like an entry, so a reader that searched for names instead of skipping
  // by length would go astray here.
  EXPECT_TRUE(rcAttrStream(text).getStringValue("0", value));
  EXPECT_EQ(value, "Id 1 x");
}

TEST(AttrStream, FloatsAreWrittenAndReadInTheCLocale) {
  // Copied into a string because a later setlocale call may overwrite the buffer that the returned
  // pointer refers to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  }
  rcAttrStream s;
  s.addFloatValue("g", 1.5f);
  s.addFloatValue("big", 1234567.0f);
  float v = 0;
  // Read while the German locale is still active: a parser that follows the locale expects a comma
  // and would stop at the point, giving 1.
  EXPECT_TRUE(s.getFloatValue("g", v));
  float big = 0;
  EXPECT_TRUE(s.getFloatValue("big", big));
  // The locale belongs to the whole process, so it is put back before the checks and before other
  // tests run.
  std::setlocale(LC_ALL, saved.c_str());
  // Six significant digits are written, so 1234567 becomes 1.23457e+06, 11 characters, and reads
  // back as 1234570.
  EXPECT_EQ(s.getStreamStr(), "g 3 1.5big 11 1.23457e+06");
  EXPECT_FLOAT_EQ(v, 1.5f);
  EXPECT_FLOAT_EQ(big, 1234570.0f);
}

TEST(AttrStream, ReadsTheExampleText) {
  rcAttrStream s("a 3 xyzb 3 1 2");
  std::string a, b;
  EXPECT_TRUE(s.getStringValue("a", a));
  EXPECT_TRUE(s.getStringValue("b", b));
  EXPECT_EQ(a, "xyz");
  EXPECT_EQ(b, "1 2");
  rcAttrStream::ConstIterator it(s);
  EXPECT_EQ(it.getSize(), 2);
}

TEST(AttrStream, ValuesMayHoldAnyByteButNul) {
  rcAttrStream s;
  // Twelve bytes that begin like an entry and hold line ends and blanks; a count of 2 below shows
  // that none of it was taken for a third entry.
  const std::string tricky = "b 1 x\n\r\t 99 ";
  s.addStringValue("v", tricky.c_str());
  s.addStringValue("n", "after");
  std::string v, n;
  EXPECT_TRUE(s.getStringValue("v", v));
  EXPECT_TRUE(s.getStringValue("n", n));
  EXPECT_EQ(v, tricky);
  EXPECT_EQ(n, "after");
  EXPECT_EQ(rcAttrStream::ConstIterator(s).getSize(), 2);
}

TEST(AttrStream, ReplacingBlanksTheOldEntryInPlace) {
  rcAttrStream s;
  s.addStringValue("a", "x");
  s.addStringValue("a", "y");
  // The old name turns into one blank in front of its separator, and the new entry goes to the
  // end, so replacing makes the text longer.
  EXPECT_EQ(s.getStreamStr(), "  1 xa 1 y");
  std::string v;
  EXPECT_TRUE(s.getStringValue("a", v));
  EXPECT_EQ(v, "y");
  EXPECT_EQ(rcAttrStream::ConstIterator(s).getSize(), 1);

  // A longer name leaves as many blanks; a third value adds a second dead entry.
  rcAttrStream t;
  t.addStringValue("name", "1");
  t.addStringValue("k", "v");
  t.addStringValue("name", "22");
  t.addStringValue("name", "333");
  // Each dead "name" leaves four blanks plus the separator, hence five blanks before the lengths 1
  // and 2.
  EXPECT_EQ(t.getStreamStr(), "     1 1k 1 v     2 22name 3 333");
  EXPECT_TRUE(t.getStringValue("name", v));
  EXPECT_EQ(v, "333");
  EXPECT_EQ(rcAttrStream::ConstIterator(t).getSize(), 2);
}

TEST(AttrStream, IteratorRemoveBlanksOnlyTheFirstMatch) {
  // Parsed text may hold the same name twice. Once the first is blanked, a lookup finds the
  // second.
  rcAttrStream s("a 1 xa 1 yb 1 z");
  rcAttrStream::Iterator it(s);
  it.remove("a");
  EXPECT_EQ(s.getStreamStr(), "  1 xa 1 yb 1 z");
  it.remove("nosuch");
  EXPECT_EQ(s.getStreamStr(), "  1 xa 1 yb 1 z");
  std::string v;
  EXPECT_TRUE(s.getStringValue("a", v));
  EXPECT_EQ(v, "y");
}

TEST(AttrStream, EqualityIgnoresOrderAndDeadEntries) {
  rcAttrStream ab("a 1 xb 1 y");
  rcAttrStream ba("b 1 ya 1 x");
  // The leading entry has a blank name and the value q, so it takes no part in the comparison.
  rcAttrStream dead("  1 qa 1 xb 1 y");
  rcAttrStream other("a 1 xb 1 z");
  rcAttrStream more("a 1 xb 1 yc 1 z");
  rcAttrStream longer("a 2 xxb 1 y");
  EXPECT_TRUE(ab == ba);
  EXPECT_TRUE(ab == dead);
  EXPECT_FALSE(ab == other);
  EXPECT_FALSE(ab == more);
  EXPECT_FALSE(ab == longer);
  EXPECT_TRUE(rcAttrStream() == rcAttrStream("  1 x"));
}

TEST(AttrStream, LookupMatchesFullNamesAndWrapsOnce) {
  rcAttrStream s("abc 1 x");
  std::string v = "unchanged";
  // "ab" is only the beginning of "abc" and must not match. A failed lookup, also one with a null
  // name, returns false and leaves the output as it was.
  EXPECT_FALSE(s.getStringValue("ab", v));
  EXPECT_FALSE(s.getStringValue(nullptr, v));
  EXPECT_EQ(v, "unchanged");

  rcAttrStream t("a 1 xb 1 y");
  rcAttrStream::ConstIterator it(t);
  unsigned start = 0, length = 0;
  ASSERT_TRUE(it.find("b", start, length));
  // The offset is that of the value, not the name: in "a 1 xb 1 y" the name b is at 5 and its
  // value y at 9.
  EXPECT_EQ(start, 9u);
  ASSERT_TRUE(it.find("a", start, length));  // wraps to the start
  EXPECT_EQ(start, 4u);
  // The position is now just past a: the next entry read is b.
  unsigned ns, nl, vs, vl;
  ASSERT_TRUE(it.next(ns, nl, vs, vl));
  EXPECT_EQ(it.getData().substr(ns, nl), "b");
  // A failed lookup puts the position back where its walk began.
  rcAttrStream::ConstIterator again(t);
  // Moves the position to offset 5, so that going back there can be told from going back to the
  // start of the text.
  ASSERT_TRUE(again.find("a", start, length));
  EXPECT_FALSE(again.find("zz", start, length));
  ASSERT_TRUE(again.next(ns, nl, vs, vl));
  EXPECT_EQ(again.getData().substr(ns, nl), "b");
}

TEST(AttrStream, MalformedTextsEndTheWalk) {
  struct Case {
    const char* text;
    int liveEntries;
    bool logsError;
  };
  // liveEntries counts what is read before the damage: "a 1 xb 5 yz" yields a, then stops at b
  // because only two of its five bytes exist.
  const Case cases[] = {
      {"abc", 0, false},                // no blank at all: simply empty
      {"", 0, false},
      {"a 1", 0, true},                 // no blank after the length
      {"a ", 0, true},                  // nothing after the name
      {"a 1 xb 5 yz", 1, true},         // length past the end of the text
      {"a 1 xb -5 yz", 1, true},        // negative length
      {"a 1 xb 99999999999999999999 y", 1, true},
      {"a   1 x", 1, false},            // several blanks before the length are accepted
      {"a 1abc xb 1 y", 2, false},      // leading digits of the length count
      {"a q x", 1, false},              // no digits: length 0, value empty
      {" 1 xa 1 y", 1, false},          // text that begins with a blank: skipped
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps one case's error out of the next, and it is installed
    // before the stream exists.
    conduit_test::LogCapture log;
    rcAttrStream s(c.text);
    rcAttrStream::ConstIterator it(s);
    EXPECT_EQ(it.getSize(), c.liveEntries) << c.text;
    EXPECT_EQ(log.count(kParseError) > 0, c.logsError) << c.text;
  }
  // Without digits the length is 0, so the value ends before x and the next name reads as xb.
  rcAttrStream q("a q xb 1 y");
  std::string v;
  EXPECT_TRUE(q.getStringValue("a", v));
  EXPECT_EQ(v, "");
}

TEST(AttrStream, NamesWithABlankAreRefused) {
  conduit_test::LogCapture log;
  rcAttrStream s("k 1 v");
  // The blank would end the name early: "a b 1 x" would read back as the name a with a length that
  // has no digits. The writer therefore logs an error and adds nothing.
  s.addStringValue("a b", "x");
  EXPECT_EQ(s.getStreamStr(), "k 1 v");
  EXPECT_TRUE(log.contains("Illegal character: ' ' in attribute 'a b'."));
}

TEST(AttrStream, TypedReaders) {
  // Values are kept as text and converted only by the reader, so one entry can be read as several
  // types. The value of f starts with a blank, which its length 5 includes.
  rcAttrStream s(
      "hex 4 0x1f"
      "dec 3 -12"
      "big 12 999999999999"
      "yes 3 YES"
      "two 1 2"
      "on 2 On"
      "uc 3 258"
      "bare 2 ff"
      "u64 18 0xFFFFFFFFFFFFFFFF"
      "f 5  2.25"
      "junk 3 abc"
      "long 70 " + std::string(60, '1') + "0123456789");
  unsigned u = 7;
  EXPECT_TRUE(s.getUInt32Value("hex", u));
  EXPECT_EQ(u, 31u);
  EXPECT_TRUE(s.getUIntValue("hex", u));
  EXPECT_EQ(u, 0u);  // written as hexadecimal, read as decimal: 0
  // This reader takes base 16 with or without the prefix, so ff gives 255.
  EXPECT_TRUE(s.getUInt32Value("bare", u));
  EXPECT_EQ(u, 255u);
  int i = 0;
  EXPECT_TRUE(s.getIntValue("dec", i));
  EXPECT_EQ(i, -12);
  EXPECT_TRUE(s.getIntValue("big", i));
  // A number too large for int is held at the largest int.
  EXPECT_EQ(i, 2147483647);
  // The return value says only that the name exists; text that is no number still succeeds and
  // yields 0.
  EXPECT_TRUE(s.getIntValue("junk", i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(s.getUIntValue("dec", u));
  // A negative decimal wraps around: -12 becomes 4294967284 where unsigned has 32 bits.
  EXPECT_EQ(u, static_cast<unsigned>(-12));
  bool b = false;
  EXPECT_TRUE(s.getBoolValue("yes", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(s.getBoolValue("two", b));
  // YES and On count as true whatever their case, but the number 2 does not.
  EXPECT_FALSE(b);
  EXPECT_TRUE(s.getBoolValue("on", b));
  EXPECT_TRUE(b);
  unsigned char c = 0;
  EXPECT_TRUE(s.getUCharValue("uc", c));
  // Only the low eight bits are kept: 258 is 256 + 2, so 2 remains.
  EXPECT_EQ(c, 2);
  uint64_t w = 0;
  EXPECT_TRUE(s.getUInt64Value("u64", w));
  EXPECT_EQ(w, UINT64_MAX);
  float f = 0;
  EXPECT_TRUE(s.getFloatValue("f", f));
  EXPECT_FLOAT_EQ(f, 2.25f);
  // Typed readers look at the first 63 bytes only.
  std::string full;
  EXPECT_TRUE(s.getStringValue("long", full));
  EXPECT_EQ(full.size(), 70u);
  EXPECT_TRUE(s.getIntValue("long", i));
  EXPECT_EQ(i, 2147483647);
  // Absent names leave the output alone.
  i = 5;
  EXPECT_FALSE(s.getIntValue("absent", i));
  EXPECT_EQ(i, 5);
}

TEST(AttrStream, BufferReaderCutsToItsSize) {
  rcAttrStream s("v 10 0123456789");
  // Filled with x so that a missing terminator would show.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_TRUE(s.getStringValue("v", buffer, sizeof buffer));
  // The size includes the terminator, so four bytes hold three characters. Cutting the value is
  // not a failure: the call still returns true.
  EXPECT_STREQ(buffer, "012");
  char one[1] = {'x'};
  EXPECT_TRUE(s.getStringValue("v", one, 1));
  EXPECT_STREQ(one, "");
}

TEST(AttrStream, PrettyString) {
  struct Case {
    const char* text;
    int width;
    const char* expected;
  };
  // A value longer than the width is cut to width minus 3 characters plus three dots: width 10
  // keeps abcdefg. At widths 0 and 3 only the dots remain, and a value of exactly the width stays
  // whole. A tab, carriage return or line feed each becomes one blank, and the dead entry q is
  // left out.
  const Case cases[] = {
      {"n 12 abcdefghijkl", 10, "n='abcdefg...'"},
      {"n 4 abcd", 0, "n='...'"},
      {"n 4 abcd", 3, "n='...'"},
      {"n 4 abcd", 4, "n='abcd'"},
      {"a 3 x\ty  1 qb 4 1\r\n2", 20, "a='x y' b='1  2'"},
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rcAttrStream(c.text).toPrettyString(c.width), c.expected) << c.text;
  }
}

TEST(AttrStream, DumpListsLiveEntries) {
  conduit_test::LogCapture log;
  rcAttrStream("  1 xa 1 yb 2 zz").dump();
  // The whole list is compared, so the order counts and any extra message fails the test.
  const std::vector<std::string> expected = {"Attribute Stream Dump", "'a': 'y'", "'b': 'zz'",
                                             "Attribute Stream Dump Done"};
  EXPECT_EQ(log.lines(), expected);
}

TEST(AttrStream, CopiesAndSetStreamStartOver) {
  rcAttrStream s("a 1 xb 1 y");
  std::string v;
  // Reads the last entry before the copy and the new text, so that a lookup position left over
  // from the old text would show below.
  ASSERT_TRUE(s.getStringValue("b", v));
  rcAttrStream copy(s);
  EXPECT_EQ(copy.getStreamStr(), s.getStreamStr());
  s.setStream("c 1 z");
  EXPECT_FALSE(s.getStringValue("a", v));
  EXPECT_TRUE(s.getStringValue("c", v));
  EXPECT_EQ(v, "z");
  EXPECT_TRUE(copy.getStringValue("a", v));
  EXPECT_EQ(v, "x");
  EXPECT_TRUE(rcAttrStream().isEmpty());
  // Dead entries do not count: a text that holds nothing else is empty.
  EXPECT_TRUE(rcAttrStream("  1 x").isEmpty());
  EXPECT_FALSE(copy.isEmpty());
}

}  // namespace
