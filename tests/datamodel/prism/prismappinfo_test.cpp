// The Prism job type's application information: time-outs, output names, information
// lines and the editing round trip with its task-table rebuild.
#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/appdata/appdata.h"
#include "datamodel/prism/prismappinfo.h"
#include "datamodel/prism/prismjob.h"
#include "prism_fixture.h"

namespace {

using prism_test::DPrismText;
using prism_test::NameJob;

// The cast is unchecked and the pointer is dereferenced at once, so the job needs InitPluginData()
// first and must not have gone through ClosePluginData().
prismAppInfo& Info(prismJob& job) { return *static_cast<prismAppInfo*>(job.AppInfo()); }

// Builds the task table from the job's frames.
void BuildTable(prismJob& job) {
  TaskIdTab ids;
  // An ASSERT in a helper only leaves the helper: the test goes on, with the old table still in
  // place because DeleteAll comes later.
  ASSERT_EQ(job.CreateTaskIDs(ids), TASKIDS_OK);
  job.Tasks()->DeleteAll();
  for (int i = 0; i < ids.Count(); ++i) {
    // The braces give every member a defined start value before the id is set, so a new row
    // carries no leftover state or elapsed time.
    tagJOBTASKS t{};
    t.hTask = ids[i];
    job.Tasks()->AddTask(t);
  }
}

// Marks a task finished by writing straight into its table row. The task must already be in the
// table, so BuildTable has to run first.
void Complete(prismJob& job, uint32_t id, uint32_t elapsed) {
  const int at = job.Tasks()->FindTask(id);
  // FindTask's result is used as an index below, so a negative one has to stop the helper here.
  ASSERT_GE(at, 0) << id;
  (*job.Tasks())[at].State = TASK_COMPLETE;
  (*job.Tasks())[at].Elapsed = elapsed;
}

// (id, state, elapsed) of every task in table order.
std::vector<std::tuple<uint32_t, int32_t, uint32_t>> Table(prismJob& job) {
  // Copies the rows into plain tuples, so a table taken before an edit can be compared as a whole
  // with the one after it, order included.
  std::vector<std::tuple<uint32_t, int32_t, uint32_t>> rows;
  for (int i = 0; i < job.Tasks()->TaskCount(); ++i) {
    const tagJOBTASKS& t = (*job.Tasks())[i];
    rows.emplace_back(t.hTask, t.State, t.Elapsed);
  }
  return rows;
}

// The n-th item of a name (0 = first).
nrAppDataBase* Item(nrAppDataCollection2& items, const wchar_t* name, int n = 0) {
  for (int i = 0; i < items.Count(); ++i) {
    // The name is compared first, so n counts down only on matching items. With n = 1 the first
    // match sees 1 and lowers it to 0, and the second match sees 0 and is returned.
    if (*items[i] == name && n-- == 0) return items[i];
  }
  ADD_FAILURE() << "no item " << n;
  return nullptr;
}

// Changes one text item as the editing dialog would; the job itself sees the value only when
// SetAppData gets the collection back.
void SetText(nrAppDataCollection2& items, const wchar_t* name, const wchar_t* value, int n = 0) {
  nrAppDataBase* var = Item(items, name, n);
  ASSERT_NE(var, nullptr);
  // The type is checked before the static_cast, which would otherwise treat an item of another
  // kind as a text item.
  ASSERT_EQ(var->GetType(), FARMCORE_TYPE_TEXT);
  static_cast<nrAppDataText*>(var)->SetValue(value);
}

// The switch counterpart of SetText, with the same order: find the item, check its type, then
// cast.
void SetBool(nrAppDataCollection2& items, const wchar_t* name, bool value, int n = 0) {
  nrAppDataBase* var = Item(items, name, n);
  ASSERT_NE(var, nullptr);
  ASSERT_EQ(var->GetType(), FARMCORE_TYPE_BOOL);
  static_cast<nrAppDataBool*>(var)->SetValue(value);
}

// Googletest builds a new fixture object for each test, so every test starts with its own job:
// frames 1 to 10, step 1, 640 by 480, one strip.
class PrismInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    NameJob(job);
    // Creates the task table and the application information. Tasks() is null before this call, so
    // BuildTable and Info depend on it.
    job.InitPluginData();
    d().FirstFrame = 1;
    d().LastFrame = 10;
    d().Step = 1;
    d().Width = 640;
    d().Height = 480;
    d().PixelAspect = 1.0f;
    d().StripCount = 1;
  }
  nwPrismJob& d() { return job.PrismData(); }
  void AddOutput(const wchar_t* name) {
    tag_nwPrismOutput o;
    wcscpy(o.Name, name);
    job.Outputs().Add(&o, 1);
  }
  void AddSessionPath(int32_t type, const wchar_t* path) {
    tag_nwPrismSessionPath p;
    p.Type = type;
    wcscpy(p.Path, path);
    job.SessionPaths().Add(&p, 1);
  }
  prismJob job;
};

// One minute is 60000 ms, so 20 gives 1200000. The upper limit of 43200 minutes is 2592000000 ms,
// which fits an unsigned 32-bit value but not a signed one. The limit has to be applied before a
// 32-bit product can wrap: 100000 minutes would be 6000000000 ms and wrap to 1705032704, a
// plausible but wrong time-out below the limit.
TEST_F(PrismInfo, TimeoutsAreMinutesClampedToOneMinuteAndThirtyDays) {
  struct Case {
    int32_t minutes;
    uint32_t ms;
  } cases[] = {{20, 1200000u},    {600, 36000000u},        {1, 60000u},
               {0, 60000u},       {-5, 60000u},            {43200, 2592000000u},
               {100000, 2592000000u}, {2147483647, 2592000000u}};
  for (const Case& c : cases) {
    // One value goes into all three settings, so each of the three getters is checked against
    // every row.
    d().PrismLoad = d().PrismUnload = d().PrismRender = c.minutes;
    EXPECT_EQ(Info(job).AppUpTimeout(), c.ms) << c.minutes;
    EXPECT_EQ(Info(job).AppDownTimeout(), c.ms) << c.minutes;
    EXPECT_EQ(Info(job).AppBusyTimeout(), c.ms) << c.minutes;
  }
  EXPECT_TRUE(Info(job).Valid());
  EXPECT_STREQ(Info(job).AppDisplayName(), L"Prism");
  EXPECT_STREQ(Info(job).AppDisplayNameShort(), L"Prism");
}

// Expected names follow the file name's ending: trailing zeros or a star give way to the
// four-digit frame, while a name without them gets the frame appended. So "img0000" and "img" both
// become "img0012", but "1234" becomes "12340012", because its digits are not zeros.
TEST_F(PrismInfo, OutputNamesOfCompletedTasks) {
  AddOutput(L"C:\\out\\img0000.tga");
  AddOutput(L"C:\\out\\img.tga");
  AddOutput(L"C:\\out\\beauty_*.tga");
  AddOutput(L"/render/shot/1234.exr");
  AddOutput(L"");
  tag_nwPrismRenderElement element;
  wcscpy(element.Output, L"C:\\out\\spec.tga");
  job.RenderElements().Add(&element, 1);
  // 0xFFFFFFFB is -5 read as a signed 32-bit number, so it stands for a negative frame. Its
  // expected name ends in "-005", where the sign takes one of the four places.
  for (uint32_t id : {12u, 0xFFFFFFFBu, 13u, 14u}) {
    tagJOBTASKS t{};
    t.hTask = id;
    // Tasks 12 and -5 are complete, 13 waits and 14 is assigned. Only the complete ones may yield
    // a name.
    t.State = id == 13 ? TASK_WAITING : id == 14 ? TASK_ASSIGNED : TASK_COMPLETE;
    job.Tasks()->AddTask(t);
  }
  // Five outputs and one render element share one index range, so index 5 is the first element.
  // The output with the empty path is counted as well, though asking for its name fails.
  EXPECT_EQ(Info(job).GetOutputCount(12), 6);

  struct Case {
    uint32_t task;
    int index;
    const wchar_t* name;  // null: no name
  } cases[] = {
      {12, 0, L"C:\\out\\img0012.tga"},   {12, 1, L"C:\\out\\img0012.tga"},
      {12, 2, L"C:\\out\\beauty_0012.tga"}, {12, 3, L"/render/shot/12340012.exr"},
      {12, 4, nullptr},  // empty path
      {12, 5, L"C:\\out\\spec0012.tga"},  {0xFFFFFFFBu, 0, L"C:\\out\\img-005.tga"},
      {13, 0, nullptr},                   {14, 0, nullptr},
      {99, 0, nullptr},                   {12, 6, nullptr},
      {12, -1, nullptr},
  };
  for (const Case& c : cases) {
    // The preset text shows that a refused request leaves the caller's string alone, as well as
    // returning false.
    QSString::CStr name(L"untouched");
    EXPECT_EQ(Info(job).GetOutput(c.task, c.index, name), c.name != nullptr) << c.task << "/" << c.index;
    EXPECT_STREQ(name.Data(), c.name != nullptr ? c.name : L"untouched") << c.task << "/" << c.index;
  }

  // With this flag set, the pattern is handed out as stored, and the star is not replaced by the
  // frame of task 12.
  job.SetFlag(JOB_NONCONCURRENT);
  QSString::CStr name;
  EXPECT_TRUE(Info(job).GetOutput(12, 2, name));
  EXPECT_STREQ(name.Data(), L"C:\\out\\beauty_*.tga");

  job.ClosePluginData();
  // Built directly on the job, because AppInfo() returns null once the plug-in data is closed.
  prismAppInfo detached(&job);
  EXPECT_FALSE(detached.GetOutput(12, 0, name));  // no task table
}

TEST_F(PrismInfo, InformationLinesUnderFiveHeadings) {
  gList<tagFARMCORE_APPINFO, 0> lines;
  Info(job).GetAppInfo(lines);
  auto find = [&](const wchar_t* section, const wchar_t* label) -> std::wstring {
    for (int i = 0; i < lines.Count(); ++i) {
      if (std::wcscmp(lines[i].Section, section) == 0 && std::wcscmp(lines[i].Label, label) == 0) {
        return lines[i].Value;
      }
    }
    return L"<none>";
  };
  // A job without outputs and render elements says so under both headings.
  EXPECT_EQ(find(L"Outputs", L"None defined"), L"");
  EXPECT_EQ(find(L"Render elements", L"None defined"), L"");
  EXPECT_EQ(find(L"Session paths", L"None defined"), L"");
  EXPECT_EQ(find(L"Prism 2014 Job", L"Last frame"), L"10");
  EXPECT_EQ(find(L"Prism 2014 Job", L"Camera"), L"(active view)");
  EXPECT_EQ(find(L"Prism 2014 Job", L"Pre-render script"), L"(none)");
  EXPECT_EQ(find(L"Prism 2014 Job", L"Input gamma"), L"<none>");  // gamma correction off

  // Sequence mode with the frame list still empty: the list line must appear as "(empty)" and the
  // lines of the frame range must go.
  d().Flags = PRISM_SEQUENCE;
  d().GammaCorrection = true;
  d().InputGamma = 2.2f;
  d().SceneFlags = PRISM_SCENE_FIELDORDER | PRISM_SCENE_SERIALNUMBERING;
  d().REEnabled = true;
  AddOutput(L"C:\\out\\img.tga");
  AddSessionPath(PRISM_PATH_XREF, L"D:\\xrefs\\");
  // Type 9 is not a known path type. It is added right after an xref path, so that its line has an
  // "XRef path" label before it to take over.
  AddSessionPath(9, L"D:\\odd\\");
  tag_nwPrismRenderElement element;
  element.Enabled = true;
  wcscpy(element.Name, L"Specular");
  wcscpy(element.Output, L"C:\\out\\spec.tga");
  job.RenderElements().Add(&element, 1);
  // Emptied before the next call, so that find cannot be satisfied by lines of the earlier one.
  lines.Reset();
  Info(job).GetAppInfo(lines);

  std::vector<std::wstring> sections;
  for (int i = 0; i < lines.Count(); ++i) {
    // A heading is noted only when it differs from the one before. The comparison below therefore
    // proves the order of the headings and also that each section is in one piece, since a heading
    // that came back later would be listed again.
    if (sections.empty() || sections.back() != lines[i].Section) sections.emplace_back(lines[i].Section);
  }
  EXPECT_EQ(sections, (std::vector<std::wstring>{L"Prism 2014 Job", L"Outputs", L"Render elements",
                                                 L"Scene", L"Session paths"}));
  EXPECT_EQ(find(L"Prism 2014 Job", L"Frame list"), L"(empty)");
  EXPECT_EQ(find(L"Prism 2014 Job", L"First frame"), L"<none>");
  EXPECT_EQ(find(L"Prism 2014 Job", L"Gamma"), L"2.20");
  EXPECT_EQ(find(L"Prism 2014 Job", L"XRef path"), L"D:\\xrefs\\");
  EXPECT_EQ(find(L"Session paths", L"XRef path"), L"D:\\xrefs\\");  // listed twice
  EXPECT_EQ(find(L"Outputs", L"Output 0"), L"C:\\out\\img.tga");
  EXPECT_EQ(find(L"Render elements", L"Render elements enabled"), L"On");
  EXPECT_EQ(find(L"Render elements", L"Specular"), L"On: C:\\out\\spec.tga");
  EXPECT_EQ(find(L"Scene", L"Serial numbering"), L"Yes");
  EXPECT_EQ(find(L"Scene", L"Field order"), L"Odd field first");
  // A session path of an unknown type keeps the label of the line before it.
  int xref = 0;
  // Both session paths, the xref one and the one of type 9, appear under the job heading and again
  // under "Session paths", which makes 2 x 2 = 4 lines with this label.
  for (int i = 0; i < lines.Count(); ++i) {
    if (std::wcscmp(lines[i].Label, L"XRef path") == 0) ++xref;
  }
  EXPECT_EQ(xref, 4);

  // Texts longer than a line holds are cut, never overrun.
  wcscpy(d().NonSeqFrames, std::wstring(1000, L'7').c_str());
  lines.Reset();
  Info(job).GetAppInfo(lines);
  EXPECT_EQ(find(L"Prism 2014 Job", L"Frame list"), std::wstring(255, L'7'));
}

// The stored path decides the extension and the edited text supplies the rest. "shot.TGA" counts
// as having the extension already and takes the stored spelling, "shot.png" becomes
// "shot.png.tga", and a stored path without an extension leaves the edited text as it is. An empty
// stored path gives an empty result. Size counts the terminator, so 8 leaves room for the seven
// characters of "C:\out\".
TEST(PrismPaths, ExtensionsOfEditedOutputPaths) {
  struct Case {
    const wchar_t* stored;
    const wchar_t* edited;
    int size;
    const wchar_t* result;
  } cases[] = {
      {L"C:\\out\\img.tga", L"C:\\out\\shot", 256, L"C:\\out\\shot.tga"},
      {L"C:\\out\\img.tga", L"C:\\out\\shot.TGA", 256, L"C:\\out\\shot.tga"},
      {L"C:\\out\\img.tga", L"C:\\out\\shot.png", 256, L"C:\\out\\shot.png.tga"},
      {L"/out/img.v2.exr", L"/out/final", 256, L"/out/final.exr"},
      {L"C:\\out\\img", L"C:\\out\\shot.png", 256, L"C:\\out\\shot.png"},
      {L"", L"C:\\out\\shot", 256, L""},
      {L"C:\\out\\img.tga", L"C:\\out\\shot", 8, L"C:\\out\\"},
  };
  for (const Case& c : cases) {
    // Starts as "x", so the row that expects an empty result proves that the target really was
    // written.
    wchar_t target[256] = L"x";
    prismAppInfo::PathAddExtension(target, c.stored, c.edited, c.size);
    EXPECT_STREQ(target, c.result) << c.size;
  }
  wchar_t same[256] = L"C:\\out\\img.tga";  // target and stored may be one text
  // The extension has to be taken out of the stored text before the target is written, as both are
  // the same buffer here.
  prismAppInfo::PathAddExtension(same, same, L"D:\\new\\name", 256);
  EXPECT_STREQ(same, L"D:\\new\\name.tga");
  // A null stored path and a size of 0 both leave the target as it was, which the check after the
  // two calls confirms.
  prismAppInfo::PathAddExtension(same, nullptr, L"a", 256);
  prismAppInfo::PathAddExtension(same, L"b.tga", L"a", 0);
  EXPECT_STREQ(same, L"D:\\new\\name.tga");

  QSString::CStr out(L"keep");
  // Only a dot in the last part of the path starts an extension, so the one in the folder "out.v1"
  // stays.
  prismAppInfo::PathStripExtension(out, L"C:\\out.v1\\img.tga");
  EXPECT_STREQ(out.Data(), L"C:\\out.v1\\img");
  prismAppInfo::PathStripExtension(out, L"D:file");
  EXPECT_STREQ(out.Data(), L"D:file");
  // A null path leaves the result of the previous call in place.
  prismAppInfo::PathStripExtension(out, nullptr);
  EXPECT_STREQ(out.Data(), L"D:file");
}

// Adds a fuller job and an edit round trip to the base fixture. Fill is optional: tests that are
// about frames and tasks keep the plain frame range set by the base.
class PrismEditing : public PrismInfo {
 protected:
  // The chosen camera and scene state are both entries of the lists filled below. That matters
  // because a choice missing from its list cannot survive the round trip.
  void Fill() {
    d().GammaCorrection = true;
    d().InputGamma = 2.2f;
    d().OutputGamma = 1.8f;
    d().PixelAspect = 1.1f;
    d().Flags = PRISM_STITCHRENDER | PRISM_DELETETEMPSTRIP | PRISM_DISPLAYVFB;
    d().SceneFlags = PRISM_SCENE_TWOSIDED | PRISM_SCENE_SERIALNUMBERING | PRISM_SCENE_FIELDORDER;
    d().PrismLoad = 25;
    wcscpy(d().OutputCamera, L"CAM02");
    wcscpy(d().SceneState, L"Night");
    wcscpy(d().BatchRender, L"views");
    for (const wchar_t* name : {L"Cam01", L"CAM02"}) {
      tag_nwPrismCamera c;
      wcscpy(c.Name, name);
      job.Cameras().Add(&c, 1);
    }
    for (const wchar_t* name : {L"Day", L"Night"}) {
      tag_nwPrismSceneState s;
      wcscpy(s.Name, name);
      job.SceneStates().Add(&s, 1);
    }
    AddOutput(L"C:\\out\\img.tga");
    tag_nwPrismRenderElement element;
    element.Enabled = true;
    element.AtmosphereApplied = true;
    wcscpy(element.Name, L"Specular");
    wcscpy(element.Output, L"C:\\out\\spec.exr");
    job.RenderElements().Add(&element, 1);
    AddSessionPath(PRISM_PATH_BITMAP, L"D:\\maps\\");
    AddSessionPath(PRISM_PATH_PROJECT, L"D:\\project\\");
  }
  // Takes the items, lets edit change them, and writes them back.
  void Edit(const std::function<void(nrAppDataCollection2&)>& edit) {
    // The items are taken from the job anew on every call, so each edit starts from what the
    // previous one left. An empty edit function makes it a plain round trip without changes.
    nrAppDataCollection2 items;
    Info(job).GetAppData(items);
    if (edit) edit(items);
    Info(job).SetAppData(items);
  }
};

TEST_F(PrismEditing, ItemsWithoutChangesLeaveJobAndTableAsTheyWere) {
  Fill();
  BuildTable(job);
  Complete(job, 3, 900);
  Complete(job, 4, 800);
  // DPrismText prints the document and not the record, so the job has to be saved before each
  // comparison for changes to show.
  ASSERT_TRUE(job.Save());
  const std::wstring before = DPrismText(job);
  const auto table = Table(job);
  Edit(nullptr);
  ASSERT_TRUE(job.Save());
  EXPECT_EQ(DPrismText(job), before);
  EXPECT_EQ(Table(job), table);
  EXPECT_STREQ(Info(job).LastEditError(), L"");

  // Without cameras the chosen camera cannot be kept.
  job.Cameras().Reset();
  Edit(nullptr);
  EXPECT_STREQ(d().OutputCamera, L"");
  EXPECT_STREQ(d().SceneState, L"Night");
}

TEST_F(PrismEditing, ItemsAreTheSettingsInOrder) {
  Fill();
  // Differs from the list entry "CAM02" in case only, to show that the selection is found
  // regardless of case.
  wcscpy(d().OutputCamera, L"cam02");
  nrAppDataCollection2 items;
  Info(job).GetAppData(items);
  std::vector<std::wstring> names;
  for (int i = 0; i < items.Count(); ++i) names.emplace_back(items[i]->GetVarName());
  const std::vector<std::wstring> head(names.begin(), names.begin() + 14);
  EXPECT_EQ(head, (std::vector<std::wstring>{
                      L"Prism  job settings", L"Frames", L"First frame", L"Last frame", L"Step",
                      L"Frame list", L"Output width", L"Output height", L"Delete temporary strips",
                      L"Camera", L"Scene state", L"Batch render", L"Options", L"Option"}));
  int selected = -1;
  wchar_t text[256];
  // Index 0 stands for no camera, so the two cameras follow at 1 and 2.
  EXPECT_TRUE(items.GetSelected(L"Camera", &selected, text, 256));
  EXPECT_EQ(selected, 2);  // "cam02" matches "CAM02" ignoring case
  // The path is offered without its extension; the stored one is put back when the items are
  // written to the job.
  EXPECT_TRUE(items.GetValue(L"Output 0 path", text, 256));
  EXPECT_STREQ(text, L"C:\\out\\img");
  EXPECT_TRUE(items.GetValue(L"Pixel aspect ratio", text, 256));
  EXPECT_STREQ(text, L"1.1000");
  EXPECT_EQ(items.FindVar(L"Serial numbering"), -1);  // not offered for editing
  EXPECT_EQ(items.FindVarById(kNoAppDataId), 0);
  EXPECT_EQ(names.back(), L"Render one task");
}

// Sends one change of each kind through a single round trip and checks that neighbouring settings
// without a change stay as they were.
TEST_F(PrismEditing, EditedValuesReachTheJob) {
  Fill();
  Edit([](nrAppDataCollection2& items) {
    SetText(items, L"Pixel aspect ratio", L"2.5");
    SetText(items, L"Output 0 path", L"E:\\final\\beauty");
    SetText(items, L"Element 0 output", L"E:\\final\\spec.png");
    SetBool(items, L"Element 0 shadows", true);
    SetText(items, L"Application start", L"45");
    SetBool(items, L"Force two-sided", false);
    static_cast<nrAppDataList*>(Item(items, L"Camera"))->SetSelected(0);
    // An emptied path removes its entry and a newly filled one is added at the end. The job keeps
    // two session paths, but the project path moves from index 1 to 0 and the xref path follows
    // it.
    SetText(items, L"Bitmap path", L"");
    SetText(items, L"XRef path", L"D:\\xrefs\\");
    SetText(items, L"Batch render", L"ignored");
  });
  EXPECT_FLOAT_EQ(d().PixelAspect, 2.5f);
  EXPECT_STREQ(job.Outputs()[0].Name, L"E:\\final\\beauty.tga");
  // The edited ".png" differs from the stored ".exr", so it stays as part of the name and the
  // stored extension is added after it.
  EXPECT_STREQ(job.RenderElements()[0].Output, L"E:\\final\\spec.png.exr");
  EXPECT_TRUE(job.RenderElements()[0].ShadowsApplied);
  EXPECT_TRUE(job.RenderElements()[0].AtmosphereApplied);
  EXPECT_EQ(d().PrismLoad, 45);
  // Only the two-sided bit goes. Serial numbering has no item of its own, so its bit must come
  // through the edit unharmed.
  EXPECT_EQ(d().SceneFlags, PRISM_SCENE_SERIALNUMBERING | PRISM_SCENE_FIELDORDER);
  EXPECT_STREQ(d().OutputCamera, L"");
  // The batch render item is shown but not taken back, so the text set above has no effect.
  EXPECT_STREQ(d().BatchRender, L"views");
  ASSERT_EQ(job.SessionPaths().Count(), 2);  // the bitmap path removed, an xref path added
  EXPECT_EQ(job.SessionPaths()[0].Type, PRISM_PATH_PROJECT);
  EXPECT_EQ(job.SessionPaths()[1].Type, PRISM_PATH_XREF);
  EXPECT_STREQ(job.SessionPaths()[1].Path, L"D:\\xrefs\\");
}

// The test display strings give SkipExisting and DisplayVFB one text ("Option"), and input
// and output gamma another ("Gamma"): each item still feeds its own setting.
TEST_F(PrismEditing, ItemsSharingADisplayTextStayApart) {
  Fill();
  Edit([](nrAppDataCollection2& items) {
    SetBool(items, L"Option", true, 0);   // SkipExisting
    SetBool(items, L"Option", false, 1);  // DisplayVFB
    SetText(items, L"Gamma", L"1.0", 1);  // output gamma
  });
  // Fill leaves SkipExisting off and DisplayVFB on, and the edit turns both round. If the two
  // items were swapped, the flags would end up just as Fill set them, and this check would fail.
  EXPECT_EQ(d().Flags & (PRISM_SKIPEXISTING | PRISM_DISPLAYVFB), PRISM_SKIPEXISTING);
  EXPECT_FLOAT_EQ(d().InputGamma, 2.2f);
  EXPECT_FLOAT_EQ(d().OutputGamma, 1.0f);
}

TEST_F(PrismEditing, MoreFramesKeepTheFinishedOnes) {
  BuildTable(job);
  // Each task gets an elapsed time of its own, 100 times its id, so a row attached to the wrong
  // task would be noticed.
  for (uint32_t id = 1; id <= 10; ++id) Complete(job, id, 100 * id);
  Edit([](nrAppDataCollection2& items) { SetText(items, L"Last frame", L"12"); });
  auto table = Table(job);
  ASSERT_EQ(table.size(), 12u);
  for (uint32_t id = 1; id <= 10; ++id) {
    // Frames start at 1 and rows at 0, hence id - 1.
    EXPECT_EQ(table[id - 1], std::make_tuple(id, TASK_COMPLETE, 100 * id));
  }
  EXPECT_EQ(table[10], std::make_tuple(11u, TASK_WAITING, 0u));
  EXPECT_EQ(table[11], std::make_tuple(12u, TASK_WAITING, 0u));
  EXPECT_EQ(job.Tasks()->CompletedCount(), 10);

  Edit([](nrAppDataCollection2& items) {
    SetBool(items, L"Frames", false);  // to the frame list
    // The list names 12, 2, 5 and 6. The rebuilt table has them as 2, 5, 6, 12, with the finished
    // rows keeping their times and 12 still waiting.
    SetText(items, L"Frame list", L"12,2,5-6");
  });
  table = Table(job);
  ASSERT_EQ(table.size(), 4u);  // frames no longer listed are gone; the rest keep their order
  EXPECT_EQ(table[0], std::make_tuple(2u, TASK_COMPLETE, 200u));
  EXPECT_EQ(table[1], std::make_tuple(5u, TASK_COMPLETE, 500u));
  EXPECT_EQ(table[2], std::make_tuple(6u, TASK_COMPLETE, 600u));
  EXPECT_EQ(table[3], std::make_tuple(12u, TASK_WAITING, 0u));
}

// A strip task's id holds the frame in the upper 16 bits and the strip, counted from 0, in the
// lower ones. So 65536 is frame 1 strip 0, and 196610 = 3 x 65536 + 2 is frame 3 strip 2. Three
// frames of three strips make 9 tasks.
TEST_F(PrismEditing, ChangedStripsRebuildTheWholeTable) {
  d().Flags = PRISM_STRIPRENDER;
  d().StripCount = 2;
  d().LastFrame = 3;
  BuildTable(job);
  Complete(job, 65536, 5);
  Edit([](nrAppDataCollection2& items) { SetText(items, L"Strip count", L"3"); });
  const auto table = Table(job);
  ASSERT_EQ(table.size(), 9u);
  // This id existed before the edit and was complete. It starts over, because with another strip
  // count the same id covers a different part of the picture.
  EXPECT_EQ(table[0], std::make_tuple(65536u, TASK_WAITING, 0u));
  EXPECT_EQ(std::get<0>(table[8]), 196610u);
  EXPECT_EQ(job.Tasks()->CompletedCount(), 0);
}

// A mistyped frame list must not wipe the table: the frames and the table stay, the other
// edits are taken, and the error is kept for the dialog.
TEST_F(PrismEditing, FramesThatCannotBecomeTasksChangeNothing) {
  d().Flags = PRISM_SEQUENCE;
  wcscpy(d().NonSeqFrames, L"1-5");
  BuildTable(job);
  Complete(job, 2, 70);
  const auto table = Table(job);
  struct Case {
    const wchar_t* item;
    const wchar_t* value;
    CreateTaskIDResults result;
  } cases[] = {
      {L"Frame list", L"1-x", TASKIDS_BAD_FRAMES},
      {L"Frame list", L"1-2000000000", TASKIDS_BAD_FRAMES},
      {L"Frame list", L"", TASKIDS_NO_FRAMES},
  };
  for (const Case& c : cases) {
    Edit([&](nrAppDataCollection2& items) {
      SetText(items, c.item, c.value);
      // Sent along with the bad frames, to show that a refused frame list does not hold back an
      // unrelated setting.
      SetText(items, L"Pixel aspect ratio", L"1.5");
    });
    EXPECT_EQ(Info(job).LastTaskIdResult(), c.result) << c.value;
    EXPECT_STRNE(Info(job).LastEditError(), L"") << c.value;
    // The old list is still there, so the next case also starts from "1-5" and the same table.
    EXPECT_STREQ(d().NonSeqFrames, L"1-5") << c.value;
    EXPECT_EQ(Table(job), table) << c.value;
    EXPECT_FLOAT_EQ(d().PixelAspect, 1.5f);
  }

  d().Flags = 0;  // a range whose step is 0 would never end
  BuildTable(job);
  const auto range = Table(job);
  // The last frame of 50 would be valid on its own, but it is refused together with the step of 0:
  // the frame settings are taken as a set or not at all.
  Edit([](nrAppDataCollection2& items) {
    SetText(items, L"Step", L"0");
    SetText(items, L"Last frame", L"50");
  });
  EXPECT_EQ(Info(job).LastTaskIdResult(), TASKIDS_BAD_FRAMES);
  EXPECT_EQ(d().Step, 1);
  EXPECT_EQ(d().LastFrame, 10);
  EXPECT_EQ(Table(job), range);

  // The step is still 1, so frames 1 to 11 give eleven tasks. A good edit also has to clear the
  // result and error text of the failed one.
  Edit([](nrAppDataCollection2& items) { SetText(items, L"Last frame", L"11"); });
  EXPECT_EQ(Info(job).LastTaskIdResult(), TASKIDS_OK);  // the next good edit goes through
  EXPECT_STREQ(Info(job).LastEditError(), L"");
  EXPECT_EQ(Table(job).size(), 11u);
}

// Texts longer than their fields are refused, never cut: a cut frame list or path would
// silently mean something else.
TEST_F(PrismEditing, TooLongTextsAreRefusedNotCut) {
  Fill();
  // Sequence mode makes the frame list the setting in use, so the overlong list is one that would
  // count.
  d().Flags |= PRISM_SEQUENCE;
  wcscpy(d().NonSeqFrames, L"1-3");
  Edit([](nrAppDataCollection2& items) {
    SetText(items, L"Frame list", (L"1," + std::wstring(1500, L'2')).c_str());
    SetText(items, L"Project folder", (L"D:\\" + std::wstring(300, L'p')).c_str());
    SetText(items, L"Output 0 path", (L"C:\\" + std::wstring(260, L'o')).c_str());
    // A valid change next to three refused ones, which must still arrive.
    SetText(items, L"Application close", L"7");
  });
  EXPECT_STREQ(d().NonSeqFrames, L"1-3");
  // Fill adds the bitmap path first, so the project folder is at index 1.
  EXPECT_STREQ(job.SessionPaths()[1].Path, L"D:\\project\\");
  EXPECT_STREQ(job.Outputs()[0].Name, L"C:\\out\\img.tga");
  EXPECT_EQ(d().PrismUnload, 7);
  const std::wstring error = Info(job).LastEditError();
  // One error text has to name all three refused fields, so a later refusal must not replace an
  // earlier one.
  EXPECT_NE(error.find(L"frame list"), std::wstring::npos);
  EXPECT_NE(error.find(L"session path"), std::wstring::npos);
  EXPECT_NE(error.find(L"output 0"), std::wstring::npos);
}

}  // namespace
