// Typed parameters: splitting the value text, the text forms of each type, the quoting
// classes, and how a handler's outcome becomes the reply text.
#include <clocale>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osal/CoException.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcParam.h"

using namespace Conduit;

namespace {

// The array is handed over as a bare pointer, so the null pair is what ends it. The entries before
// it fix how many parameters come out, whatever the text holds.
const rcParam::Info kIntString[] = {
    {&rcParamInt::TYPE, "n"}, {&rcParamString::TYPE, "s"}, {nullptr, nullptr}};
// A string that is the only parameter takes the whole value text as it stands, quotes and double
// spaces included.
const rcParam::Info kOneString[] = {{&rcParamString::TYPE, "s"}, {nullptr, nullptr}};
const rcParam::Info kThreeStrings[] = {
    {&rcParamString::TYPE, "a"}, {&rcParamString::TYPE, "b"}, {&rcParamString::TYPE, "c"}, {nullptr, nullptr}};

TEST(RcParam, SplittingTheValueText) {
  struct Case {
    const rcParam::Info* list;
    const char* value;
    std::vector<std::string> expected;
  };
  // Each row expects one entry per declared parameter, not per word. In "7  x" the second space
  // ends an empty second parameter, so x is dropped. Quotes may open in mid-word: x"y z"w gives
  // the single word "xy zw". An escaped quote does not close the quoting and keeps its backslash
  // in the result.
  const Case cases[] = {
      {kIntString, "7 \"a b\"", {"7", "a b"}},
      {kIntString, "7", {"7", ""}},
      {kIntString, "7 x y", {"7", "x"}},
      {kIntString, "7  x", {"7", ""}},
      {kIntString, nullptr, {"0", ""}},
      {kOneString, "\"a b\"", {"\"a b\""}},
      {kOneString, "x  y", {"x  y"}},
      {kThreeStrings, "\"a \\\" b\" c d", {"a \\\" b", "c", "d"}},
      {kThreeStrings, "\"\" x", {"", "x", ""}},
      {kThreeStrings, "x\"y z\"w v", {"xy zw", "v", ""}},
  };
  for (const Case& c : cases) {
    rcParam::Array params(c.list, c.value);
    // Fatal on purpose: the loop below indexes expected by params.size(), so a longer array would
    // read past the vector's end.
    ASSERT_EQ(params.size(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < params.size(); ++i) {
      EXPECT_EQ(params[i]->stringValue(), c.expected[static_cast<size_t>(i)]) << (c.value ? c.value : "(null)");
    }
  }
  rcParam::Array none(rcMethod::dudParamList_, "ignored");
  EXPECT_EQ(none.size(), 0);
}

TEST(RcParam, TextFormsOfEachType) {
  struct Case {
    const rcParam::Type& type;
    const char* in;
    const char* out;
  };
  // Numbers are read as far as they go: "42abc" gives 42, and text without a leading number gives
  // zero. 9000000000 does not fit in 32 bits, so it shows that a long is not narrowed. Booleans
  // ignore case, and "2" is false although it is not zero.
  const Case cases[] = {
      {rcParamVoid::TYPE, "x", ""},
      {rcParamInt::TYPE, "42abc", "42"},
      {rcParamInt::TYPE, "abc", "0"},
      {rcParamInt::TYPE, " -7", "-7"},
      {rcParamLong::TYPE, "9000000000", "9000000000"},
      {rcParamFloat::TYPE, "1.5", "1.500000"},
      {rcParamFloat::TYPE, "x", "0.000000"},
      {rcParamBool::TYPE, "Yes", "true"},
      {rcParamBool::TYPE, "ON", "true"},
      {rcParamBool::TYPE, "2", "false"},
      {rcParamString::TYPE, " a\tb ", " a\tb "},
  };
  for (const Case& c : cases) {
    // alloc hands over a new object that the caller must delete.
    std::unique_ptr<rcParam> p(c.type.alloc());
    p->setStringValue(std::string(c.in));
    EXPECT_EQ(p->stringValue(), c.out) << c.type.name() << " " << c.in;
  }
  EXPECT_STREQ(rcParamString::TYPE.name(), "const char *");
  EXPECT_STREQ(rcParamLong::TYPE.name(), "long");
  // The base ignores setters and answers defaults.
  rcParamString s;
  s.setIntValue(5);
  EXPECT_EQ(s.intValue(), 0);
  EXPECT_FALSE(s.boolValue());
}

TEST(RcParam, FloatsAreWrittenInTheCLocale) {
  // Copied into a string because later setlocale calls may overwrite the text the returned pointer
  // refers to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // Systems spell the codeset differently, so both names are tried. A failed setlocale changes
  // nothing, so the skip has nothing to restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  }
  rcParamFloat f;
  // German writes a decimal comma, so a locale-dependent read would stop at the point and yield 2.
  // Reading and writing both happen before the locale is put back.
  f.setStringValue("2.5");
  const std::string text = f.stringValue();
  // The locale belongs to the whole process; left German, it would carry over into later tests.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(text, "2.500000");
}

TEST(RcParam, QuotingClasses) {
  const char raw[] = "a\"b\\c";
  const rcParamStringToEscapedString escaped(raw);
  // Five characters become nine: two enclosing quotes, and a backslash each before the inner quote
  // and the backslash.
  EXPECT_EQ(escaped.getEscapedString(), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(rcParamEscapedStringToString(escaped.getEscapedString().c_str()).getString(), raw);
  EXPECT_EQ(rcParamEscapedStringToString("\"a b\"").getString(), "a b");
  EXPECT_EQ(rcParamEscapedStringToString("ab\\").getString(), "ab");
  EXPECT_EQ(rcParamEscapedStringToString("a\"b").getString(), "a\"b");
  // Null gives an empty text, without even the enclosing quotes.
  EXPECT_EQ(rcParamStringToEscapedString(nullptr).getEscapedString(), "");
  EXPECT_EQ(rcParamEscapedStringToString(nullptr).getString(), "");
}

// A handler that throws what the test puts in gThrow.
enum class Throw { Nothing, False, CoEx, Std, CString, NullCString, Int, Short, UInt, Char, UChar, Long,
                   ULong, LongLong, ULongLong, Unknown };
// Set before each call, since the handler reads its instruction from here and not from its
// arguments.
Throw gThrow = Throw::Nothing;

bool throwingHandler(void*, const rcMethod& method, const rcParam::Array& params, rcParam& result) {
  switch (gThrow) {
    case Throw::Nothing:
      result.setStringValue(params[0]->stringValue() + "!");
      return true;
    case Throw::False:
      method.setLastError("it failed");
      return false;
    case Throw::CoEx:
      // No break is needed, as fire throws. The reply carries only "boom", not the formatted
      // detail.
      CoException(__LINE__, __FILE__).fire("boom", "detail %d", 7);
    case Throw::Std:
      throw std::runtime_error("std boom");
    case Throw::CString:
      throw "text boom";
    case Throw::NullCString:
      // The cast matters: a bare nullptr would be thrown as std::nullptr_t and not match a handler
      // for const char*.
      throw static_cast<const char*>(nullptr);
    case Throw::Int:
      throw 42;
    case Throw::Short:
      throw static_cast<short>(-3);
    case Throw::UInt:
      throw 4000000000u;
    case Throw::Char:
      throw static_cast<char>(-1);
    case Throw::UChar:
      throw static_cast<unsigned char>(255);
    case Throw::Long:
      throw -9000000000L;
    case Throw::ULong:
      // Above the largest signed 64-bit value, about 9.22e18, so printing it as signed would come
      // out negative.
      throw 18000000000000000000UL;
    case Throw::LongLong:
      // A distinct type from long even where both have 64 bits, and catch clauses do no arithmetic
      // conversions.
      throw -5LL;
    case Throw::ULongLong:
      throw 5ULL;
    case Throw::Unknown:
      throw std::string("not a known type");
  }
  return false;
}

TEST(RcParam, HandlerOutcomesBecomeReplyTexts) {
  // callMethod never touches the server context; any reference will do.
  alignas(64) static char noStorage[64];
  rcServerContext& noContext = *reinterpret_cast<rcServerContext*>(noStorage);
  // One method serves all rows, so the error text set by the False row outlives the fourteen
  // throwing rows after it.
  const rcMethod method(noContext, "m", throwingHandler, rcParamString::TYPE, kOneString);
  struct Case {
    Throw what;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {Throw::Nothing, true, "in!"},
      {Throw::False, false, "it failed"},
      {Throw::CoEx, false, "boom"},
      {Throw::Std, false, "std boom"},
      {Throw::CString, false, "text boom"},
      {Throw::NullCString, false, "Unknown error"},
      {Throw::Int, false, "42"},
      {Throw::Short, false, "-3"},
      {Throw::UInt, false, "4000000000"},
      {Throw::Char, false, "-1"},
      {Throw::UChar, false, "255"},
      {Throw::Long, false, "-9000000000"},
      {Throw::ULong, false, "18000000000000000000"},
      {Throw::LongLong, false, "-5"},
      {Throw::ULongLong, false, "5"},
      {Throw::Unknown, false, "Unknown error"},
  };
  for (const Case& c : cases) {
    gThrow = c.what;
    // Filled beforehand to show that the call replaces the text and does not append to it.
    std::string result = "stale";
    EXPECT_EQ(method.callMethod(nullptr, "in", result), c.ok) << c.text;
    EXPECT_EQ(result, c.text);
  }
  // The last error is not cleared before a call: a handler that fails without setting it
  // reports the previous text.
  EXPECT_EQ(method.lastError(), "it failed");
}

}  // namespace
