// Localized strings: registration, the language overlay and the dump.
#include <gtest/gtest.h>

#include "../capturing_router.h"
#include "../temp_dir.h"
#include "fileUtil/CoLocale.h"
#include "osal/CoException.h"

using namespace Conduit;

namespace {
// These objects register their strings during static initialisation, in the order written here.
// That order is deliberately not alphabetical, and one key appears twice, so the dump can show
// both sorting and the handling of duplicates.
CoLocale::Entry zeta("Test:Zeta", "Last");
CoLocale::Entry alpha("Test:Alpha", "First");
CoLocale::Entry twice1("Test:Twice", "one");
CoLocale::Entry twice2("Test:Twice", "two");
CoLocale::Entry middle("Test:Middle", "Middle text");

// The registry may also hold strings from elsewhere in the program, so only the lines with test
// keys are kept, each with its line feed.
std::string testLines(const std::string& dump) {
  std::string out;
  size_t at = 0;
  while ((at = dump.find("Test:", at)) != std::string::npos) {
    size_t end = dump.find('\n', at);
    out += dump.substr(at, end - at + 1);
    at = end;
  }
  return out;
}
}  // namespace

TEST(CobaseLocale, OverlayAndDump) {
  TempDir tmp;
  CapturingRouter log;
  std::string before = tmp / "before.txt";
  // This dump must come before any load, because load sorts the registry and registration order is
  // then lost.
  CoLocale::dump(before.c_str());
  EXPECT_EQ(testLines(TempDir::read(before)),
            "Test:Zeta=Last\nTest:Alpha=First\nTest:Twice=one\nTest:Twice=two\nTest:Middle=Middle text\n");
  EXPECT_TRUE(log.contains("Locale registry successfully written to '" + before + "'"));

  EXPECT_EQ(CoLocale::getString("x:y"), "Unknown");
  CoLocale::load(nullptr, "FRA");  // sorts only
  EXPECT_EQ(CoLocale::getString("Test:Alpha"), "First");

  // The ENG section gives the same key another value, which must not be picked up for FRA.
  std::string res = tmp.write("res.cfg", "[ENG]\r\nTest:Alpha=Eng\r\n[FRA]\r\nTest:Alpha=Premier\r\nTest:Twice=deux\r\n");
  CoLocale::load(res.c_str(), "FRA");
  EXPECT_TRUE(log.contains("Loading localized 'FRA' strings from resource file '" + res + "'."));
  EXPECT_EQ(CoLocale::getString("Test:Alpha"), "Premier");
  EXPECT_EQ(CoLocale::getString("Test:Middle"), "Middle text");
  std::string after = tmp / "after.txt";
  CoLocale::dump(after.c_str());
  std::string dump = TempDir::read(after);
  EXPECT_EQ(dump.find('\r'), std::string::npos);
  // Keys are now in order, and the one "deux" line has replaced both entries of the duplicate key.
  EXPECT_EQ(testLines(dump),
            "Test:Alpha=Premier\nTest:Middle=Middle text\nTest:Twice=deux\nTest:Twice=deux\nTest:Zeta=Last\n");

  EXPECT_THROW(CoLocale::load((tmp / "missing.cfg").c_str(), "FRA"), CoException);
  // A failed load leaves the earlier overlay in place.
  EXPECT_EQ(CoLocale::getString("Test:Alpha"), "Premier");
  CoLocale::dump("");  // nothing
}
