// Frame lists, task identifiers and task descriptions of the Prism job type.
#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <string>
#include <vector>

#include "datamodel/prism/prismjob.h"
#include "prism_fixture.h"

namespace {

// Checks how a Prism job's frame settings become task identifiers and how those read back. Frame
// texts go through GetNextItem and ParseFrameList, and CreateTaskIDs packs frame, strip and bake
// node into 32-bit numbers. GetTaskDescription unpacks them using the job's current flags and
// strip count, so one number can mean different tasks under different settings. The two helpers
// copy the tables into vectors, so order as well as content is compared.
std::vector<int32_t> Frames(const IntTab& t) {
  std::vector<int32_t> v;
  for (int i = 0; i < t.Count(); ++i) v.push_back(t[i]);
  return v;
}

std::vector<uint32_t> Ids(const TaskIdTab& t) {
  std::vector<uint32_t> v;
  for (int i = 0; i < t.Count(); ++i) v.push_back(t[i]);
  return v;
}

// A successful scan leaves pos behind the item and its comma: "5-7,9" stops at 4, on the 9. A
// blank between numbers works like a dash, and "1-5-9" keeps only its outer ends. On an error pos
// stays put, though first may already hold the number read.
TEST(FrameItems, ScanOneItemAtATime) {
  struct Case {
    const wchar_t* text;
    ItemType type;
    int first, second, posAfter;
  } cases[] = {
      {L"12", ITEM_SINGLE, 12, -1, 2},      {L"5-7,9", ITEM_RANGE, 5, 7, 4},
      {L"1 5", ITEM_RANGE, 1, 5, 3},        {L"1-5-9", ITEM_RANGE, 1, 9, 5},
      {L"7-", ITEM_SINGLE, 7, -1, 2},       {L" 4 ,", ITEM_SINGLE, 4, -1, 4},
      {L"-3", ITEM_ERROR, -1, -1, 0},       {L",5", ITEM_ERROR, -1, -1, 0},
      {L"  ", ITEM_ERROR, -1, -1, 0},       {L"3\t4", ITEM_ERROR, 3, -1, 0},
      {L"2+3", ITEM_ERROR, 2, -1, 0},       {L"1.5", ITEM_ERROR, 1, -1, 0},
      {L"2147483647", ITEM_SINGLE, 2147483647, -1, 10},
      {L"2147483648", ITEM_ERROR, -1, -1, 0},  // does not fit 32 bits
      {L"1-99999999999", ITEM_ERROR, 1, -1, 0},
  };
  for (const Case& c : cases) {
    // The -1 start values show which outputs a scan left untouched, such as second for a single
    // frame.
    int pos = 0, first = -1, second = -1;
    EXPECT_EQ(prismJob::GetNextItem(c.text, pos, first, second), c.type) << c.text;
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(second, c.second) << c.text;
    EXPECT_EQ(pos, c.posAfter) << c.text;
  }
  EXPECT_TRUE(prismJob::IsNumeric(L'0'));
  EXPECT_TRUE(prismJob::IsNumeric(L'9'));
  EXPECT_FALSE(prismJob::IsNumeric(L'a'));
  EXPECT_FALSE(prismJob::IsNumeric(L'\x0661'));  // only '0' to '9'
}

// A repeated frame keeps its first place, so "5,3,5" gives 5, 3. A descending range such as "10-1"
// is an error here.
TEST(FrameLists, TextGivesFramesInOrderOfFirstMention) {
  struct Case {
    const wchar_t* text;
    bool ok;
    std::vector<int32_t> frames;
  } cases[] = {
      {L"1,3,5-7", true, {1, 3, 5, 6, 7}},
      {L"5,3,5", true, {5, 3}},
      {L"1-3,2-4", true, {1, 2, 3, 4}},
      {L" 2 , 4", true, {2, 4}},
      {L"4,", true, {4}},
      {L"", true, {}},
      {L"10-1", false, {}},
      {L"1,,2", false, {1}},
      {L"1,2\t3", false, {1}},  // frames read before the error stay
      {L"0,2147483647", true, {0, 2147483647}},
  };
  for (const Case& c : cases) {
    IntTab frames;
    frames.Add(std::vector<int32_t>{99}.data(), 1);  // emptied first
    EXPECT_EQ(prismJob::ParseFrameList(c.text, frames), c.ok) << c.text;
    EXPECT_EQ(Frames(frames), c.frames) << c.text;
  }
}

// Swapped ends are put in order first, so 10 to 1 by 3 still counts 1, 4, 7, 10. In the last case
// the step after 2147483640 would be 2147483680, beyond 32 signed bits, so the loop must end
// without wrapping round.
TEST(FrameLists, RangeFormStepsFromTheSmallerEnd) {
  struct Case {
    int32_t start, end, step;
    bool ok;
    std::vector<int32_t> frames;
  } cases[] = {
      {1, 10, 3, true, {1, 4, 7, 10}}, {10, 1, 3, true, {1, 4, 7, 10}},
      {5, 5, 1, true, {5}},            {-2, 2, 2, true, {-2, 0, 2}},
      {1, 10, 0, false, {}},           {1, 10, -1, false, {}},
      {2147483600, 2147483647, 40, true, {2147483600, 2147483640}},
  };
  for (const Case& c : cases) {
    IntTab frames;
    EXPECT_EQ(prismJob::ParseFrameList(c.start, c.end, c.step, frames), c.ok) << c.start;
    EXPECT_EQ(Frames(frames), c.frames) << c.start << " " << c.step;
  }
}

// Job data comes from any client: an enormous list is refused at once, never built.
TEST(FrameLists, EnormousListsAreRefusedQuickly) {
  const auto begin = std::chrono::steady_clock::now();
  IntTab frames;
  EXPECT_FALSE(prismJob::ParseFrameList(L"1-2000000000", frames));
  EXPECT_EQ(frames.Count(), 0);
  // The range alone is within the limit, so it is expanded until the list is full; the 1000000
  // frames taken so far stay.
  EXPECT_FALSE(prismJob::ParseFrameList(L"0,1-1000000", frames));  // one frame too many
  EXPECT_EQ(frames.Count(), 1000000);
  // The distance between these ends, 4000000000, does not fit a signed 32-bit number. The count of
  // 0 also shows that the full list from the call before was emptied.
  EXPECT_FALSE(prismJob::ParseFrameList(-2000000000, 2000000000, 1, frames));
  EXPECT_EQ(frames.Count(), 0);
  // The limit counts distinct frames, not mentions: 500-600 adds 101 mentions but no new frame.
  EXPECT_TRUE(prismJob::ParseFrameList(L"1-1000000,500-600", frames));  // repeats cost nothing
  EXPECT_EQ(frames.Count(), kMaxPrismFrames);
  EXPECT_TRUE(prismJob::ParseFrameList(1, 1000000, 1, frames));
  EXPECT_EQ(frames.Count(), kMaxPrismFrames);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

class TaskIds : public ::testing::Test {
 protected:
  void SetUp() override {
    prism_test::NameJob(job);
    d().FirstFrame = 1;
    d().LastFrame = 2;
    d().Step = 1;
  }
  // Returns a reference, so the tests edit the job's own settings between calls.
  nwPrismJob& d() { return job.PrismData(); }
  void AddBakeNodes(int n) {
    for (int i = 0; i < n; ++i) {
      tag_nwPrismBakeNodes node;
      swprintf(node.Name, kPrismTextSize, L"node%d", i);
      job.BakeNodes().Add(&node, 1);
    }
  }
  // Starts from a fresh list and returns it even after a refusal, so callers can check that
  // nothing was left in it.
  std::vector<uint32_t> Make(CreateTaskIDResults expected) {
    TaskIdTab ids;
    EXPECT_EQ(job.CreateTaskIDs(ids), expected);
    return Ids(ids);
  }
  prismJob job;
};

TEST_F(TaskIds, PlainStripAndBakeJobs) {
  d().FirstFrame = 12;
  d().LastFrame = 12;
  EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{12}));

  // A strip identifier is frame * 65536 + strip, with strips from 0: frame 2, strip 2 gives 131072
  // + 2 = 131074.
  d().FirstFrame = 1;
  d().LastFrame = 2;
  d().Flags = PRISM_STRIPRENDER;
  d().StripCount = 3;
  EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{65536, 65537, 65538, 131072, 131073, 131074}));
  // A strip count of 0 counts as one strip, so each frame still gets its task.
  for (int32_t count : {0, 1}) {
    d().StripCount = count;
    EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{65536, 131072})) << count;
  }

  AddBakeNodes(2);
  d().FirstFrame = d().LastFrame = 4;
  d().Flags = PRISM_RENDERTOTEXTURE;
  EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{262144, 262145}));
  d().Flags = PRISM_RENDERTOTEXTURE | PRISM_STRIPRENDER;
  d().StripCount = 2;
  // Two nodes of two strips make four parts per frame: 4 * 65536 plus 0 to 3.
  EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{262144, 262145, 262146, 262147}));
  // Stitched bake jobs are cut as strip jobs.
  d().Flags = PRISM_RENDERTOTEXTURE | PRISM_STRIPRENDER | PRISM_STITCHRENDER;
  // Only the two strips count; multiplying by the two nodes would give four identifiers.
  EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{262144, 262145}));

  // With this flag the frames come from the text in its own order; FirstFrame and LastFrame, still
  // 4, play no part.
  d().Flags = PRISM_SEQUENCE;
  wcscpy(d().NonSeqFrames, L"3,1");
  EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{3, 1}));
  d().FirstFrame = -5;  // negative frames are fine for a plain job
  d().LastFrame = -4;
  d().Flags = 0;
  // A plain identifier is the whole frame number as unsigned 32 bits, so -5 becomes 0xFFFFFFFB.
  EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{0xFFFFFFFBu, 0xFFFFFFFCu}));
}

TEST_F(TaskIds, RefusalsLeaveNoIdentifiers) {
  d().Flags = PRISM_RENDERTOTEXTURE;
  EXPECT_TRUE(Make(TASKIDS_NO_BAKE_NODES).empty());

  d().Flags = PRISM_SEQUENCE;
  // The parser keeps frame 1 when it fails at the x, but no identifier may be made from such a
  // partial list.
  wcscpy(d().NonSeqFrames, L"1,x");
  EXPECT_TRUE(Make(TASKIDS_BAD_FRAMES).empty());
  // An empty text parses successfully, so having no frames is a result of its own.
  d().NonSeqFrames[0] = 0;
  EXPECT_TRUE(Make(TASKIDS_NO_FRAMES).empty());

  d().Flags = 0;
  d().Step = 0;  // would never end
  EXPECT_TRUE(Make(TASKIDS_BAD_FRAMES).empty());
  d().Step = -3;
  EXPECT_TRUE(Make(TASKIDS_BAD_FRAMES).empty());
}

// Strip and bake identifiers keep the frame in 16 bits and the strip or node part in 16
// bits: anything beyond would give two tasks one identifier.
TEST_F(TaskIds, IdentifiersThatWouldCollideAreRefused) {
  d().Flags = PRISM_STRIPRENDER;
  d().StripCount = 2;
  d().FirstFrame = 65535;
  d().LastFrame = 65535;
  EXPECT_EQ(Make(TASKIDS_OK), (std::vector<uint32_t>{0xFFFF0000u, 0xFFFF0001u}));
  d().LastFrame = 65536;  // 65536 would come back as frame 0
  EXPECT_TRUE(Make(TASKIDS_OUT_OF_RANGE).empty());
  d().FirstFrame = -1;
  d().LastFrame = 0;
  EXPECT_TRUE(Make(TASKIDS_OUT_OF_RANGE).empty());
  d().FirstFrame = d().LastFrame = 1;
  // The strip count has its own ceiling of 32767, below what the 16-bit part could hold.
  d().StripCount = 32767;
  EXPECT_EQ(Make(TASKIDS_OK).size(), 32767u);
  d().StripCount = 32768;
  EXPECT_TRUE(Make(TASKIDS_OUT_OF_RANGE).empty());

  AddBakeNodes(3);
  d().Flags = PRISM_RENDERTOTEXTURE | PRISM_STRIPRENDER;
  d().StripCount = 21845;  // 3 x 21845 = 65535 parts: fits
  EXPECT_EQ(Make(TASKIDS_OK).size(), 65535u);
  d().StripCount = 21846;  // 65538 parts: the last would spill into the frame
  EXPECT_TRUE(Make(TASKIDS_OUT_OF_RANGE).empty());

  // Frame and strip each fit their 16 bits here; it is the product, 65536 * 16 = 1048576 tasks,
  // that is refused.
  d().Flags = PRISM_STRIPRENDER;  // frames x strips beyond the task limit
  d().FirstFrame = 0;
  d().LastFrame = 65535;
  d().StripCount = 16;
  EXPECT_TRUE(Make(TASKIDS_OUT_OF_RANGE).empty());
}

TEST_F(TaskIds, IdentifiersDecodeBack) {
  tag_prismTaskDescription td;
  job.GetTaskDescription(12, td);
  EXPECT_EQ(td.TextId, IDS_PRISM_TASK);
  EXPECT_EQ(td.Frame, 12u);

  d().Flags = PRISM_STRIPRENDER;
  d().StripCount = 3;
  job.GetTaskDescription(131074, td);
  EXPECT_EQ(td.TextId, IDS_PRISM_STRIPTASK);
  EXPECT_EQ(td.Frame, 2u);
  EXPECT_EQ(td.Strip, 2u);

  AddBakeNodes(2);
  d().Flags = PRISM_RENDERTOTEXTURE | PRISM_STRIPRENDER;
  d().StripCount = 2;
  // 262147 is 4 * 65536 + 3, and part 3 is the last strip of the last node when two nodes have two
  // strips each.
  job.GetTaskDescription(262147, td);
  EXPECT_EQ(td.TextId, IDS_PRISM_BAKESTRIPTASK);
  EXPECT_EQ(td.Frame, 4u);
  EXPECT_EQ(td.Strip, 1u);
  ASSERT_NE(td.BakeNode, nullptr);
  EXPECT_STREQ(td.BakeNode->Name, L"node1");

  d().Flags = PRISM_RENDERTOTEXTURE;
  job.GetTaskDescription(262145, td);
  EXPECT_EQ(td.TextId, IDS_PRISM_BAKETASK);
  // The description points at the job's own node entry, not at a copy.
  EXPECT_EQ(td.BakeNode, &job.BakeNodes()[1]);

  // A bake identifier naming no node reads as a plain one.
  job.GetTaskDescription(262149, td);
  // 262149 is 4 * 65536 + 5, but only nodes 0 and 1 exist. The whole number becomes the frame, and
  // the node pointer left in td by the call before must be cleared.
  EXPECT_EQ(td.TextId, IDS_PRISM_TASK);
  EXPECT_EQ(td.Frame, 262149u);
  EXPECT_EQ(td.BakeNode, nullptr);
}

TEST_F(TaskIds, TaskDescriptionsInWords) {
  AddBakeNodes(2);
  job.InitPluginData();
  nrTaskManager* tasks = job.Tasks();
  // ShortTaskDescription takes the position in the table, not the identifier, so 0, 1 and 2 mean
  // these three tasks. They are added once; later changes to the flags alone alter their wording.
  for (uint32_t id : {7u, 262145u, 262147u}) {
    tagJOBTASKS t{};
    t.hTask = id;
    tasks->AddTask(t);
  }
  QSString::CStr text;
  tasks->ShortTaskDescription(-1, text);
  EXPECT_STREQ(text.Data(), L"No such task");
  tasks->ShortTaskDescription(3, text);
  EXPECT_STREQ(text.Data(), L"No such task");
  tasks->ShortTaskDescription(0, text);
  EXPECT_STREQ(text.Data(), L"Frame 7");

  d().Flags = PRISM_RENDERTOTEXTURE | PRISM_STRIPRENDER;
  d().StripCount = 2;
  tasks->ShortTaskDescription(2, text);
  EXPECT_STREQ(text.Data(), L"Strip 1 of frame 4, bake node node1");
  // The test text of the bake description asks for a number where the node name goes:
  // it prints as it stands instead of reading a text as a number.
  d().Flags = PRISM_RENDERTOTEXTURE;
  tasks->ShortTaskDescription(1, text);
  EXPECT_STREQ(text.Data(), L"Frame %u, bake node %d");
  d().Flags = PRISM_STRIPRENDER;
  d().StripCount = 3;
  // Without the bake flag, part 3 of 262147 is read directly as the strip number.
  tasks->ShortTaskDescription(2, text);
  EXPECT_STREQ(text.Data(), L"Strip 3 of frame 4");

  // A table tied to no job has no flags to decode by, so 65537 reads as a plain frame, not as
  // strip 1 of frame 1.
  prismTasks unbound;
  tagJOBTASKS t{};
  t.hTask = 65537;
  unbound.AddTask(t);
  unbound.ShortTaskDescription(0, text);
  EXPECT_STREQ(text.Data(), L"Frame 65537");
}

}  // namespace
