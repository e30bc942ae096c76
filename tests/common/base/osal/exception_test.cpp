// CoException: the text limits of its fixed buffers and the normal and verbose text forms.
#include <gtest/gtest.h>

#include <string>

#include "osal/CoException.h"

using Conduit::CoException;

namespace {

// Fires exceptions, catches them and compares the stored text, both well inside and right at the
// limits of the fixed buffers. The verbose flag belongs to the whole class, so VerboseScope sets
// it for one block and its destructor puts the earlier value back, which keeps one test from
// changing the next. A scope has to be alive before fired() runs, because the flag decides what
// goes into the message. The message and the expert data share one buffer, so a longer message
// leaves less room for the detail.
struct VerboseScope {
  explicit VerboseScope(bool on) : saved(CoException::verboseExceptions()) {
    CoException::enableVerboseExceptions(on);
  }
  ~VerboseScope() { CoException::enableVerboseExceptions(saved); }
  bool saved;
};

// A null detail is passed on as a null format rather than as an argument for %s, which is how the
// tests reach the case without expert data. The caught exception is returned by value, so what the
// callers inspect is a copy. If fire() came back, the failure is recorded and an empty exception
// lets the caller finish.
CoException fired(const std::string& what, const char* file, int line, const char* detail) {
  try {
    if (detail == nullptr)
      CoException(line, file).fire(what.c_str(), nullptr);
    else
      CoException(line, file).fire(what.c_str(), "code %s", detail);
  } catch (const CoException& e) {
    return e;
  }
  ADD_FAILURE() << "fire returned";
  return CoException(0, "");
}

TEST(cobase_spine_Exception, NormalAndVerboseForms) {
  {
    VerboseScope quiet(false);
    CoException e = fired("boom", "a.C", 5, "7");
    EXPECT_STREQ("boom", e.what());
    EXPECT_STREQ("code 7", e.expertData());
    EXPECT_STREQ("a.C", e.fileName());
    EXPECT_EQ(5, e.lineNumber());
  }
  {
    VerboseScope verbose(true);
    CoException e = fired("boom", "a.C", 5, "7");
    // The source place and the detail are joined to what(), while expertData() still gives the
    // detail alone.
    EXPECT_STREQ("boom f:a.C l:5 code 7", e.what());
    EXPECT_STREQ("code 7", e.expertData());
    CoException noDetail = fired("boom", "a.C", 5, nullptr);
    EXPECT_STREQ("boom f:a.C l:5", noDetail.what());
    EXPECT_STREQ("", noDetail.expertData());
  }
}

TEST(cobase_spine_Exception, NullFormatLeavesExpertDataEmpty) {
  VerboseScope quiet(false);
  CoException e = fired("boom", "a.C", 1, nullptr);
  EXPECT_STREQ("boom", e.what());
  EXPECT_STREQ("", e.expertData());
  CoException plain("message only", 3, "b.C");
  EXPECT_STREQ("message only", plain.what());
  EXPECT_STREQ("", plain.expertData());
}

TEST(cobase_spine_Exception, FileNameIsCutAt127) {
  struct Row {
    size_t length;
    size_t kept;
  } rows[] = {{0, 0}, {127, 127}, {128, 127}, {200, 127}};
  for (const Row& row : rows) {
    std::string file(row.length, 'f');
    // The marked first character shows that the start of the name is kept and the end is cut. An
    // empty string has no character to mark.
    if (row.length > 0) file[0] = 'A';
    CoException e(1, file.c_str());
    EXPECT_EQ(file.substr(0, row.kept), e.fileName()) << "length " << row.length;
  }
}

TEST(cobase_spine_Exception, MessageLimits) {
  VerboseScope quiet(false);
  struct Row {
    size_t length;
    size_t keptWhat;
    const char* expert;  // with the detail "7"
  } rows[] = {
      {10, 10, "code 7"},
      {1596, 1596, "co"},  // four bytes left: terminator, two characters, terminator
      {1597, 1597, "c"},   // three bytes left: the least that takes expert data
      {1598, 1598, ""},    // two bytes left: no expert data
      {1599, 1599, ""},    // fits exactly
      {1600, 1599, ""},    // cut
      {2000, 1599, ""},
  };
  for (const Row& row : rows) {
    // The detail is formatted as "code 7", six characters, so every shorter expected value is a
    // cut one.
    std::string what(row.length, 'w');
    CoException e = fired(what, "a.C", 5, "7");
    EXPECT_EQ(row.keptWhat, std::string(e.what()).size()) << "length " << row.length;
    EXPECT_STREQ(row.expert, e.expertData()) << "length " << row.length;
  }
}

TEST(cobase_spine_Exception, VerboseSourcePlaceThatDoesNotFitIsCut) {
  VerboseScope verbose(true);
  // The place adds " f:some/l", nine characters, and 1590 + 9 = 1599 fills the message. Nothing
  // remains for the line number or the expert data.
  std::string what(1590, 'w');
  CoException e = fired(what, "some/long/file.cpp", 12345, "7");
  EXPECT_EQ(1599u, std::string(e.what()).size());
  EXPECT_EQ(what + " f:some/l", e.what());
  EXPECT_STREQ("", e.expertData());
}

TEST(cobase_spine_Exception, LongExpertDataIsCutAndTerminated) {
  VerboseScope quiet(false);
  std::string detail(3000, 'd');
  CoException e = fired("boom", "a.C", 1, detail.c_str());
  EXPECT_STREQ("boom", e.what());
  // The detail starts after "boom" and its terminator and fills the buffer to its last byte.
  EXPECT_EQ(static_cast<size_t>(CoException::TEXT_SIZE - 5 - 1), std::string(e.expertData()).size());
}

TEST(cobase_spine_Exception, CopiesCarryTheWholeText) {
  VerboseScope quiet(false);
  CoException original = fired("boom", "a.C", 9, "7");
  CoException copy(original);
  // Starts with another line and an empty file name, so a member left out by the assignment would
  // show.
  CoException assigned(0, "");
  assigned = original;
  for (const CoException* e : {&copy, &assigned}) {
    EXPECT_STREQ("boom", e->what());
    EXPECT_STREQ("code 7", e->expertData());
    EXPECT_STREQ("a.C", e->fileName());
    EXPECT_EQ(9, e->lineNumber());
  }
}

}  // namespace
