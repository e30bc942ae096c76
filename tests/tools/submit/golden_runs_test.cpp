// tasksubmit as a program: each run of the table compares standard output, standard error
// and the exit code with its golden files (golden/<case>.out and .err). In the golden texts
// @DIR@ stands for the case's fixture folder, @PORT@ for a loopback port nobody listens on and
// @PROGRAM@ for the program's path. The usage text is stored once, in help_long.out (what
// --help prints); wherever else a run prints it whole, its golden text holds @USAGE@.
// TASKSUBMIT_WRITE_GOLDEN=1 writes the golden files from the runs instead (review them).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/hosts/services/hostrun.h"

namespace {

namespace fs = std::filesystem;

struct GoldenRun {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;  // fixture files, by name in @DIR@
  int code;
};

// The case's name in test listings.
void PrintTo(const GoldenRun& run, std::ostream* os) { *os << run.name; }

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const std::string kLong(1500, 'j');
// 255 characters of two bytes each.
const std::string kAccents255 = [] {
  std::string text;
  for (int i = 0; i < 255; ++i) text += "\xC3\xA9";
  return text;
}();

std::vector<GoldenRun> Runs() {
  const std::vector<std::string> offline = {"-manager", "127.0.0.1", "-port", "@PORT@"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), offline.begin(), offline.end());
    return args;
  };
  return {
      {"no_argument", {}, {}, 1},
      {"help_with_options", {"-jobName", "kept", "-?", "/bin/true"}, {}, 1},
      // --help and -h print the usage on standard output and end with 0, submitting nothing.
      {"help_long", {"--help"}, {}, 0},
      {"help_short_after_options", {"-jobName", "kept", "-h", "/bin/true"}, {}, 0},
      // An unknown option: no summary, the error and the usage on standard error.
      {"unknown_long_option", {"--verbose", "/bin/true"}, {}, 2},
      // Limits of the manager: more tasks than one job takes (no table of that size is made),
      // a description longer than 255 characters (counted as characters, not bytes).
      {"num_tasks_too_many", {"-numTasks", "2000000000", "/bin/true"}, {}, 2},
      {"num_tasks_one_too_many", {"-numTasks", "100001", "/bin/true"}, {}, 2},
      {"description_too_long", {"-description", std::string(256, 'd'), "x"}, {}, 2},
      {"description_at_limit", {"-description", kAccents255, "-numTasks", "0", "x"}, {}, 3},
      {"job_name_missing_value", {"-priority", "5", "-jobName"}, {}, 2},
      {"job_name_followed_by_option", {"-jobName", "-priority", "5", "/bin/true"}, {}, 2},
      {"num_tasks_word", {"-numTasks", "three", "/bin/true"}, {}, 2},
      {"job_name_slash", {"-jobName", "a/b", "x"}, {}, 2},
      {"job_name_dot_dot", {"-jobName", "..", "x"}, {}, 2},
      {"unrecognized_option", {"-foo", "x"}, {}, 2},
      {"no_executable", {"-jobName", "nightly", "-priority:7"}, {}, 2},
      {"working_folder_missing", {"-workPath", "@DIR@/none", "x"}, {}, 2},
      {"option_file",
       {"@@DIR@/opts.txt", "-numTasks:0", "/bin/echo", "a b", "", "-x"},
       {{"opts.txt", "-jobName \"my job\" -priority 10\r\n"}},
       3},
      {"option_files_two_and_a_later_reference",
       {"-cmdFile:@DIR@/one.txt;@DIR@/two.txt", "@@DIR@/never.txt", "-numTasks", "0", "x"},
       {{"one.txt", "-jobName\tfirst"}, {"two.txt", "-priority 3\n-description \"from two\""}},
       3},
      {"option_file_missing", {"@@DIR@/none.txt", "x"}, {}, 2},
      {"archive_days", {"-archive", "3", "-numTasks", "0", "x"}, {}, 3},
      {"archive_word", {"-numTasks", "0", "-archive", "word", "arg"}, {}, 3},
      {"delete_and_blocking", {"-delete:0", "-dontBlockTasks", "-numTasks", "0", "-attach:tool"}, {}, 3},
      {"long_value_cut", {"-jobName", kLong, "-numTasks", "0", "x"}, {}, 3},
      {"task_name_index_too_big",
       {"-taskList", "@DIR@/tasks.txt", "-taskName", "3", "x"},
       {{"tasks.txt", "a\tb\nc\td\n"}},
       3},
      {"task_columns_differ", {"-taskList", "@DIR@/tasks.txt", "x"}, {{"tasks.txt", "a\tb\nc\td\te\n"}}, 3},
      {"task_file_empty", {"-taskList", "@DIR@/tasks.txt", "x"}, {{"tasks.txt", "\n\r\n"}}, 3},
      {"task_file_missing", {"-taskList", "@DIR@/none.txt", "x"}, {}, 3},
      {"task_name_invalid",
       {"-taskList", "@DIR@/tasks.txt", "-taskName", "1", "x"},
       {{"tasks.txt", "one\t1\nt:wo\t2\n"}},
       3},
      {"task_name_empty",
       {"-taskList", "@DIR@/tasks.txt", "-taskName", "2", "x"},
       {{"tasks.txt", "a\tn\tc\nd\t\tf\n"}},
       3},
      {"task_row_too_long",
       {"-taskList", "@DIR@/tasks.txt", "x"},
       {{"tasks.txt", "a\tb\n" + std::string(200, 'c') + "\t" + std::string(60, 'd') + "\n"}},
       3},
      {"num_tasks_zero", {"-numTasks", "0", "x"}, {}, 3},
      {"parameters_two_tabs", {"-jobParamFile", "@DIR@/p.txt", "x"}, {{"p.txt", "a\t1\n\nb\t2\t3\n"}}, 4},
      {"parameters_no_tab", {"-jobParamFile", "@DIR@/p.txt", "x"}, {{"p.txt", "a\t1\r\nb\r\n"}}, 4},
      {"parameters_empty_value", {"-jobParamFile", "@DIR@/p.txt", "x"}, {{"p.txt", "a\t\n"}}, 4},
      {"parameters_too_long",
       {"-jobParamFile", "@DIR@/p.txt", "x"},
       {{"p.txt", "a\t" + std::string(256, 'v') + "\n"}},
       4},
      {"parameters_missing", {"-jobParamFile", "@DIR@/none.txt", "x"}, {}, 4},
      {"attach_missing", {"-attach", "./missing"}, {}, 5},
      {"no_gateway",
       with({"-jobName", "nightly", "-taskList", "@DIR@/tasks.txt", "-jobParamFile", "@DIR@/p.txt", "/bin/sh",
             "-c", "echo %tp1"}),
       {{"tasks.txt", "1\tA\n2\tB\n3\tC\n"}, {"p.txt", "quality\thigh\n"}},
       6},
      // Without -manager the gateway is looked for on this machine; the message names it.
      {"no_gateway_without_manager", {"-port", "@PORT@", "-numTasks", "2", "x"}, {}, 6},
  };
}

class TaskSubmitRuns : public ::testing::TestWithParam<GoldenRun> {};

// The usage as stored; when the golden files are written, as the program prints it now.
std::string Usage(bool writing) {
  if (!writing) return hostrun::ReadFile((fs::path(GOLDEN_DIR) / "help_long.out").string());
  hostrun::Installation inst;
  hostrun::Child child(TASKSUBMIT_PATH, {"--help"}, {{"TMPDIR", inst.Dir().string()}}, inst.Dir(), "usage");
  EXPECT_TRUE(child.Started() && child.Wait(20000));
  return ReplaceAll(child.Out(), TASKSUBMIT_PATH, "@PROGRAM@");
}

TEST_P(TaskSubmitRuns, MatchTheGoldenOutput) {
  const GoldenRun& run = GetParam();
  hostrun::Installation inst;
  const fs::path dir = inst.Dir() / "fixture";
  fs::create_directories(dir);
  for (const auto& [name, text] : run.files) hostrun::WriteFile(dir / name, text);
  // A port that was free a moment ago: nothing listens there.
  const std::string port = std::to_string(hostrun::FreePort());
  std::vector<std::string> args;
  for (const std::string& arg : run.args) {
    args.push_back(ReplaceAll(ReplaceAll(arg, "@DIR@", dir.string()), "@PORT@", port));
  }
  hostrun::Child child(TASKSUBMIT_PATH, args, {{"TMPDIR", inst.Dir().string()}}, inst.Dir(), "run");
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Wait(20000));
  auto normalise = [&](const std::string& text) {
    return ReplaceAll(ReplaceAll(ReplaceAll(text, TASKSUBMIT_PATH, "@PROGRAM@"), dir.string(), "@DIR@"), port,
                      "@PORT@");
  };
  const char* write = std::getenv("TASKSUBMIT_WRITE_GOLDEN");
  const bool writing = write != nullptr && std::string(write) == "1";
  const std::string usage = std::string(run.name) == "help_long" ? std::string() : Usage(writing);
  ASSERT_TRUE(std::string(run.name) == "help_long" || usage.size() > 1000) << "no stored usage";
  const std::string out = ReplaceAll(normalise(child.Out()), usage, "@USAGE@");
  const std::string err = ReplaceAll(normalise(child.Err()), usage, "@USAGE@");
  const fs::path golden = fs::path(GOLDEN_DIR) / run.name;
  if (writing) {
    hostrun::WriteFile(golden.string() + ".out", out);
    hostrun::WriteFile(golden.string() + ".err", err);
  }
  EXPECT_EQ(run.code, child.Code());
  EXPECT_EQ(hostrun::ReadFile(golden.string() + ".out"), out);
  EXPECT_EQ(hostrun::ReadFile(golden.string() + ".err"), err);
}

INSTANTIATE_TEST_SUITE_P(Table, TaskSubmitRuns, ::testing::ValuesIn(Runs()),
                         [](const ::testing::TestParamInfo<GoldenRun>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A port on loopback whose every connection the answer function handles on a thread of its own,
// until the port is shut; tasksubmit is run against it and its output and exit code kept.
struct PortRun {
  int code = -1;
  std::string out, port;
};
PortRun RunAgainstPort(const std::function<void(int)>& answer) {
  PortRun run;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  EXPECT_EQ(::listen(listener, 8), 0);
  run.port = std::to_string(ntohs(a.sin_port));
  std::thread answering([listener, &answer] {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      answer(c);
    }
  });
  hostrun::Installation inst;
  hostrun::Child child(TASKSUBMIT_PATH, {"-manager", "127.0.0.1", "-port", run.port, "-numTasks", "1", "/bin/true"},
                       {{"TMPDIR", inst.Dir().string()}}, inst.Dir(), "run");
  EXPECT_TRUE(child.Started());
  const bool ended = child.Wait(60000);
  ::shutdown(listener, SHUT_RDWR);
  answering.join();
  ::close(listener);
  EXPECT_TRUE(ended);
  run.code = child.Code();
  run.out = child.Out();
  EXPECT_NE(run.out.find("Tried the manager's Conduit gateway at 127.0.0.1, port " + run.port + ".\n"),
            std::string::npos)
      << run.out;
  return run;
}

// A port that takes connections and then drops the exchange, as the manager's text port does
// with a Conduit client's first message: tasksubmit says that this port is no gateway.
TEST(TaskSubmitGateway, APortThatIsNoGatewayIsNamedAsSuch) {
  const PortRun run = RunAgainstPort([](int c) {
    char piece[512];
    (void)::recv(c, piece, sizeof piece, 0);
    const char reply[] = "500 Unknown command\r\n";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  EXPECT_EQ(run.code, 6);
  EXPECT_NE(run.out.find("Port " + run.port + " on 127.0.0.1 took the connection but did not answer as a Conduit "
                         "gateway"),
            std::string::npos)
      << run.out;
}

// A machine that closes every connection at once, before reading anything, as the manager's
// machine does with a client from outside the farm's networks: tasksubmit names that cause and
// the setting that lets a network in, not the port.
TEST(TaskSubmitGateway, AConnectionClosedAtOnceNamesTheFarmsNetworks) {
  const PortRun run = RunAgainstPort([](int c) { ::close(c); });
  EXPECT_EQ(run.code, 6);
  EXPECT_NE(run.out.find("Port " + run.port + " on 127.0.0.1 closed the connection at once, before any exchange: "
                         "the manager's machine does so with a client from outside the farm's networks"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("QS_ALLOWED_NETWORKS"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("did not answer as a Conduit gateway"), std::string::npos) << run.out;
}

}  // namespace
