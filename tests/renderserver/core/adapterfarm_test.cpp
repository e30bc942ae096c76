// The render server with the real plug-in registry and adapter programs in its "Adapters"
// folder, against a fake manager: an adapter that refuses a job, and command jobs carried
// out by taskrunner task block by task block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/renderserver/core/serverrig.h"
#include "transport/bytes.h"

namespace {

using serverkit::Link;
using serverkit::Received;

// The job file of a job of three tasks (handle 31) for the adapter plugin.
std::string FarmJobDocument(const std::string& name, const std::string& plugin, const std::string& details) {
  serverkit::JobFile job;
  job.name = name;
  job.plugin = plugin;
  job.details = details;
  job.handle = 31;
  job.tasks = 3;
  return serverkit::JobDocument(job);
}

class AdapterFarm : public serverkit::ServerRig {
 protected:
  AdapterFarm() { manager_.SetKeepAlive(true); }
  std::string AdapterFolder() {
    const std::string folder = install_.File("Adapters");
    std::filesystem::create_directories(folder);
    return folder;
  }
  // The job transfer; returns the flags and the reason of the answer.
  std::pair<int32_t, std::string> SendJob(const std::string& document) {
    const int ended = log_.Count(L"Manager connection ended.");
    std::pair<int32_t, std::string> answer{-1, ""};
    {
      Link link(serverPort_);
      if (link.Byte() != 1) return answer;
      link.Packet(GPacketCode::SendJob);
      if (link.Byte() != 1 || !link.SendFile(document)) return answer;
      const std::string bytes = link.Read(kJobResponseBytes);
      if (bytes.size() != kJobResponseBytes) return answer;
      answer.first = static_cast<int32_t>(fcbytes::GetLE32(reinterpret_cast<const uint8_t*>(bytes.data())));
      answer.second = std::string(bytes.c_str() + 8);
    }
    EXPECT_TRUE(log_.WaitFor(L"Manager connection ended.", ended + 1));
    return answer;
  }
};

TEST_F(AdapterFarm, AnAdapterThatSaysNoRefusesTheJobWithItsReason) {
  serverkit::WriteScript(AdapterFolder() + "/shadapter",
                         "case \"$2\" in\n"
                         "GetInfo) printf '<AdapterInfo><Name>ShAdapter</Name><Version>300</Version>"
                         "<Description>test</Description></AdapterInfo>\\n' ;;\n"
                         "EvaluateJob) echo nope >&2; exit 1 ;;\n"
                         "esac\n");
  Start();
  EXPECT_TRUE(log_.Has(L"Job type ShAdapter loaded"));
  Register();
  const auto answer = SendJob(FarmJobDocument("Shot 12", "ShAdapter", "<cmdData/>"));
  EXPECT_EQ(answer.first, 0x81);
  EXPECT_EQ(answer.second, "Adapter rejected job Shot 12: nope");
  EXPECT_TRUE(std::filesystem::exists(install_.Work("Shot 12.xml.details")));
  EXPECT_FALSE(server_->HasJobServer());
}

TEST_F(AdapterFarm, ACommandJobRunsTaskByTaskThroughTaskrunner) {
  ASSERT_EQ(::symlink(TASKRUNNER_PATH, (AdapterFolder() + "/taskrunner").c_str()), 0);
  Start();
  EXPECT_TRUE(log_.Has(L"Job type Command Line Tool loaded."));  // a described adapter: no place named
  EXPECT_FALSE(log_.Has(L"loaded from unknown"));
  Register();
  const std::string details =
      "<cmdData><Arguments>{sh -c \"echo out-%tp1; exit %tp2\"}</Arguments><WorkingFolder></WorkingFolder>"
      "<LogFolder></LogFolder><Outputs></Outputs><TaskNameIdx>-1</TaskNameIdx><TaskTimeout>60</TaskTimeout>"
      "<TaskList><Task><Params>{a&#9;0}</Params></Task><Task><Params>{b&#9;0}</Params></Task>"
      "<Task><Params>{c&#9;3}</Params></Task></TaskList><JobParams></JobParams></cmdData>";
  const auto answer = SendJob(FarmJobDocument("Cmd job", "Command Line Tool", details));
  ASSERT_EQ(answer.first, 0) << answer.second;
  ASSERT_TRUE(manager_.WaitDigit('3'));

  manager_.SendBlock({1, 2});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  Received done;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskComplete, done, 20000));
  int32_t count = 0;
  uint32_t ids[59];
  gReadTaskBlock(done.packet.DataBytes(), count, ids);
  EXPECT_EQ(count, 2);
  manager_.SendDigit('5');
  ASSERT_TRUE(log_.WaitFor(L"Task block acknowledged."));

  // The third task's command exits 3: the block fails with taskrunner's text.
  manager_.SendBlock({3});
  ASSERT_TRUE(manager_.WaitDigit('1'));
  Received error;
  ASSERT_TRUE(manager_.WaitFor(GPacketCode::TaskError, error, 20000));
  EXPECT_NE(gReadPacketText(error.packet).find(L"exited abnormally with exit code 3."), std::wstring::npos)
      << fc::WideToUtf8(gReadPacketText(error.packet));
  manager_.SendDigit('6');
  ASSERT_TRUE(manager_.WaitDigit('4'));

  // Each task wrote its log with its output.
  int logs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(install_.Root())) {
    const std::string name = entry.path().filename().string();
    if (name == "Task 1.log" || name == "Task 2.log" || name == "Task 3.log") {
      ++logs;
      const std::string text = serverkit::ReadFile(entry.path().string());
      const std::string letter(1, static_cast<char>('a' + (name[5] - '1')));
      EXPECT_NE(text.find("out-" + letter), std::string::npos) << name << ": " << text;
    }
  }
  EXPECT_EQ(logs, 3);
  // The command lines of the runs are logged: one NewTask run per run of consecutive tasks.
  EXPECT_EQ(log_.Count(L"\"-o\" \"NewTask\""), 2);
  EXPECT_TRUE(log_.Has(L"\"-s\" \"1\" \"-n\" \"2\""));
}

}  // namespace

namespace {

// A render server whose root holds no Adapters/ starts, but says that it has no adapter and so
// can run no job; one with an adapter says nothing of the kind.
TEST_F(AdapterFarm, AServerWithoutAnyAdapterSaysSo) {
  Start();
  Register();  // it still reports to its manager
  EXPECT_TRUE(log_.Has(L"This render server has no adapter: none was found in "));
  EXPECT_TRUE(log_.Has(L"Adapters/. It can run no job"));
}

TEST_F(AdapterFarm, AServerWithAnAdapterDoesNotSayItHasNone) {
  serverkit::WriteScript(AdapterFolder() + "/shadapter",
                         "case \"$2\" in\n"
                         "GetInfo) printf '<AdapterInfo><Name>ShAdapter</Name><Version>300</Version>"
                         "<Description>test</Description></AdapterInfo>\\n' ;;\n"
                         "esac\n");
  Start();
  Register();  // logged after the start's own lines
  EXPECT_TRUE(log_.Has(L"Job type ShAdapter loaded"));
  EXPECT_FALSE(log_.Has(L"has no adapter"));
}

}  // namespace
