// The memory that answering get joblist takes: the answer is written once, into the buffer
// that is sent (or compressed as it is printed), and a later listing uses the buffers of an
// earlier one; and the memory that taking a large job takes: its job file is written as it
// prints, never held whole. Every allocation through operator new in this program is counted
// while a test asks for it, except the test thread's own (the client's buffers): what is left
// is the manager's.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>

#include "foundation/archive/compress.h"
#include "tests/manager/protocol/protocolfixture.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<size_t> gCounted{0};
thread_local bool tCountMine = true;

}  // namespace

void* operator new(size_t size) {
  if (gCounting.load(std::memory_order_relaxed) && tCountMine) gCounted.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using ListMemoryTest = ProtocolTest;

TEST_F(ListMemoryTest, TheJobListIsWrittenOnceIntoTheReply) {
  tCountMine = false;
  auto c = LoggedIn();
  constexpr int kJobs = 120;
  for (int i = 0; i < kJobs; ++i) {
    JobDesc spec;
    spec.name = L"Memory job " + std::to_wstring(i);
    ASSERT_NE(Submit(*c, spec), 0u);
  }
  ASSERT_EQ(c->Command("get jobcount"), "200 " + std::to_string(kJobs));

  gCounted = 0;
  gCounting = true;
  const std::optional<std::string> listed = c->Data("get joblist");
  gCounting = false;
  ASSERT_TRUE(listed.has_value());
  nrCJobList jobs;
  ASSERT_TRUE(jobs.Parse(listed->c_str()));
  ASSERT_TRUE(jobs.Load());
  EXPECT_EQ(jobs.Count(), kJobs);
  // The reply's buffer and the copy taken under the locks; a parsed document and wide
  // copies of the printed text took twenty times the reply.
  EXPECT_LE(gCounted.load(), 3 * listed->size()) << "reply of " << listed->size() << " bytes";

  // The next listing writes into the copy and answer buffer that the first one left (memory
  // new to the process costs a page fault per page at its first touch): what it takes is the
  // write that joins an answer this short to its reply line.
  gCounted = 0;
  gCounting = true;
  const std::optional<std::string> again = c->Data("get joblist");
  gCounting = false;
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *listed);
  EXPECT_LE(gCounted.load(), listed->size() + listed->size() / 10) << "reply of " << listed->size() << " bytes";
}

// A list longer than a plain reply goes compressed to a client that asks for it, compressed as
// it is printed: the manager never holds the whole document, and a later listing writes its
// block into the room the earlier one left.
TEST_F(ListMemoryTest, ALongListIsCompressedAsItPrints) {
  tCountMine = false;
  auto c = LoggedIn();
  QueueJobsOfLongTexts(3300);
  std::string reply;
  const std::optional<std::string> first = c->Data("get joblist compressed", &reply);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(reply, "252 " + std::to_string(first->size()));
  g_Comp comp;
  ASSERT_TRUE(comp.Decompress(first->data(), static_cast<uint32_t>(first->size())));
  const size_t listed = comp.Length();
  ASSERT_GT(listed, 0x9FFFFFu);

  gCounted = 0;
  gCounting = true;
  const std::optional<std::string> again = c->Data("get joblist compressed", &reply);
  gCounting = false;
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *first);
  // The whole document printed first took the list's length again at every listing.
  EXPECT_LT(gCounted.load(), listed / 16) << "a list of " << listed << " bytes";
}

// A job of many tasks (its document a few megabytes) is taken with a fixed number of copies
// of its size: the received document, the parsed text and the task table put back into the
// parsed document, the job's task list. Its file form and the compact text are printed a
// piece at a time into the file and the packing (each printed whole took as much as the file
// again, twice over as the string grew).
TEST_F(ListMemoryTest, ALargeJobsFileIsWrittenAsItPrints) {
  tCountMine = false;
  auto c = LoggedIn();
  JobDesc large;
  large.name = L"Large";
  large.tasks = 20000;
  const std::string body = JobBody(large);
  gCounted = 0;
  gCounting = true;
  const std::string reply = c->Upload("new job " + std::to_string(body.size()), body);
  gCounting = false;
  ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
  manager_->ProcessChanges();
  std::string path;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(static_cast<uint32_t>(std::stoul(reply.substr(4))));
    ASSERT_NE(job, nullptr);
    path = fc::WideToUtf8(job->JobFilePath());
    // Its compact text, packed beside the file's writing, is what the job keeps.
    EXPECT_TRUE(job->Job()->IsCompact());
    EXPECT_NE(job->Job()->FindPath(L"/Job/JobInfo/Name"), nullptr);
    EXPECT_EQ(job->Record()->NumberTasks, 20000);
  }
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 1000000u);
  // About five and a half times the file now (the task table is put back as wide text); the
  // two whole prints took more than eleven.
  EXPECT_LT(gCounted.load(), 7 * file.size()) << "a job file of " << file.size() << " bytes";
}

}  // namespace
