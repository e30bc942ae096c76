// The queue manager service as systemd runs it, under the "C" locale (LANG=C), takes jobs
// with non-ASCII names from the client interface: the job is made, listed under its
// ASCII-safe name and read back under its exact name, and its files carry that name.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

#include "clientapi/managerapiimp.h"
#include "datamodel/jobs/job.h"
#include "datamodel/jobs/jobrecord.h"
#include "datamodel/records/recordlists.h"
#include "foundation/core/textcodec.h"
#include "tests/hosts/services/hostrun.h"

namespace {

constexpr int kNamesWaitMs = 20000;

TEST(ServiceJobNames, NonAsciiJobNamesUnderTheCLocale) {
  struct CLocale {
    std::string saved = std::setlocale(LC_ALL, nullptr);
    CLocale() { std::setlocale(LC_ALL, "C"); }
    ~CLocale() { std::setlocale(LC_ALL, saved.c_str()); }
  } cLocale;
  hostrun::Installation inst;
  const uint16_t managerPort = hostrun::FreePort();
  const uint16_t serverPort = hostrun::FreePort();
  ASSERT_NE(managerPort, 0);
  ASSERT_NE(serverPort, 0);
  hostrun::WriteFile(inst.Net("quillstone.xml"), hostrun::FarmConfig(managerPort, serverPort));
  hostrun::NotifySocket notify{inst.Dir() / "notify"};
  ASSERT_TRUE(notify.Bound());
  auto env = inst.Environment();
  env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  env["NOTIFY_SOCKET"] = notify.Path();
  env["LANG"] = "C";
  env["LC_ALL"] = "C";
  hostrun::Child service(QUEUEWARDEN_PATH, {}, env, inst.Dir(), "service");
  ASSERT_TRUE(service.Started());
  ASSERT_EQ(notify.Next(kNamesWaitMs), "READY=1") << service.Err();

  nrManagerApi2010* api = nrCreateManagerApi2010();
  ASSERT_NE(api, nullptr);
  std::unique_ptr<nrManagerApi2010, void (*)(nrManagerApi2010*)> owner(api, nrDestroyManagerApi2010);
  // The service reports ready before its listener is up: connect until it answers.
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = api->Connect(managerPort, 0, 0, L"127.0.0.1", false);
    if (!connected) {
      ASSERT_FALSE(service.Wait(50)) << "ended: " << service.Code() << service.Err();
    }
  }
  ASSERT_TRUE(connected) << fc::WideToUtf8(api->GetResponseText());
  for (const std::wstring name : {L"Nacht \u00FCber M\u00FCnchen", L"\u591C\u306E\u6771\u4EAC \U0001F3AC"}) {
    SCOPED_TRACE(fc::WideToUtf8(name));
    nrCJob2010 job;
    ASSERT_TRUE(job.SetName(name.c_str()));
    job.SetPlugin(L"CmdJob", 300);
    job.SetFlag(JOB_SUSPENDED | JOB_ALLSERVERS);
    const int submitted = api->SubmitJob(job, nullptr);
    ASSERT_GE(submitted, 0) << fc::WideToUtf8(api->GetResponseText()) << service.Err();
    const auto handle = static_cast<uint32_t>(submitted);

    // The manager's main loop queues the job shortly after the answer.
    nrCJobList list;
    int index = -1;
    for (int i = 0; i < 200 && index < 0; ++i) {
      ASSERT_TRUE(api->GetJobList(list)) << fc::WideToUtf8(api->GetResponseText());
      index = list.FindJob(handle);
      if (index < 0) {
        ASSERT_FALSE(service.Wait(25)) << "ended: " << service.Code() << service.Err();
      }
    }
    ASSERT_GE(index, 0);
    EXPECT_EQ(std::wstring(list[index].Name), EscapeJobName(name.c_str()));
    nrCJob2010 back;
    ASSERT_TRUE(api->GetJob(handle, back)) << fc::WideToUtf8(api->GetResponseText());
    EXPECT_EQ(back.UnicodeName(), name);
    EXPECT_EQ(back.Name(), EscapeJobName(name.c_str()));
    // The job's folder is named after the job in UTF-8.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X ", handle);
    bool found = false;
    for (const auto& e : hostrun::fs::recursive_directory_iterator(inst.Root())) {
      if (e.is_directory() && e.path().filename().string() == prefix + fc::WideToUtf8(name)) found = true;
    }
    EXPECT_TRUE(found);
  }
  api->Disconnect(false);
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.Wait(kNamesWaitMs));
  EXPECT_EQ(service.Code(), 0) << service.Err();
}

}  // namespace
