// The settings registry: registration, search, text forms, dumps, and a boolean set through
// the registry reaching every record of its name.
#include <gtest/gtest.h>

#include <sstream>

#include "loggerBase/CoMsg.h"
#include "loggerBase/EnvVar.h"

using namespace Conduit;

namespace {

// Shared by several tests, so each sets callbackCalls to zero before it counts.
int callbackCalls = 0;
int callbackArgument = 0;
void countCall(int arg) {
  ++callbackCalls;
  callbackArgument = arg;
}

// Turns registry indexes into names, in the same order. The indexes must still be current, since
// removing a record shifts the later ones.
std::vector<std::string> names(const std::vector<int>& indexes) {
  std::vector<std::string> out;
  for (int i : indexes) out.push_back(EnvVarRegistry::getInstance().getVar(i)->getName());
  return out;
}

TEST(cobase_spine_Registry, FindByFieldAndCase) {
  // The fifth initialiser is the default, here 5. With the variable unset it is also the value,
  // which the search by value below relies on.
  EnvVar<int> five = {"COBASE_TEST_FIVE", false, nullptr, 0, 5, 0, false};
  RegEnvVar<int> reg("tests/five.cpp", five);
  EnvVarRegistry& registry = EnvVarRegistry::getInstance();
  std::vector<int> out;
  auto found = names(registry.find(out, "msg", EnvVarRegistry::NAME, false));
  EXPECT_NE(std::find(found.begin(), found.end(), "ZT_MSG_LEVEL"), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), "ZT_MSG_VERBOSE"), found.end());
  for (const std::string& name : found) EXPECT_NE(std::string::npos, name.find("MSG")) << name;
  // The list is emptied between searches so that earlier matches cannot satisfy a later check.
  out.clear();
  // The names are in capitals, so the same text finds nothing once case counts.
  EXPECT_TRUE(registry.find(out, "msg", EnvVarRegistry::NAME, true).empty());
  // The field can also be given as a number: 0 searches names, and 3 below searches file names.
  EXPECT_EQ(std::vector<std::string>{"ZT_MSG_LEVEL"}, names(registry.find(out, "ZT_MSG_LEVEL", 0, true)));
  out.clear();
  EXPECT_EQ(std::vector<std::string>{"COBASE_TEST_FIVE"}, names(registry.find(out, "tests/five.cpp", 3, true)));
  out.clear();
  auto byValue = names(registry.find(out, "5", EnvVarRegistry::VALUE, true));
  // Other settings may hold a 5 too, so only membership is checked.
  EXPECT_NE(std::find(byValue.begin(), byValue.end(), "COBASE_TEST_FIVE"), byValue.end());
  out.clear();
  // An empty text matches nothing, rather than everything.
  EXPECT_TRUE(registry.find(out, "", EnvVarRegistry::NAME, false).empty());
}

TEST(cobase_spine_Registry, RegistrationOrderAndRemoval) {
  EnvVarRegistry& registry = EnvVarRegistry::getInstance();
  // Other settings of this process are already registered, so every index below is relative to
  // this count.
  const int before = registry.size();
  EnvVar<bool> a = {"COBASE_TEST_A", false, nullptr, 0, false, false, false};
  EnvVar<std::string> b = {"COBASE_TEST_B", false, nullptr, 0, "dflt", nullptr, false};
  {
    RegEnvVar<bool> regA(__FILE__, a);
    RegEnvVar<std::string> regB(__FILE__, b);
    EXPECT_TRUE(a.initialised);  // registration reads the record
    ASSERT_EQ(before + 2, registry.size());
    EXPECT_STREQ("COBASE_TEST_A", registry.getVar(before)->getName());
    EXPECT_STREQ("COBASE_TEST_B", registry.getVar(before + 1)->getName());
    EXPECT_EQ(2, registry.getVar(before)->getType());
    EXPECT_EQ(1, registry.getVar(before + 1)->getType());
    // Removing the first record moves the second one down, from before + 1 to before.
    registry.unregisterVar(&regA);
    EXPECT_STREQ("COBASE_TEST_B", registry.getVar(before)->getName());
    registry.unregisterVar(&regA);  // absent: nothing happens
    EXPECT_EQ(before + 1, registry.size());
  }
  // Both destructors have run. The one for regA finds its record already removed, so the count
  // drops by one and not two.
  EXPECT_EQ(before, registry.size());
  EXPECT_FALSE(b.initialised);  // a later use reads it again
  EXPECT_EQ("dflt", b.get());
}

TEST(cobase_spine_Registry, TextFormsPrintAndDumps) {
  EnvVar<int> five = {"COBASE_TEST_FIVE", false, nullptr, 0, 3, 0, false};
  EnvVar<bool> flag = {"COBASE_TEST_FLAG", false, nullptr, 0, false, false, false};
  EnvVar<std::string> text = {"COBASE_TEST_TEXT", false, nullptr, 0, "abc", nullptr, false};
  RegEnvVar<int> regFive("five.cpp", five);
  RegEnvVar<bool> regFlag("flag.cpp", flag);
  RegEnvVar<std::string> regText("text.cpp", text);
  // The values now differ from the defaults 3 and false, so the checks below can tell value and
  // default apart.
  five.set(5);
  flag.set(true);
  // Room for three characters and the terminator, so "true" comes out as "tru" without
  // overrunning.
  char buffer[4];
  regFive.getValueString(buffer, sizeof(buffer));
  EXPECT_STREQ("5", buffer);
  regFive.getDefaultString(buffer, sizeof(buffer));
  EXPECT_STREQ("3", buffer);
  regFlag.getValueString(buffer, sizeof(buffer));
  EXPECT_STREQ("tru", buffer);  // cut to the caller's buffer
  regText.getDefaultString(buffer, sizeof(buffer));
  EXPECT_STREQ("abc", buffer);

  std::ostringstream printed;
  regFlag.print(printed);
  // print() writes a boolean as 1, whereas getValueString() spells it out.
  EXPECT_EQ("file : flag.cpp\nname : COBASE_TEST_FLAG\nvalue : 1\n", printed.str());

  std::ostringstream dumped;
  EnvVarRegistry::getInstance().dump(dumped);
  // The leading newline shows that this record starts on a line of its own, after earlier output.
  EXPECT_NE(std::string::npos, dumped.str().find("\nfile : five.cpp\nname : COBASE_TEST_FIVE\nvalue : 5\n"));

  std::ostringstream html;
  EnvVarRegistry::getInstance().dumpHtml(html);
  const std::string page = html.str();
  EXPECT_EQ(0u, page.find("<html>\n<body>\n<table border=1>\n<tr>\n<th colspan=3>Environnement Variables</th>\n"
                          "</tr>\n<tr>\n<td align=center><font size=+1>Name</font></td>"
                          "<td align=center><font size=+1>Value</font></td>"
                          "<td align=center><font size=+1>File</font></td>\n</tr>\n"));
  EXPECT_NE(std::string::npos,
            page.find("<tr>\n<td align=left>COBASE_TEST_FIVE</td><td align=center>5</td>"
                      "<td align=left>five.cpp</td>\n</tr>\n"));
  // The closing tags with their two newlines are 24 characters long, so this checks that the page
  // ends there, with no newline after it.
  EXPECT_EQ(page.size() - 24, page.rfind("</table>\n</body>\n</html>"));
}

TEST(cobase_spine_Registry, SetAndLockAndCallbacks) {
  // The callback is registered with the argument 9, which it must receive on each change.
  EnvVar<int> n = {"COBASE_TEST_N", false, countCall, 9, 1, 0, false};
  callbackCalls = 0;
  n.set(4);
  EXPECT_EQ(4, n.get());
  EXPECT_EQ(1, callbackCalls);
  EXPECT_EQ(9, callbackArgument);
  // A locked record ignores set(): the value stays 4 and the callback is not called again.
  n.locked = true;
  n.set(6);
  EXPECT_EQ(4, n.get());
  EXPECT_EQ(1, callbackCalls);

  EnvVar<std::string> s = {"COBASE_TEST_S", false, nullptr, 0, "x", nullptr, false};
  EXPECT_TRUE(s.isDefault());
  s.set("y");
  EXPECT_FALSE(s.isDefault());
  EXPECT_EQ("y", s.get());
}

TEST(cobase_spine_Registry, BooleanSetThroughTheRegistryReachesEveryRecordOfItsName) {
  EnvVar<bool> first = {"COBASE_TEST_TRACE", false, countCall, 1, false, false, false};
  // Same name, different file: each record keeps its own value and callback, and the registry
  // treats them as one setting.
  EnvVar<bool> second = {"COBASE_TEST_TRACE", false, countCall, 2, false, false, false};
  RegEnvVar<bool> regFirst("client.cpp", first);
  RegEnvVar<bool> regSecond("frame.cpp", second);
  callbackCalls = 0;
  // Goes through the registry, not just this record, so both values change and both callbacks run.
  first.setRegistered(true);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(2, callbackCalls);
  // The message verbose switch goes the same way.
  const bool saved = CoMsg::verboseFlag();
  CoMsg::setVerboseFlag(!saved);
  EXPECT_EQ(!saved, CoMsg::verboseFlag());
  CoMsg::setVerboseFlag(saved);
}

// Gives a boolean to an integer record through the base type, which has to abort. It is a function
// because the commas in the braces would split the arguments of EXPECT_DEATH.
void setValueOfAnotherType() {
  EnvVar<int> n = {"COBASE_TEST_TYPE", false, nullptr, 0, 1, 0, false};
  RegEnvVar<int> reg(__FILE__, n);
  static_cast<BaseRegEnvVar&>(reg).setValue(true);
}

// The registry visits every record of the name and meets the integer one, whose type does not
// match.
void setBooleanOverAnIntegerOfTheSameName() {
  EnvVar<int> n = {"COBASE_TEST_MIXED", false, nullptr, 0, 1, 0, false};
  EnvVar<bool> b = {"COBASE_TEST_MIXED", false, nullptr, 0, false, false, false};
  RegEnvVar<int> regN(__FILE__, n);
  RegEnvVar<bool> regB(__FILE__, b);
  b.setRegistered(true);
}

TEST(cobase_spine_RegistryDeathTest, MisuseFailsChecks) {
  // EXPECT_DEATH runs its statement in a child process, so neither the abort nor the records
  // registered there touch this one.
  EXPECT_DEATH(EnvVarRegistry::getInstance().getVar(-1), "index <");
  std::vector<int> out;
  // Field 3 is valid, as the search by file shows; 4 is past the end and must be refused.
  EXPECT_DEATH(EnvVarRegistry::getInstance().find(out, "x", 4, true), "Assertion");
  EXPECT_DEATH(setValueOfAnotherType(), "Assertion \"0\"");
  EXPECT_DEATH(setBooleanOverAnIntegerOfTheSameName(), "getType");
}

}  // namespace
