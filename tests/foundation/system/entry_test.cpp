// The library's entry: its self-description, the signal set-up at load and the legacy
// 2.x library.
#include <dlfcn.h>
#include <signal.h>

#include "foundation/system/libentry.h"
#include "tests/foundation/system/test_util.h"

using systest::LogCapture;

namespace {

std::string BinaryDir() { return FC_TEST_BINARY_DIR; }

// Runs first: the failure must be seen before any test has loaded the library.
TEST(LegacyLibrary, MissingLibraryIsReportedAndNotCounted) {
  if (nrApi20Loaded()) GTEST_SKIP() << "the legacy library is already loaded in this process";
  LogCapture log;
  nrSetApi20NameForTests(L"libfarmcore20_absent.so");
  EXPECT_FALSE(nrLoadApi20(nullptr));
  nrSetApi20NameForTests(nullptr);
  EXPECT_EQ(nrApi20References(), 0);
  EXPECT_FALSE(nrApi20Loaded());
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, LOG_ERROR);
  EXPECT_EQ(entries[0].second, L"Error opening the 2.x dynamic library.");
}

TEST(LegacyLibrary, LoadedOnceAndKeptUntilUnload) {
  int before = nrApi20References();
  ASSERT_TRUE(nrLoadApi20(nullptr));
  ASSERT_TRUE(nrLoadApi20(nullptr));
  EXPECT_EQ(nrApi20References(), before + 2);
  // The library beside the program was the one loaded.
  std::string beside = BinaryDir() + "/libfarmcore20.so";
  void* h = dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  dlclose(h);
  EXPECT_TRUE(nrReleaseApi20());
  EXPECT_TRUE(nrReleaseApi20());
  EXPECT_EQ(nrApi20References(), before);
  EXPECT_TRUE(nrApi20Loaded());
  h = dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  if (h) dlclose(h);
}

TEST(LibraryEntry, ModuleInfoNamesTheLibraryNotTheProgram) {
  // Loaded by a name with ".." in it, as a program's run path finds the library: the path
  // reported is the real one.
  const std::string probe =
      BinaryDir() + "/../" + std::filesystem::path(BinaryDir()).filename().string() + "/libfc_system_probe.so";
  void* lib = dlopen(probe.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto info = reinterpret_cast<void (*)(tag_nrModuleInfo*)>(dlsym(lib, "probe_module_info"));
  auto instance = reinterpret_cast<void* (*)()>(dlsym(lib, "probe_instance"));
  ASSERT_NE(info, nullptr);
  ASSERT_NE(instance, nullptr);

  tag_nrModuleInfo m;
  memset(&m, 0xAB, sizeof m);
  info(&m);
  EXPECT_EQ(m.Type, 1u);
  EXPECT_EQ(m.VersionMajor, 2016u);
  EXPECT_EQ(m.VersionMinor, 0u);
  EXPECT_EQ(m.VersionPoint, 0u);
  EXPECT_EQ(m.VersionBuild, 1727u);
  EXPECT_STREQ(m.Platform, L"Linux");
  EXPECT_STREQ(m.Name, L"");
  EXPECT_STREQ(m.Description, L"");
  tag_GMAC zero{};
  EXPECT_EQ(m.ServerHandle, zero);
  EXPECT_EQ(fc::WideToUtf8(m.ModulePath), std::filesystem::canonical(probe).string());

  // The library's handle is its own, not the program's.
  EXPECT_NE(instance(), nullptr);
  EXPECT_NE(instance(), nrGetHInstance());
  dlclose(lib);
}

TEST(LibraryEntry, BrokenPipesDoNotEndTheProcess) {
  ASSERT_NE(nrGetHInstance(), nullptr);  // the entry has run
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
