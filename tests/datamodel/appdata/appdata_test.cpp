// Typed application data: variables, the owning collection and its readings.
#include "datamodel/appdata/appdata.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>

namespace {

// Pins how typed variables are made, copied, stored in a collection and read back as number,
// boolean or text. The add calls answer the new count, or -1 when they refuse; the readings answer
// true or false and put the value in the caller's variable. Variables are found by zero-based
// position, by name or by identifier. Each test builds its own collection, so their order does not
// matter; the one thing shared is the process locale, which one test switches and puts back.
TEST(AppDataVariables, NewItemMakesTheFourKindsAndNothingElse) {
  nrAppDataCollection c;
  struct Case {
    farmcore_type type;
    bool made;
  } cases[] = {{FARMCORE_TYPE_BASE, false},  {FARMCORE_TYPE_TEXT, true},
               {FARMCORE_TYPE_STATIC, true}, {FARMCORE_TYPE_BOOL, true},
               {FARMCORE_TYPE_LIST, true},   {static_cast<farmcore_type>(7), false}};
  for (const Case& k : cases) {
    nrAppDataBase* var = c.NewItem(k.type, L"v", 12);
    ASSERT_EQ(var != nullptr, k.made) << k.type;
    if (var == nullptr) continue;
    EXPECT_EQ(var->GetType(), k.type);
    EXPECT_EQ(var->GetID(), 12);
    EXPECT_STREQ(var->GetVarName(), L"v");
    // The caller owns what NewItem returns, as the collection holds no pointer to it.
    delete var;
  }
  // A null name becomes an empty one here, while the add calls refuse it.
  nrAppDataBase* unnamed = c.NewItem(FARMCORE_TYPE_TEXT, nullptr, 1);
  EXPECT_STREQ(unnamed->GetVarName(), L"");
  EXPECT_EQ(c.Count(), 0);  // NewItem never adds
  delete unnamed;
}

TEST(AppDataVariables, CopiesAreDeep) {
  nrAppDataBool b(L"flag", 3);
  b.SetTrueName(L"on");
  b.SetValue(true);
  nrAppDataBool copy(b);
  // The original is changed after the copy was made: a copy that shared the name buffers would now
  // read "changed" and "other".
  b.SetTrueName(L"changed");
  b.SetVarName(L"other");
  EXPECT_STREQ(copy.GetTrueName(), L"on");
  EXPECT_STREQ(copy.GetVarName(), L"flag");
  EXPECT_TRUE(copy.GetValue());

  nrAppDataText t(L"t", 1);
  t.SetValue(L"abc");
  // Despite the equals sign this is copy construction, as tc is being declared.
  nrAppDataText tc = t;
  t.SetValue(L"xyz");
  EXPECT_STREQ(tc.GetValue(), L"abc");
}

TEST(AppDataVariables, NumbersAsTextUseTheCForm) {
  nrAppDataText t;
  // A double is stored as text with four decimals. Read as an int, that text gives 2, the part
  // before the point.
  t.SetValue(2.5);
  EXPECT_STREQ(t.GetValue(), L"2.5000");
  EXPECT_DOUBLE_EQ(t.GetdVal(), 2.5);
  EXPECT_EQ(t.GetiVal(), 2);
  // 4000000000 does not fit a 32-bit int, so both the writing and the reading must stay unsigned
  // all the way.
  t.SetValue(4000000000u);
  EXPECT_STREQ(t.GetValue(), L"4000000000");
  EXPECT_EQ(t.GetuVal(), 4000000000u);
  t.SetValue(-17);
  EXPECT_STREQ(t.GetValue(), L"-17");
  // Leading blanks are skipped and reading stops at the first character that is no digit, so "
  // 42abc" gives 42.
  t.SetValue(L"  42abc");
  EXPECT_EQ(t.GetiVal(), 42);
  t.SetValue(L"abc");
  // Text without a leading number reads as 0, with no sign of failure.
  EXPECT_EQ(t.GetiVal(), 0);
  EXPECT_DOUBLE_EQ(t.GetdVal(), 0.0);
}

// A host that switches to a decimal-comma language must still read "2.5000" as 2.5 and
// write 2.5 as "2.5000", or a no-change edit would corrupt gamma and pixel aspect.
TEST(AppDataVariables, NumbersIgnoreADecimalCommaLocale) {
  // A null locale only asks for the current one. The answer is copied because a later setlocale
  // call may overwrite it.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // Systems spell the locale name in different ways. A failed setlocale changes nothing, so the
  // skip has nothing to restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  }
  nrAppDataCollection c;
  // The value is both stored and read under the comma locale, so either direction would show a
  // comma or lose the decimals.
  c.AddText(L"gamma", 2.2);
  double d = 0;
  ASSERT_TRUE(c.GetValue(L"gamma", &d));
  wchar_t text[32];
  ASSERT_TRUE(c.GetValue(L"gamma", text, 32));
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_STREQ(text, L"2.2000");
  EXPECT_DOUBLE_EQ(d, 2.2);
}

TEST(AppDataCollection, AddingRefusesMissingNamesAndValues) {
  nrAppDataCollection c;
  EXPECT_EQ(c.AddStatic(nullptr, L"x"), -1);
  EXPECT_EQ(c.AddStatic(L"", L"x"), -1);
  EXPECT_EQ(c.AddText(L"t", static_cast<const wchar_t*>(nullptr)), -1);
  EXPECT_EQ(c.AddList(L"l", nullptr, 0), -1);
  EXPECT_EQ(c.AddList(L"l", L"", 0), -1);
  EXPECT_EQ(c.AddBoolean(L"", true, nullptr, nullptr), -1);
  EXPECT_EQ(c.Count(), 0);

  // A read-only text may lack a value, which becomes an empty string; an editable text or a list
  // may not.
  EXPECT_EQ(c.AddStatic(L"s", nullptr), 1);
  EXPECT_EQ(c.AddText(L"i", 5), 2);
  EXPECT_EQ(c.AddText(L"u", 5u), 3);
  // The result is the new count, so the position is one less: this call answers 4 and the variable
  // is c[3].
  EXPECT_EQ(c.AddText(L"d", 0.5), 4);
  EXPECT_EQ(c.AddText(L"w", L"text"), 5);
  EXPECT_EQ(c.AddBoolean(L"b", true, nullptr, nullptr), 6);
  EXPECT_EQ(c.AddList(L"l", L"a!b", 1), 7);
  EXPECT_STREQ(static_cast<nrAppDataStaticText*>(c[0])->GetValue(), L"");
  EXPECT_STREQ(static_cast<nrAppDataStaticText*>(c[3])->GetValue(), L"0.5000");
}

// The readings of each kind, by position.
TEST(AppDataCollection, ReadingsFollowTheKind) {
  nrAppDataCollection c;
  c.AddStatic(L"static", L"12");                      // 0
  c.AddText(L"text", L"7.25");                        // 1
  c.AddBoolean(L"bool", true, nullptr, nullptr);      // 2
  c.AddBoolean(L"named", false, L"Yes", L"Nope");     // 3
  c.AddList(L"list", L"Low!Medium!High", 2);          // 4
  c.AddVar(new nrAppDataBase(L"plain", 1));           // 5

  int i = -1;
  unsigned u = 0;
  double d = 0;
  bool b = false;
  wchar_t text[64] = L"untouched";

  EXPECT_FALSE(c.GetValue(0, &i));  // a read-only text is not a number, even "12"
  EXPECT_FALSE(c.GetValue(0, &d));
  EXPECT_TRUE(c.GetValue(0, text, 64));
  EXPECT_STREQ(text, L"12");

  // The same text "7.25" gives 7 as an int or unsigned and 7.25 as a double.
  EXPECT_TRUE(c.GetValue(1, &i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(c.GetValue(1, &d));
  EXPECT_DOUBLE_EQ(d, 7.25);
  EXPECT_TRUE(c.GetValue(1, &u));
  EXPECT_EQ(u, 7u);
  EXPECT_FALSE(c.GetValue(1, &b));

  EXPECT_TRUE(c.GetValue(2, &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(c.GetValue(2, text, 64));
  EXPECT_STREQ(text, L"1");  // default display names
  EXPECT_TRUE(c.GetValue(3, text, 64));
  // The third argument names true and the fourth names false, so a false value reads as "Nope".
  EXPECT_STREQ(text, L"Nope");
  EXPECT_FALSE(c.GetValue(3, &i));

  // As a number a list gives the index of its selection, 2; as text it gives the entry at that
  // index, "High".
  EXPECT_TRUE(c.GetValue(4, &i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(c.GetValue(4, &d));
  EXPECT_DOUBLE_EQ(d, 2.0);
  EXPECT_TRUE(c.GetValue(4, text, 64));
  EXPECT_STREQ(text, L"High");

  EXPECT_FALSE(c.GetValue(5, text, 64));  // kind 0 has no value
  // Six variables were added, so 6 is the first position past the end.
  EXPECT_FALSE(c.GetValue(6, text, 64));
  EXPECT_FALSE(c.GetValue(-1, &i));
  // The cast picks one of the pointer overloads; a bare nullptr would be ambiguous.
  EXPECT_FALSE(c.GetValue(1, static_cast<int*>(nullptr)));
}

TEST(AppDataCollection, ListsSplitAtExclamationMarksAndKeepAnUncheckedSelection) {
  nrAppDataCollection c;
  // Empty pieces are dropped, so the leading, doubled and trailing marks leave two items. The
  // selection counts the kept items: 1 is "High".
  c.AddList(L"gaps", L"!Low!!High!", 1);
  auto* gaps = static_cast<nrAppDataList*>(c[0]);
  ASSERT_EQ(gaps->Count(), 2);
  EXPECT_STREQ(gaps->GetItem(0), L"Low");
  EXPECT_STREQ(gaps->GetItem(1), L"High");
  EXPECT_EQ(gaps->GetItem(2), nullptr);
  EXPECT_EQ(gaps->GetItem(-1), nullptr);

  c.AddList(L"far", L"a!b!c", 5);
  int selected = -1;
  wchar_t text[8] = L"keep";
  // The index 5 is handed out although the list has only three items. The result is false and the
  // text buffer stays as it was, so a caller must check the result before using the index.
  EXPECT_FALSE(c.GetSelected(L"far", &selected, text, 8));
  EXPECT_EQ(selected, 5);
  EXPECT_STREQ(text, L"keep");
  EXPECT_FALSE(c.GetValue(L"far", text, 8));

  EXPECT_TRUE(c.GetSelected(L"gaps", &selected, text, 8));
  EXPECT_EQ(selected, 1);
  EXPECT_STREQ(text, L"High");
  // A caller that wants only the index may pass no text buffer. The literal 0 is an int, so it
  // selects the position form, not the name form.
  EXPECT_TRUE(c.GetSelected(0, &selected, nullptr, 0));
  EXPECT_FALSE(c.GetSelected(L"gaps", nullptr, text, 8));

  c.AddText(L"t", L"x");
  EXPECT_FALSE(c.GetSelected(L"t", &selected, text, 8));

  nrAppDataList list;
  EXPECT_EQ(list.AddItem(L""), -1);
  EXPECT_EQ(list.AddItem(nullptr), -1);
  EXPECT_EQ(list.AddItem(std::wstring(256, L'x').c_str()), -1);  // items hold 255
  // The longest item that fits is accepted, and the answer is the new item count. One character
  // more is refused, not cut short.
  EXPECT_EQ(list.AddItem(std::wstring(255, L'x').c_str()), 1);
}

// Positions and identifiers are both int-sized: the forms must never be confused.
TEST(AppDataCollection, PositionIdentifierAndNameLookupsAreSeparate) {
  // The values differ for each way of looking up: 1 as a position gives 20, 1 as an identifier
  // gives 30, so a mix-up shows at once.
  nrAppDataCollection c;
  c.AddText(L"first", 10);         // position 0, no identifier
  c.AddText(L"second", 20, 0);     // position 1, identifier 0
  c.AddText(L"Third", 30, 1);      // position 2, identifier 1
  c.AddText(L"fourth", 40);        // position 3, no identifier

  int v = 0;
  EXPECT_TRUE(c.GetValue(1, &v));
  EXPECT_EQ(v, 20);
  EXPECT_TRUE(c.GetValueById(1, &v));
  EXPECT_EQ(v, 30);
  // Identifier 0 is a real one and must not match the first variable, which has none.
  EXPECT_TRUE(c.GetValueById(0, &v));
  EXPECT_EQ(v, 20);
  EXPECT_EQ(c.FindVarById(kNoAppDataId), 0);  // the first variable given no identifier
  EXPECT_EQ(c.FindVarById(7), -1);
  EXPECT_FALSE(c.GetValueById(7, &v));

  EXPECT_EQ(c.FindVar(L"Third"), 2);
  EXPECT_EQ(c.FindVar(L"third"), -1);  // names are case-sensitive
  EXPECT_EQ(c.FindVar(nullptr), -1);
  EXPECT_FALSE(c.GetValue(L"third", &v));
}

TEST(AppDataCollection, TextOutputsNeverOverrunTheCallersBuffer) {
  nrAppDataCollection2 c;
  const std::wstring longText(1500, L'7');
  c.AddText(L"frames", longText.c_str());
  wchar_t small[8] = L"keep";
  // Text that does not fit is refused as a whole; the buffer is neither filled in part nor
  // cleared.
  EXPECT_FALSE(c.GetValue(L"frames", small, 8));
  EXPECT_STREQ(small, L"keep");
  // 1500 characters and the terminator need exactly 1501, the smallest size that succeeds.
  wchar_t exact[1501];
  EXPECT_TRUE(c.GetValue(L"frames", exact, 1501));
  EXPECT_EQ(std::wstring(exact), longText);

  QSString::CStr out;
  EXPECT_TRUE(c.GetValue(L"frames", &out));  // the CStr form has no limit
  EXPECT_EQ(std::wstring(out.Data()), longText);
  EXPECT_FALSE(c.GetValue(L"missing", &out));
  EXPECT_FALSE(c.GetValue(static_cast<const wchar_t*>(nullptr), &out));
  EXPECT_FALSE(c.GetValue(L"frames", static_cast<QSString::CStr*>(nullptr)));
}

// The collection owns its variables: every variable is deleted exactly once.
struct CountedVar : nrAppDataBase {
  explicit CountedVar(int* deaths) : nrAppDataBase(L"counted", kNoAppDataId), deaths_(deaths) {}
  // The collection deletes through a base pointer; the count rises only because the base
  // destructor is virtual.
  ~CountedVar() override { ++*deaths_; }
  int* deaths_;
};

TEST(AppDataCollection, OwnsAndDeletesItsVariablesOnce) {
  // Declared outside the block, since the destructors still write to it when the collection goes
  // out of scope.
  int deaths = 0;
  {
    nrAppDataCollection c;
    for (int i = 0; i < 5; ++i) c.AddVar(new CountedVar(&deaths));
    c.Delete(1, 2);
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(c.Count(), 3);
    // Reset deletes the three that were left, 2 + 3 = 5, and the collection can be filled again
    // afterwards.
    c.Reset();
    EXPECT_EQ(deaths, 5);
    c.AddVar(new CountedVar(&deaths));
    c.AddVar(new CountedVar(&deaths));
  }
  // The two added after Reset die with the collection, 5 + 2 = 7. A variable deleted twice or left
  // behind would change the sum.
  EXPECT_EQ(deaths, 7);
}

}  // namespace
