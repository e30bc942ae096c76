// Job documents and the manager's memory: documents of compressed and plain uploads are
// read within one budget over all sessions, so several large ones sent at once keep the
// manager's memory within it while other clients are served; a job near the budget is still
// taken, one beyond it is refused at once, and a session that finds the budget taken waits
// for it or, past its wait, is refused with a reason. A document's cost is at least the
// memory its reading takes.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>

#include "foundation/archive/compress.h"
#include "platform/memory/freememory.h"
#include "joblimits/joblimits.h"
#include "tests/manager/protocol/protocolfixture.h"

namespace {

// The protocol's fixture with a job document of a name and task count.
class InflateTest : public ProtocolTest {
 protected:
  static std::string Job(const std::wstring& name, int tasks) {
    JobDesc spec;
    spec.name = name;
    spec.tasks = tasks;
    return JobBody(spec);
  }
};

constexpr uint64_t kMiB = 1024 * 1024;

// The job document with command data that list `params` parameters.
std::string WithParams(std::string body, int params) {
  std::string list = "<cmdData><JobParams>";
  for (int i = 0; i < params; ++i) list += "<Param><Name>{p" + std::to_string(i) + "}</Name><Value>{v}</Value></Param>";
  list += "</JobParams></cmdData>";
  // The job's JobDetails element is empty as the job writer makes it.
  for (const char* empty : {"<JobDetails />", "<JobDetails/>"}) {
    const size_t at = body.find(empty);
    if (at != std::string::npos) return body.replace(at, std::strlen(empty), "<JobDetails>" + list + "</JobDetails>");
  }
  ADD_FAILURE() << "no JobDetails in " << body;
  return body;
}

uint64_t CostOf(const std::string& document) {
  DocumentCounts counts;
  counts.Add(document.data(), document.size());
  return DocumentCost(document.size() + 1, counts);
}

// The job document with as many parameters as bring it to about that cost.
std::string Costing(const std::string& body, uint64_t cost) {
  const uint64_t base = CostOf(WithParams(body, 0));
  const uint64_t perParam = CostOf(WithParams(body, 1)) - base;
  return WithParams(body, cost > base ? static_cast<int>((cost - base) / perParam) : 0);
}

// Whether done() came true within a minute.
bool UntilTrue(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Compressed(std::string document) {
  document.push_back('\0');
  g_Comp comp;
  EXPECT_TRUE(comp.Compress(document.data(), static_cast<uint32_t>(document.size())));
  return std::string(comp.Data(), comp.Length());
}

// This process's resident memory (the manager runs in it).
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The most resident memory this process held since the last ResetPeak (VmHWM).
uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    if (field == "VmHWM:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Gives freed memory back to the system and starts the peak anew at what is resident now;
// gives that.
uint64_t ResetPeak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return ResidentBytes();
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // shadow memory: resident memory says nothing here
#else
constexpr bool kSanitized = false;
#endif

// Eight sessions send a large compressed job each at once, every one costing more than half
// the budget: they are read one after the other, the manager's resident memory grows by
// less than the budget (read all at once, they took several times that), and another
// client is answered meanwhile.
TEST_F(InflateTest, LargeDocumentsSentAtOnceAreReadWithinTheBudget) {
  constexpr uint64_t kBudget = 48 * kMiB;
  constexpr int kSenders = 8;
  host_->documents.SetCapacity(kBudget);
  std::vector<std::string> blocks;
  for (int i = 0; i < kSenders; ++i) {
    blocks.push_back(Compressed(Costing(Job(L"Large " + std::to_wstring(i), 4), kBudget * 6 / 10)));
  }
  std::vector<std::unique_ptr<ScriptClient>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(LoggedIn());
    ASSERT_EQ(senders.back()->Command("new job " + std::to_string(blocks[i].size())), "250 Send the job.");
  }
  auto other = LoggedIn();

  const uint64_t before = ResidentBytes();
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> highest{before};
  std::thread sampler([&] {
    while (sending) {
      highest = std::max(highest.load(), ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < kSenders; ++i) senders[i]->Send(blocks[i]);
  // Another client is answered while the documents are read: some sender still waits for
  // its reply then.
  EXPECT_EQ(other->Command("get jobcount").rfind("200 ", 0), 0u);
  EXPECT_TRUE(std::any_of(senders.begin(), senders.end(), [](auto& s) { return s->Silent(0); }))
      << "answered only once every document was read";
  int created = 0;
  for (auto& s : senders) {
    const std::string reply = s->ReadLine(60000).value_or("<no reply>");
    created += reply.rfind("201 ", 0) == 0;
    EXPECT_TRUE(reply.rfind("201 ", 0) == 0 || reply.find("send this one again later") != std::string::npos) << reply;
  }
  sending = false;
  sampler.join();
  EXPECT_GE(created, 1);
  // The budget's account: never more than it holds, and a document's cost held at a time.
  // A session gives its share back as it returns from the reply, so the last may still
  // hold it when its client has read the line.
  EXPECT_LE(host_->documents.Peak(), kBudget);
  EXPECT_GT(host_->documents.Peak(), kBudget / 2);
  EXPECT_TRUE(UntilTrue([&] { return host_->documents.InUse() == 0; })) << host_->documents.InUse();
  if (!kSanitized) {
    EXPECT_LT(highest.load() - before, kBudget + 16 * kMiB) << "grew by " << (highest.load() - before) / kMiB << " MiB";
  }
}

// A job of many tasks and a long parameter list near the budget is taken; one a little
// beyond it is refused at once, saying why, and so is a body that announces more than a
// job's document holds (nothing of it is inflated).
TEST_F(InflateTest, AJobNearTheBudgetIsTakenAndOneBeyondIsRefused) {
  constexpr uint64_t kBudget = 48 * kMiB;
  host_->documents.SetCapacity(kBudget);
  auto c = LoggedIn();
  const std::string near = Costing(Job(L"Near", 5000), kBudget * 95 / 100);
  const std::string block = Compressed(near);
  const std::string reply = c->Upload("new job " + std::to_string(block.size()), block);
  ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  manager_->ProcessChanges();
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(static_cast<uint32_t>(std::stoul(reply.substr(4))));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Record()->NumberTasks, 5000);
  }

  const std::string beyond = Costing(Job(L"Beyond", 5000), kBudget * 105 / 100);
  const std::string beyondBlock = Compressed(beyond);
  EXPECT_EQ(c->Upload("new job " + std::to_string(beyondBlock.size()), beyondBlock),
            "500 The document needs " + std::to_string((CostOf(beyond) + kMiB - 1) / kMiB) +
                " MB of the manager's memory to be read; one document may take at most 48 MB.");

  std::string huge = block;
  const uint32_t announced = kMaxInflatedBody + 1;
  for (int i = 0; i < 4; ++i) huge[i] = static_cast<char>(announced >> (24 - 8 * i));
  EXPECT_EQ(c->Upload("new job " + std::to_string(huge.size()), huge),
            "500 The document inflates to " + std::to_string(announced) + " bytes; a job's document holds at most " +
                std::to_string(kMaxInflatedBody) + ".");
  EXPECT_EQ(host_->documents.Peak(), CostOf(near));
  EXPECT_EQ(c->Command("get jobcount"), "200 1");
}

// The largest job is worked out from the bytes a client's printed job document takes for each
// task: its line of the task table, and a command job's entry in the details with its row
// (a row of escaped and wide characters here), with four elements an entry.
TEST_F(InflateTest, EachTaskTakesTheBytesTheLargestJobIsWorkedOutFrom) {
  const std::string row = "7\t<&\"' \xC3\xA9";
  const std::string rowText = "7&#x09;&lt;&amp;&quot;&apos; \xC3\xA9";
  auto printed = [&](int tasks, int entries) {
    JobDesc spec;
    spec.name = L"Sized";
    spec.tasks = tasks;
    return CommandJobBody(spec, rowText, entries);
  };
  EXPECT_EQ(printed(4, 0).size() - printed(3, 0).size(), joblimits::kTaskTableLineBytes);
  const std::string one = printed(3, 1);
  const std::string two = printed(3, 2);
  EXPECT_EQ(two.size() - one.size(), joblimits::kCommandTaskEntryBytes + joblimits::PrintedTextBytes(row.data(), row.size()))
      << two;
  DocumentCounts oneCounts, twoCounts;
  oneCounts.Add(one.data(), one.size());
  twoCounts.Add(two.data(), two.size());
  EXPECT_EQ(twoCounts.lessThans - oneCounts.lessThans, 4u);
  EXPECT_EQ(twoCounts.equals, oneCounts.equals);
}

// A document's counts, whatever its bytes and wherever a piece begins and ends: every '<',
// '=' and byte from 0x80 up, each counted once.
TEST(DocumentCountsTest, EveryByteIsCountedWhereverAPieceBeginsAndEnds) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    const char bytes[] = {'<', '=', 'a', '\x80', '\xFF', '\x7F', '\0', '\x3C' ^ '\x80', '\xBD', '>'};
    text += bytes[(i * 7 + i / 13) % sizeof bytes];
  }
  // Runs of one counted byte: every byte of a block counted at once, and runs long enough
  // that the counts of every byte position must be added up before they pass 255 (two
  // windows of 256 blocks at any offset).
  constexpr size_t kRun = 2 * 256 * 16 + 16;
  text += std::string(kRun, '<') + std::string(kRun, '\xFF') + std::string(kRun, '=') + text.substr(0, 40);
  for (size_t begin = 0; begin < 17; ++begin) {
    for (const size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16},
                                size_t{17}, size_t{64}, size_t{255 * 16 + 1}, text.size() - 17}) {
      DocumentCounts counts;
      counts.Add(text.data() + begin, length);
      const auto count = [&](auto counted) {
        return static_cast<uint64_t>(std::count_if(text.begin() + static_cast<long>(begin),
                                                   text.begin() + static_cast<long>(begin + length), counted));
      };
      EXPECT_EQ(counts.lessThans, count([](char c) { return c == '<'; })) << begin << "+" << length;
      EXPECT_EQ(counts.equals, count([](char c) { return c == '='; })) << begin << "+" << length;
      EXPECT_EQ(counts.notAscii, count([](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
          << begin << "+" << length;
    }
  }
}

// A session that finds the budget taken waits for it, and is answered once it is free; past
// its wait it is refused with a reason, and its client may send the job again.
TEST_F(InflateTest, ASessionWaitsForTheBudgetOrIsRefusedPastItsWait) {
  constexpr uint64_t kBudget = 16 * kMiB;
  host_->documents.SetCapacity(kBudget);
  DocumentHold other;
  ASSERT_TRUE(other.Take(host_->documents, kBudget, 0));
  auto c = LoggedIn();
  const std::string block = Compressed(Costing(Job(L"Patient", 4), kBudget / 2));

  host_->documentWaitMs = 50;
  EXPECT_EQ(c->Upload("new job " + std::to_string(block.size()), block),
            "500 The manager is reading other large documents (16 MB for them at once); send this one again later.");

  host_->documentWaitMs = 60000;
  ASSERT_EQ(c->Command("new job " + std::to_string(block.size())), "250 Send the job.");
  c->Send(block);
  ASSERT_TRUE(UntilTrue([&] { return host_->documents.Waiting() == 1; }));
  EXPECT_TRUE(c->Silent(50));
  other.Release();
  const std::string reply = c->ReadLine().value_or("<no reply>");
  EXPECT_EQ(reply.rfind("201 ", 0), 0u) << reply;

  // A connection closed from the manager's side while it waits (a stop) waits no longer.
  // (The answered session gives its part back as its command returns.)
  ASSERT_TRUE(other.Take(host_->documents, kBudget, 60000));
  auto closing = LoggedIn();
  const std::string again = Compressed(Costing(Job(L"Closed", 4), kBudget / 2));
  ASSERT_EQ(closing->Command("new job " + std::to_string(again.size())), "250 Send the job.");
  closing->Send(again);
  ASSERT_TRUE(UntilTrue([&] { return host_->documents.Waiting() == 1; }));
  const auto closed = std::chrono::steady_clock::now();
  CloseSessions();
  ASSERT_TRUE(UntilTrue([&] { return host_->documents.Waiting() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(30)) << "it waited out its wait";
}

// A session that finds room for the least its document can cost but not for the rest gives
// that back and waits for the whole, as one that finds no room does, holding nothing while
// it waits; it is taken once the rest is free.
TEST_F(InflateTest, RoomForPartOfADocumentIsGivenBackWhileTheSessionWaitsForTheWhole) {
  constexpr uint64_t kBudget = 16 * kMiB;
  host_->documents.SetCapacity(kBudget);
  const std::string text = Costing(Job(L"Partly", 4), kBudget / 2);
  // Its inflated length is the text and the zero after it.
  const uint64_t least = DocumentCost(text.size() + 1, DocumentCounts{});
  ASSERT_LT(least, CostOf(text));
  DocumentHold other;
  ASSERT_TRUE(other.Take(host_->documents, kBudget - least, 0));
  host_->documentWaitMs = 60000;
  auto c = LoggedIn();
  const std::string block = Compressed(text);
  ASSERT_EQ(c->Command("new job " + std::to_string(block.size())), "250 Send the job.");
  c->Send(block);
  ASSERT_TRUE(UntilTrue([&] { return host_->documents.Waiting() == 1; }));
  EXPECT_EQ(host_->documents.InUse(), kBudget - least);
  EXPECT_TRUE(c->Silent(50));
  other.Release();
  const std::string reply = c->ReadLine().value_or("<no reply>");
  EXPECT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  EXPECT_TRUE(UntilTrue([&] { return host_->documents.InUse() == 0; })) << host_->documents.InUse();
}

// A plain job document of empty elements as long as a plain upload may be: each parses to
// an object of its own, so its parsed form is far larger than its text.
std::string EmptyElements(const std::string& body) {
  std::string document = WithParams(body, 0);
  const std::string empty = "<e/>";
  const size_t at = document.find("</JobDetails>");
  const size_t count = (kMaxUploadSize - document.size()) / empty.size();
  std::string elements;
  elements.reserve(count * empty.size());
  for (size_t i = 0; i < count; ++i) elements += empty;
  return document.insert(at, elements);
}

// Four clients send a plain document of millions of empty elements each at once (it costs
// most of the manager's budget): they are read one after the other within the budget, so the
// manager's memory stays far below what four parsed at once take (2.6 GB), and another client
// is answered meanwhile as at any time.
TEST_F(InflateTest, LargePlainDocumentsSentAtOnceAreReadWithinTheBudget) {
  if (kSanitized) GTEST_SKIP() << "resident memory says nothing under a sanitizer";
  constexpr int kSenders = 4;
  std::vector<std::string> bodies;
  for (int i = 0; i < kSenders; ++i) bodies.push_back(EmptyElements(Job(L"Plain " + std::to_wstring(i), 4)));
  ASSERT_LE(bodies[0].size(), kMaxUploadSize);
  ASSERT_GT(CostOf(bodies[0]), host_->documents.Capacity() / 2) << "two would fit at once";
  std::vector<std::unique_ptr<ScriptClient>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(LoggedIn());
    ASSERT_EQ(senders.back()->Command("new job " + std::to_string(bodies[i].size())), "250 Send the job.");
  }
  auto other = LoggedIn();

  const uint64_t before = ResetPeak();
  std::vector<std::thread> sending;
  for (int i = 0; i < kSenders; ++i) sending.emplace_back([&, i] { senders[i]->Send(bodies[i]); });
  for (auto& t : sending) t.join();
  // The other client is answered within a second all the while (not only before the reading
  // begins): one document's reading takes seconds.
  std::vector<std::string> replies(kSenders);
  int answered = 0;
  std::chrono::steady_clock::duration slowest{};
  while (answered < kSenders) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(other->Command("get jobcount").rfind("200 ", 0), 0u);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    for (int i = 0; i < kSenders; ++i) {
      if (!replies[i].empty()) continue;
      if (std::optional<std::string> line = senders[i]->ReadLine(50)) {
        replies[i] = *line;
        ++answered;
      }
    }
  }
  EXPECT_LT(slowest, std::chrono::seconds(1));
  const uint64_t grown = PeakResidentBytes() - before;
  for (const std::string& reply : replies) {
    EXPECT_TRUE(reply.rfind("201 ", 0) == 0 || reply.find("send this one again later") != std::string::npos) << reply;
  }
  EXPECT_LE(host_->documents.Peak(), host_->documents.Capacity());
  EXPECT_GE(host_->documents.Peak(), CostOf(bodies[0]));
  // Within the budget and the bodies received meanwhile (each is read before its cost is
  // held).
  EXPECT_LT(grown, host_->documents.Capacity() + kSenders * uint64_t{kMaxUploadSize} + 32 * kMiB)
      << "grew by " << grown / kMiB << " MiB";
}

// The job document with one parameter whose value is a text of that many characters.
std::string WithLongText(const std::string& body, size_t characters, const std::string& character) {
  std::string document = WithParams(body, 1);
  const size_t at = document.find("<Value>{v}</Value>") + std::strlen("<Value>");
  std::string text;
  text.reserve(characters * character.size());
  for (size_t i = 0; i < characters; ++i) text += character;
  return document.replace(at, 3, text);
}

// The document as a sender writes it in its ANSI code page: its declaration names no UTF-8.
std::string AnsiDocument(std::string document) {
  const size_t at = document.find("encoding=\"UTF-8\"");
  EXPECT_NE(at, std::string::npos) << document.substr(0, 80);
  if (at != std::string::npos) document.replace(at, std::strlen("encoding=\"UTF-8\""), "encoding=\"windows-1252\"");
  return document;
}

// The cost of a document is at least the memory its reading takes: its text, its parsed form,
// the job made from it and its file's text together, measured as the manager's peak resident
// memory while it takes the job. A document of many small nodes (parameters) costs mostly per
// node, one long text (plain ASCII, and one whose characters take two bytes each) per byte.
TEST_F(InflateTest, ADocumentCostsAtLeastTheMemoryItsReadingTakes) {
  if (kSanitized) GTEST_SKIP() << "resident memory says nothing under a sanitizer";
  struct Shape {
    const char* name;
    std::string document;
  };
  const Shape shapes[] = {
      {"parameters", Costing(Job(L"Parameters", 4), 200 * kMiB)},
      {"long ASCII text", WithLongText(Job(L"ASCII", 4), 24 * kMiB, "x")},
      {"long two-byte text", WithLongText(Job(L"Two-byte", 4), 12 * kMiB, "\xc3\xa9")},
      {"long code-page text", AnsiDocument(WithLongText(Job(L"Code page", 4), 16 * kMiB, "\xe9"))},
  };
  auto c = LoggedIn();
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string block = Compressed(shape.document);
    const uint64_t cost = CostOf(shape.document);
    ASSERT_LE(cost, host_->documents.Capacity());
    ASSERT_EQ(c->Command("new job " + std::to_string(block.size())), "250 Send the job.");
    const uint64_t before = ResetPeak();
    c->Send(block);
    const std::string reply = c->ReadLine(120000).value_or("<no reply>");
    const uint64_t taken = PeakResidentBytes() - before;
    EXPECT_EQ(reply.rfind("201 ", 0), 0u) << reply;
    EXPECT_LE(taken, cost) << "took " << taken / kMiB << " MiB, costs " << cost / kMiB << " MiB";
    ASSERT_TRUE(UntilTrue([&] { return host_->documents.InUse() == 0; }));
  }
}

// The memory of a large document is given back to the system on a thread of its own, once
// the document is answered for: the session answers its client's next command while that is
// under way. (Given back on the session's thread, it held that reply for the walk.)
TEST_F(InflateTest, FreedMemoryIsGivenBackWithoutHoldingUpTheSession) {
  if (kSanitized) GTEST_SKIP() << "the C library's allocator is not the one in use";
  std::mutex mutex;
  std::condition_variable changed;
  bool walking = false;
  bool go = false;
  fcplatform::SetFreeMemoryReturnHookForTests([&] {
    std::unique_lock<std::mutex> lock(mutex);
    walking = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
  });
  const auto letGo = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
    changed.notify_all();
  };
  const uint64_t returns = fcplatform::FreeMemoryReturnsForTests();
  auto c = LoggedIn();
  const std::string block = Compressed(Costing(Job(L"Given back", 4), 200 * kMiB));
  const std::string reply = c->Upload("new job " + std::to_string(block.size()), block);
  EXPECT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return walking; })) << "nothing given back";
  }
  EXPECT_EQ(c->Command("get jobcount"), "200 1");
  letGo();
  EXPECT_TRUE(UntilTrue([&] { return fcplatform::FreeMemoryReturnsForTests() > returns; }));
  fcplatform::SetFreeMemoryReturnHookForTests(nullptr);
}

// A session whose client leaves while its upload waits for the budget waits no longer: it
// gives back its thread and the body it holds (its wait here is far longer than the test's
// limit, which only a wait that ends with the client passes).
TEST_F(InflateTest, AnUploadWaitingForTheBudgetEndsWhenItsClientLeaves) {
  constexpr uint64_t kBudget = 16 * kMiB;
  host_->documents.SetCapacity(kBudget);
  host_->documentWaitMs = 10 * 60 * 1000;
  DocumentHold other;
  ASSERT_TRUE(other.Take(host_->documents, kBudget, 0));
  auto leaving = LoggedIn();
  const std::string block = Compressed(Costing(Job(L"Left", 4), kBudget / 2));
  ASSERT_EQ(leaving->Command("new job " + std::to_string(block.size())), "250 Send the job.");
  leaving->Send(block);
  ASSERT_TRUE(UntilTrue([&] { return host_->documents.Waiting() == 1; }));
  leaving.reset();
  EXPECT_TRUE(UntilTrue([&] { return host_->documents.Waiting() == 0; })) << "the upload waits for a client that left";
}

}  // namespace
