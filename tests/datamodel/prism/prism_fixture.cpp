// Shared set-up of the Prism job-type tests.
#include "prism_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "datamodel/prism/prismtext.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/textparse.h"
#include "foundation/system/syspath.h"

namespace prism_test {
namespace {

// An installation whose root is the fixture folder and whose language is English.
class FixturePaths : public nrSystemPath {
 public:
  // Keeps its own copy of root, so the pointer RootDir() returns stays valid for as long as this
  // object lives.
  explicit FixturePaths(const std::wstring& root) : root_(root) {}
  bool Install(const wchar_t*, int) override { return false; }
  bool UnInstall() override { return false; }
  bool Init(int, int) override { return true; }
  bool AddAppPath(const wchar_t*) override { return false; }
  bool AddPlugPath(const wchar_t*) override { return false; }
  const wchar_t* RootDir() override { return root_.c_str(); }
  const wchar_t* NetDir() override { return L""; }
  const wchar_t* Regdir() override { return L""; }
  const wchar_t* JobDir() override { return L""; }
  const wchar_t* ServerWork() override { return L""; }
  const wchar_t* DropBox() override { return L""; }
  const wchar_t* TempDir() override { return L""; }
  const wchar_t* TempFile(const wchar_t*) override { return L""; }
  bool CleanTempDir() override { return true; }
  const wchar_t* LanAlias() override { return L""; }  // empty: "ENG"
  uint32_t LanCode(const wchar_t*) override { return 1033; }
  uint32_t LanCodePage() override { return 1252; }
  const wchar_t* PlugPath(int) override { return nullptr; }
  const wchar_t* AppPath(int) override { return nullptr; }
  const wchar_t* FindApp(const wchar_t*) override { return nullptr; }

 private:
  std::wstring root_;
};

// Googletest runs SetUp once before the first test and TearDown after the last, so each test in
// the program finds the strings already registered.
class DisplayStrings : public ::testing::Environment {
 public:
  void SetUp() override {
    paths_ = std::make_unique<FixturePaths>(fc::Utf8ToWide(FixtureDir()));
    prismJob::LoadResource(paths_.get());
    // A fatal failure here makes googletest skip the tests altogether, instead of letting each
    // fail on a missing label.
    ASSERT_GT(prism_text::Handle(), 0) << "test display strings not loaded";
  }
  void TearDown() override { paths_.reset(); }

 private:
  std::unique_ptr<FixturePaths> paths_;
};

// The initializer runs before main, which registers the environment ahead of RUN_ALL_TESTS.
// Googletest takes ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayStrings);

}  // namespace

std::string FixtureDir() {
  const char* root = std::getenv("FC_SOURCE_DIR");
  // An unset variable and an empty one both fall through to the path derived from this source
  // file.
  if (root != nullptr && *root != 0) return std::string(root) + "/tests/datamodel/prism/fixtures/";
  // Beside this file otherwise.
  const std::string self = __FILE__;
  // For "/src/tests/datamodel/prism/prism_fixture.cpp" this gives
  // "/src/tests/datamodel/prism/fixtures/". Without any slash, find_last_of returns npos, npos + 1
  // wraps to 0, and the result is the relative "fixtures/".
  return self.substr(0, self.find_last_of('/') + 1) + "fixtures/";
}

void NameJob(prismJob& job) {
  job.SetName(L"shot010");
  job.SetPlugin(L"Prism", 2014);
}

std::wstring DPrismText(prismJob& job) {
  CSimpleStream stream;
  TiXmlNode* node = job.FindPath(L"/Job/JobDetails/DPrismData");
  // The node is tested first, so WriteBranch is not called for a job that has not written its
  // subtree yet.
  if (node == nullptr || !job.WriteBranch(stream, node)) return L"";
  // A wstring must not be built from a null pointer, so an absent buffer becomes an empty text.
  return stream.Buffer() != nullptr ? stream.Buffer() : L"";
}

std::wstring DocumentText(prismJob& job) {
  CSimpleStream stream;
  job.WriteBuffer(stream);
  return stream.Buffer() != nullptr ? stream.Buffer() : L"";
}

std::unique_ptr<nrSystemPath> MakePaths(const std::wstring& root) {
  return std::make_unique<FixturePaths>(root);
}

std::string ReadFixture(const std::string& name) {
  // Binary mode keeps line ends as they are stored, because callers compare the text exactly. A
  // file that cannot be opened yields an empty string, which shows up as a failed comparison in
  // the test.
  std::ifstream in(FixtureDir() + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace prism_test
