// The reason a desktop program gives when it cannot start: the library's errors while it
// starts are kept (and still written to the standard error) and follow the program's own
// sentence in its box; a configuration file that cannot be read is named with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "datamodel/config/systemcfg.h"
#include "foundation/core/textcodec.h"
#include "hosts/startmessages.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    char pattern[] = "/tmp/fc_start_XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

}  // namespace

TEST(StartMessages, TheBoxNamesTheConfigurationFileAndWhyItCouldNotBeRead) {
  Folder folder;
  const fs::path file = folder.path / "quillstone.xml";
  const std::wstring wide = fc::Utf8ToWide(file.string());
  const std::wstring lead = L"The render server could not start:";
  // Garbage, an empty file and a document cut short: none is a configuration.
  for (const char* content : {"garbage <not xml", "", "<?xml version=\"1.0\"?>\n<AppDetails><GeneralSettings>"}) {
    { std::ofstream(file, std::ios::binary) << content; }
    StartMessages messages;
    ::testing::internal::CaptureStderr();
    nrXmlSystemCfg config;
    config.SetConfigPath(wide.c_str());
    EXPECT_FALSE(config.SaveConfiguration()) << content;
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::wstring reason = L"The configuration file " + wide +
                                L" could not be read: it is not a well-formed XML document.";
    const std::wstring text = messages.FailureText(lead);
    EXPECT_EQ(text.rfind(lead + L"\n\n" + reason, 0), 0u) << fc::WideToUtf8(text);
    EXPECT_EQ(text.find(L"\n", lead.size() + 2), std::wstring::npos) << fc::WideToUtf8(text);  // one error
    // Still on the standard error, as without the box.
    EXPECT_EQ(err.rfind("ERR: " + fc::WideToUtf8(reason), 0), 0u) << err;
  }
}

TEST(StartMessages, KeepsErrorsOnlyWhileTheyExistAndTheLastOnesOfMany) {
  {
    StartMessages messages;
    ::testing::internal::CaptureStderr();
    nrSysLogBase::GlobalLog(LOG_WARNING, L"a warning");
    nrSysLogBase::GlobalLog(LOG_INFO, L"a note");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.FailureText(L"Lead."), L"Lead.");  // warnings and notes are no reason
    EXPECT_NE(err.find("a warning"), std::string::npos);
    EXPECT_NE(err.find("a note"), std::string::npos);
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 12; ++i) nrSysLogBase::GlobalLog(LOG_ERROR, L"error %d", i);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.Errors().rfind(L"error 3\n", 0), 0u) << fc::WideToUtf8(messages.Errors());
    EXPECT_EQ(messages.Errors().substr(messages.Errors().size() - 9), L"\nerror 12");
  }
  // Gone: the library's messages reach the console by itself again, and nothing keeps them.
  ::testing::internal::CaptureStderr();
  nrSysLogBase::GlobalLog(LOG_ERROR, L"after");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERR: after\n");
}
