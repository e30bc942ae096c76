// nrXml paths, typed child values, attributes and node texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/core/textcodec.h"
#include "foundation/xml/nrxml.h"

namespace {

// Google Test builds a new fixture object for each test, so the tests below may change the tree
// freely. B has an attribute and a child, C holds a text and E is empty; the expectations rest on
// that shape. A failed parse in SetUp keeps the test's body from running.
class XmlPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xml.Parse(L"<?xml version=\"1.0\"?><A><B x=\"1\"><C>c</C></B><E/></A>"));
  }
  nrXml xml;
};

TEST_F(XmlPaths, FindPathTable) {
  TiXmlNode* document = xml.Root();
  TiXmlNode* b = xml.FindPath(L"/A/B");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(xml.GetNodeValue(b), L"B");
  struct Case {
    const wchar_t* path;
    TiXmlNode* expected;
  } cases[] = {
      {L"/", document},   {nullptr, document}, {L"A/B", document},  // no leading slash
      {L"/A/B/", b},                                                 // a trailing slash is ignored
      {L"/A//B", nullptr},                                           // two slashes in a row
      {L"//", nullptr},   {L"/A/X", nullptr},  {L"/a", nullptr},    // steps are case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml.FindPath(c.path), c.expected) << (c.path ? fc::WideToUtf8(c.path) : "null");
  }
  // A failed walk leaves the current node at the last step found.
  EXPECT_EQ(xml.FindPath(L"/A/B/Missing"), nullptr);
  // The current node is state that FindPath changes even when it returns null: here the walk
  // passed A and B, then found no Missing.
  EXPECT_EQ(xml.CurrentNode(), b);

  // A step far longer than any record's field is compared whole.
  const std::wstring longName(300, L'N');
  // The 300-character name must be found whole, and its first 255 characters must not match it. A
  // name cut on storing or comparing would fail one of the two checks.
  xml.AddItem(xml.FindPath(L"/A"), longName.c_str());
  EXPECT_NE(xml.FindPath((L"/A/" + longName).c_str()), nullptr);
  EXPECT_EQ(xml.FindPath((L"/A/" + longName.substr(0, 255)).c_str()), nullptr);

  nrXml empty;
  // With nothing parsed there is no root to give, so even "/" and null, which reach the document
  // in the table above, yield null. The cast gives all list entries one type, which the loop
  // needs.
  for (const wchar_t* path : {L"/", L"/A", static_cast<const wchar_t*>(nullptr)}) {
    EXPECT_EQ(empty.FindPath(path), nullptr);
  }
}

TEST_F(XmlPaths, ResetPathEmptiesOrCreates) {
  TiXmlNode* b = xml.ResetPath(L"/A/B");
  ASSERT_EQ(b, xml.FindPath(L"/A/B"));
  EXPECT_TRUE(b->NoChildren());
  EXPECT_STREQ(xml.GetAttribute(b, L"x"), L"1");  // attributes stay

  // Neither New nor Deeper exists yet: one call creates both levels and returns the last.
  TiXmlNode* deep = xml.ResetPath(L"/A/New/Deeper");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep, xml.FindPath(L"/A/New/Deeper"));
  EXPECT_EQ(xml.CurrentNode(), deep);

  nrXml empty;
  TiXmlNode* made = empty.ResetPath(L"/Job/JobInfo");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made, empty.FindPath(L"/Job/JobInfo"));
  // An empty step fails here as it does in FindPath, although /Job exists by now.
  EXPECT_EQ(empty.ResetPath(L"/Job//X"), nullptr);
}

TEST_F(XmlPaths, ItemsCommentsAndDeletion) {
  EXPECT_NE(xml.AddItem(L"/A/E", L"F"), nullptr);
  // Unlike ResetPath, AddItem creates no missing steps: the parent must already be there.
  EXPECT_EQ(xml.AddItem(L"/A/Missing", L"F"), nullptr);
  EXPECT_TRUE(xml.AddComment(L"/A", L"note"));
  EXPECT_FALSE(xml.AddComment(L"/Missing", L"note"));
  // A bare nullptr would fit both the path and the node overload; the cast picks the node one.
  EXPECT_FALSE(xml.AddComment(static_cast<TiXmlNode*>(nullptr), L"note"));

  TiXmlNode* a = xml.FindPath(L"/A");
  TiXmlNode* c = xml.FindPath(L"/A/B/C");
  // DeleteItem wants the direct parent. C is A's grandchild, so the call is refused and C stays
  // for the next line to delete through B.
  EXPECT_FALSE(xml.DeleteItem(a, c));  // not a child of A
  EXPECT_TRUE(xml.DeleteItem(xml.FindPath(L"/A/B"), c));
  EXPECT_EQ(xml.FindPath(L"/A/B/C"), nullptr);

  EXPECT_EQ(xml.GetFirstNoneTextChild(xml.FindPath(L"/A")), xml.FindPath(L"/A/B"));
  TiXmlNode* withText = xml.AddItem(a, L"T", L"text");
  EXPECT_EQ(xml.GetFirstNoneTextChild(withText), nullptr);
  // E gained the child F above but has no text of its own, so the result is null, not an empty
  // text.
  EXPECT_EQ(xml.GetElementText(xml.FindPath(L"/A/E")), nullptr);

  xml.ResetXml();
  EXPECT_TRUE(xml.NoChildren());
  EXPECT_EQ(xml.CurrentNode(), nullptr);
}

// Every typed value: the text AddValue writes, and what GetValue reads back from it.
TEST(XmlValues, WrittenFormsAndReadBack) {
  nrXml xml;
  TiXmlNode* v = xml.ResetPath(L"/V");
  tag_GMAC mac = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};
  // The two 3s land in different places of the written text: one is the month, the other the "-03"
  // at its end. 5 is the day, and 10 is padded to "0010".
  tag_GTIME time = {2014, 3, 3, 5, 7, 8, 9, 10};
  xml.AddValue(v, L"Int", -5);
  xml.AddValue(v, L"UInt", 0xFFFFFFFFu);
  // Without the casts the literals would be int and take that overload instead of the short ones.
  xml.AddValue(v, L"Short", static_cast<short>(-2));
  xml.AddValue(v, L"UShort", static_cast<unsigned short>(65535));
  // 2.25 has an exact binary form, so six decimals lose nothing and the value read back can be
  // compared with plain equality.
  xml.AddValue(v, L"Float", 2.25f);
  xml.AddValue(v, L"True", true);
  xml.AddValue(v, L"False", false);
  xml.AddValue(v, L"Mac", mac);
  xml.AddValue(v, L"Time", time);
  xml.AddValue(v, L"Text", L"a < b");

  struct Written {
    const wchar_t* name;
    const wchar_t* text;
  } written[] = {{L"Int", L"-5"},         {L"UInt", L"4294967295"},        {L"Short", L"-2"},
                 {L"UShort", L"65535"},   {L"Float", L"2.250000"},         {L"True", L"Yes"},
                 {L"False", L"No"},       {L"Mac", L"001A2B3C4D5E0000"},  {L"Time", L"2014/03/05-07:08:09:0010-03"},
                 {L"Text", L"a < b"}};
  for (const Written& w : written) {
    EXPECT_STREQ(xml.GetElementText(xml.FindElement(v, w.name)), w.text) << fc::WideToUtf8(w.name);
  }

  int i = 0;
  uint32_t u = 0;
  short s = 0;
  unsigned short us = 0;
  float f = 0;
  // Both flags start as the opposite of what is expected, so a read that reports success without
  // storing anything is noticed.
  bool t = false, n = true;
  tag_GMAC m{};
  tag_GTIME tm{};
  ASSERT_TRUE(xml.GetValue(v, L"Int", &i) && xml.GetValue(v, L"UInt", &u) && xml.GetValue(v, L"Short", &s) &&
              xml.GetValue(v, L"UShort", &us) && xml.GetValue(v, L"Float", &f) &&
              xml.GetValue(v, L"True", &t) && xml.GetValue(v, L"False", &n) && xml.GetValue(v, L"Mac", &m) &&
              xml.GetValue(v, L"Time", &tm));
  EXPECT_EQ(i, -5);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(us, 65535);
  EXPECT_EQ(f, 2.25f);
  EXPECT_TRUE(t);
  EXPECT_FALSE(n);
  EXPECT_EQ(std::memcmp(&m, &mac, sizeof(mac)), 0);
  // Comparing the raw bytes covers each field at once, including the one written last in the text.
  EXPECT_EQ(std::memcmp(&tm, &time, sizeof(time)), 0);
  CStrParse text;
  ASSERT_TRUE(xml.GetValue(v, L"Text", text));
  EXPECT_STREQ(text.Data(), L"a < b");
}

TEST(XmlValues, EmptyMissingAndUnreadableValues) {
  nrXml xml;
  ASSERT_TRUE(xml.Parse(L"<V><Empty/><Word>abc</Word><Yes>yes</Yes><Zero>0</Zero><!--Int--><Int>7</Int></V>"));
  TiXmlNode* v = xml.FindPath(L"/V");

  // An empty element reads as the empty text.
  int i = 99;
  bool b = true;
  wchar_t buffer[8] = L"keep";
  tag_GMAC mac = {{1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_TRUE(xml.GetValue(v, L"Empty", &i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(xml.GetValue(v, L"Empty", &b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(xml.GetValue(v, L"Empty", buffer));
  EXPECT_STREQ(buffer, L"");
  EXPECT_TRUE(xml.GetValue(v, L"Empty", &mac));
  EXPECT_TRUE(gIsMacNull(&mac));

  // A missing element leaves the output as it was.
  i = 42;
  std::wcscpy(buffer, L"keep");
  EXPECT_FALSE(xml.GetValue(v, L"Missing", &i));
  EXPECT_FALSE(xml.GetValue(v, L"Missing", buffer));
  EXPECT_FALSE(xml.GetValue(nullptr, L"Int", &i));
  EXPECT_EQ(i, 42);
  EXPECT_STREQ(buffer, L"keep");

  // Unreadable text reads as 0; booleans look at the first character only.
  EXPECT_TRUE(xml.GetValue(v, L"Word", &i));
  // The 42 is replaced although the text is no number: success means that the element was found,
  // so a caller can't tell this 0 from a written one.
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(xml.GetValue(v, L"Yes", &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(xml.GetValue(v, L"Zero", &b));
  EXPECT_FALSE(b);
  // Only elements count: the comment whose text is "Int" is passed over.
  EXPECT_TRUE(xml.GetValue(v, L"Int", &i));
  EXPECT_EQ(i, 7);
}

TEST(XmlValues, OverLongTextIsCutToTheBuffer) {
  nrXml xml;
  TiXmlNode* v = xml.ResetPath(L"/V");
  const std::wstring longText(600, L'x');
  xml.AddValue(v, L"Name", longText.c_str());

  // The guard lies directly behind the field, so a write past its 32 characters would change the
  // Gs.
  struct {
    wchar_t field[32];
    wchar_t guard[8];
  } record;
  std::wmemset(record.guard, L'G', 8);
  // No size is passed, yet the 600 characters must be cut to fit: 31 of them and the closing zero.
  ASSERT_TRUE(xml.GetValue(v, L"Name", record.field));
  EXPECT_EQ(std::wcslen(record.field), 31u);
  // The guard has no closing zero, so it is compared by its length of 8.
  EXPECT_EQ(std::wstring(record.guard, 8), std::wstring(8, L'G'));

  wchar_t one[1] = {L'z'};
  // Room for one character holds just the closing zero: the read succeeds with an empty text. With
  // room for none it fails.
  EXPECT_TRUE(xml.GetValue(v, L"Name", one, 1));
  EXPECT_EQ(one[0], 0);
  EXPECT_FALSE(xml.GetValue(v, L"Name", one, 0));
}

TEST(XmlAttributes, TextsNumbersFlagsAndTheirLifetime) {
  nrXml xml;
  ASSERT_TRUE(xml.Parse(L"<A y=\"yes\" n=\"No\" e=\"\" num=\"12ab\" word=\"abc\"><B/></A>"));
  TiXmlNode* a = xml.FindPath(L"/A");

  bool flag = false;
  EXPECT_TRUE(xml.GetAttribute(a, L"y", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(xml.GetAttribute(a, L"e", flag));  // present but empty: false
  EXPECT_FALSE(flag);
  EXPECT_FALSE(xml.GetAttribute(a, L"missing", flag));
  int number = -1;
  EXPECT_TRUE(xml.GetAttribute(a, L"num", number));
  // Reading stops at the first character that is no digit: "12ab" gives 12, and "abc" below gives
  // 0, still with success.
  EXPECT_EQ(number, 12);
  EXPECT_TRUE(xml.GetAttribute(a, L"word", number));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(xml.GetAttribute(xml.FindPath(L"/A/B"), L"y"), nullptr);
  EXPECT_EQ(xml.GetAttribute(nullptr, L"y"), nullptr);
  EXPECT_STREQ(xml.GetAttribute(a, "num"), L"12ab");

  // GetFlags reads the node the last FindPath reached; an empty text is false.
  xml.FindPath(L"/A");
  flag = false;
  EXPECT_TRUE(xml.GetFlags(a, L"y", flag));
  EXPECT_TRUE(flag);
  // GetAttribute reported success for the same empty attribute above; GetFlags does not.
  EXPECT_FALSE(xml.GetFlags(a, L"e", flag));
  EXPECT_FALSE(xml.GetFlags(nullptr, L"y", flag));

  // Texts handed out stay valid while other texts are asked for and set.
  const wchar_t* yes = xml.GetAttribute(a, L"y");
  const wchar_t* no = xml.GetAttribute(a, L"n");
  xml.SetAttribute(a, L"added", 5);
  xml.SetAttribute(a, L"n", false);
  EXPECT_STREQ(yes, L"yes");
  EXPECT_STREQ(xml.GetAttribute(a, L"added"), L"5");
  EXPECT_STREQ(xml.GetAttribute(a, L"n"), L"No");
  (void)no;
  // The new text replaces the one behind the earlier pointer, which is not read after this. The é
  // checks that a character outside ASCII comes back unchanged.
  xml.SetAttribute(a, L"y", L"changed \u00e9");
  EXPECT_STREQ(xml.GetAttribute(a, L"y"), L"changed \u00e9");
  xml.SetAttribute(xml.Root(), L"z", 1);  // not an element: nothing happens
}

}  // namespace
