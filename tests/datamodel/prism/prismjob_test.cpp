// The Prism job type's job data: the DPrismData document, its writer and its readers.
#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "datamodel/prism/prismjob.h"
#include "datamodel/prism/prismtext.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/resmgr.h"
#include "prism_fixture.h"

namespace {

using prism_test::DPrismText;
using prism_test::NameJob;

// A job with every list filled and every field set.
void FillJob(prismJob& job) {
  // The job needs its name and plug-in name before Save can write the job description.
  NameJob(job);
  nwPrismJob& d = job.PrismData();
  wcscpy(d.PrismVersion, L"2014 SP2");
  // Above 2147483647, the largest signed 32-bit number, so a reader that went through a signed
  // value would not bring it back.
  d.ServerPID = 4000000000u;
  // Sequence is set, so the frame list below has to be filled, or Save refuses the job.
  d.Flags = PRISM_SEQUENCE | PRISM_SKIPEXISTING | PRISM_STRIPRENDER | PRISM_STITCHRENDER |
            PRISM_DELETETEMPSTRIP | PRISM_CONTINUEONERROR;
  d.FirstFrame = -3;
  d.LastFrame = 40;
  d.Step = 2;
  d.Width = 1920;
  d.Height = 1080;
  d.GammaCorrection = true;
  d.InputGamma = 2.2f;
  d.OutputGamma = 1.8f;
  d.PixelAspect = 1.25f;
  wcscpy(d.NonSeqFrames, L"1-10,20");
  wcscpy(d.OutputCamera, L"Camera01");
  d.REEnabled = true;
  d.NumObjects = 12;
  d.NumFaces = 34000;
  d.NumLights = 3;
  d.SceneStart = -10;
  d.SceneEnd = 100;
  d.SceneFlags = PRISM_SCENE_TWOSIDED | PRISM_SCENE_FIELDORDER | PRISM_SCENE_CALCADVLIGHT;
  d.PrismLoad = 25;
  d.PrismUnload = 5;
  d.PrismRender = 90;
  d.StripCount = 4;
  d.StripOverlap = 8;
  wcscpy(d.Script, L"pre.ms");
  wcscpy(d.RenderPreset, L"draft");
  wcscpy(d.RendererName, L"Scanline");
  d.RendererClassHi = 0x80000001u;
  d.RendererClassLo = 7;
  wcscpy(d.SceneState, L"Day");
  wcscpy(d.BatchRender, L"All views");

  tag_nwPrismCamera camera;
  wcscpy(camera.Name, L"Camera01");
  job.Cameras().Add(&camera, 1);
  tag_nwPrismOutput output;
  output.OutputGamma = 2.2f;
  wcscpy(output.Name, L"C:\\out\\img0000.tga");
  job.Outputs().Add(&output, 1);
  // The same record is used for both outputs. The first was added before this line, so only the
  // second is a device; the output gamma carries over to both.
  output.IsDevice = true;
  wcscpy(output.Name, L"\\\\server\\share\\beauty_*.exr");
  job.Outputs().Add(&output, 1);
  tag_nwPrismRenderElement element;
  element.Enabled = true;
  element.ShadowsApplied = true;
  wcscpy(element.Name, L"Specular");
  wcscpy(element.Output, L"C:\\out\\spec.tga");
  job.RenderElements().Add(&element, 1);
  tag_nwPrismSessionPath path;
  path.Type = PRISM_PATH_XREF;
  wcscpy(path.Path, L"D:\\xrefs\\");
  job.SessionPaths().Add(&path, 1);
  path.Type = PRISM_PATH_PROJECT;
  wcscpy(path.Path, L"D:\\project\\");
  job.SessionPaths().Add(&path, 1);
  tag_nwPrismBitmapOption option;
  wcscpy(option.Name, L"quality");
  wcscpy(option.Value, L"high");
  job.BitmapOptions().Add(&option, 1);
  // The position in this list is what a bake element's NodeIndex refers to: Box01 is 0 and Teapot
  // is 1.
  for (const wchar_t* name : {L"Box01", L"Teapot"}) {
    tag_nwPrismBakeNodes node;
    wcscpy(node.Name, name);
    job.BakeNodes().Add(&node, 1);
  }
  tag_nwPrismBakeElement bake;
  bake.Enabled = true;
  // The element of node 1 is added before the one of node 0. List order and node order differ on
  // purpose, and the tests use this to tell which of them the document follows.
  bake.NodeIndex = 1;
  bake.Width = 512;
  bake.Height = 256;
  wcscpy(bake.Name, L"Diffuse");
  wcscpy(bake.Output, L"C:\\bake\\teapot_diffuse.tga");
  job.BakeElements().Add(&bake, 1);
  bake.NodeIndex = 0;
  // Only the node and the name change. Size and output path stay those of the first element, so
  // "teapot_diffuse.tga" also appears under Box01.
  wcscpy(bake.Name, L"Normals");
  job.BakeElements().Add(&bake, 1);
  tag_nwPrismSceneState state;
  wcscpy(state.Name, L"Day");
  job.SceneStates().Add(&state, 1);
}

// Saves a job, lets edit change its document, and loads the result into a new job.
bool Reload(prismJob& source, prismJob& target,
            const std::function<void(prismJob&)>& edit = nullptr) {
  EXPECT_TRUE(source.Save());
  // The edit has to come after Save, because saving rewrites the subtree and would undo it. It
  // changes the source's document only, not its record.
  if (edit) edit(source);
  // The target gets the printed text and nothing else, so whatever it holds after loading came
  // through the document.
  if (!target.Parse(prism_test::DocumentText(source).c_str())) return false;
  return target.Load();
}

// Removes the element at path from source's document.
void Remove(prismJob& job, const wchar_t* parentPath, const wchar_t* name) {
  TiXmlNode* parent = job.FindPath(parentPath);
  ASSERT_NE(parent, nullptr) << fc::WideToUtf8(parentPath);
  TiXmlNode* child = job.FindElement(parent, name);
  ASSERT_NE(child, nullptr) << fc::WideToUtf8(name);
  job.DeleteItem(parent, child);
}

int IntAt(prismJob& job, const wchar_t* path, const wchar_t* name) {
  // Starts at -1, a height none of the cases expects, so a value that was not read cannot pass for
  // a result.
  int value = -1;
  job.GetValue(job.FindPath(path), name, &value);
  return value;
}

// Compares the subtree exactly with a stored file, so any change in element order, attributes or
// number format shows up here and needs a new reference file.
TEST(PrismDocument, MinimalJobWritesTheReferenceSubtree) {
  prismJob job;
  NameJob(job);
  ASSERT_TRUE(job.Save());
  EXPECT_EQ(fc::WideToUtf8(DPrismText(job)), prism_test::ReadFixture("dprism_minimal.xml"));

  // Saving again rewrites the subtree in place, the same.
  ASSERT_TRUE(job.Save());
  EXPECT_EQ(fc::WideToUtf8(DPrismText(job)), prism_test::ReadFixture("dprism_minimal.xml"));
}

// A new job has an empty frame list. In sequence mode that list is its only source of frames, so
// Save fails until one is set.
TEST(PrismDocument, SequenceWithoutAFrameListIsNotSaved) {
  prismJob job;
  NameJob(job);
  job.PrismData().Flags = PRISM_SEQUENCE;
  EXPECT_FALSE(job.Save());
  wcscpy(job.PrismData().NonSeqFrames, L"1,5");
  EXPECT_TRUE(job.Save());
}

// The division is a whole-number one: 480 / 4 is 120, and 100 / 3 is 33 with the remainder
// dropped. With strip counts of 0, 1 and -2 the full height is written, so a division by zero or a
// negative height cannot come about.
TEST(PrismDocument, StripHeightIsHeightPerStrip) {
  struct Case {
    int32_t height, strips, expected;
  } cases[] = {{480, 0, 480}, {480, 1, 480}, {480, 4, 120}, {100, 3, 33}, {480, -2, 480}};
  for (const Case& c : cases) {
    prismJob job;
    NameJob(job);
    job.PrismData().Height = c.height;
    job.PrismData().StripCount = c.strips;
    ASSERT_TRUE(job.Save());
    EXPECT_EQ(IntAt(job, L"/Job/JobDetails/DPrismData/PrismJob", L"StripHeight"), c.expected)
        << c.height << "/" << c.strips;
  }
}

// Whether an element is displayable depends on other settings of the record. The job from FillJob
// has sequence mode, gamma correction and render elements on, so the lines tied to these must
// show, while the frame range is still written but hidden.
TEST(PrismDocument, ShownAndHiddenFollowTheRecord) {
  prismJob job;
  FillJob(job);
  ASSERT_TRUE(job.Save());
  const std::wstring text = DPrismText(job);
  auto has = [&](const wchar_t* part) { return text.find(part) != std::wstring::npos; };
  // The frame list replaces the range; gamma values show with gamma correction on.
  EXPECT_TRUE(has(L"<NonSeqFrames displayable=\"Yes\" editable=\"No\" displayname=\"Frame list\" "
                  L"type=\"0\" indent=\"1\" length=\"40\">1-10,20</NonSeqFrames>"));
  EXPECT_TRUE(has(L"<FirstFrame displayable=\"No\" editable=\"No\">-3</FirstFrame>"));
  EXPECT_TRUE(has(L"<InputGamma displayable=\"Yes\" editable=\"No\" displayname=\"Gamma\" "
                  L"type=\"0\" indent=\"1\">2.200000</InputGamma>"));
  EXPECT_TRUE(has(L"<OutputCamera displayable=\"Yes\" editable=\"No\" displayname=\"Camera\" "
                  L"type=\"0\" indent=\"1\" length=\"40\">Camera01</OutputCamera>"));
  EXPECT_TRUE(has(L"<SceneState displayable=\"Yes\" editable=\"No\" displayname=\"Scene state\" "
                  L"type=\"0\" indent=\"1\" length=\"40\">Day</SceneState>"));
  EXPECT_TRUE(has(L"<ServerPID displayable=\"No\" editable=\"No\">4000000000</ServerPID>"));
  // Outputs are labelled by position; element outputs show their switch and path.
  EXPECT_TRUE(has(L"<Name displayable=\"Yes\" editable=\"No\" displayname=\"Output 1\" type=\"3\" "
                  L"indent=\"1\" length=\"40\">\\\\server\\share\\beauty_*.exr</Name>"));
  EXPECT_TRUE(has(L"<Output displayable=\"Yes\" editable=\"No\" displayname=\"Specular\" type=\"3\" "
                  L"indent=\"1\" displayvalue=\"On: C:\\out\\spec.tga\" length=\"40\">"));
  EXPECT_TRUE(has(L"<RenderEnabled displayable=\"Yes\" editable=\"No\" displayname=\"Render "
                  L"elements enabled\" type=\"2\" indent=\"1\" yesstring=\"On\" nostring=\"Off\">Yes"));
  EXPECT_TRUE(has(L"<XRefPath displayable=\"Yes\" editable=\"No\" displayname=\"XRef path\" "
                  L"type=\"3\" indent=\"1\" length=\"40\">D:\\xrefs\\</XRefPath>"));
  // Bake elements are written under their node, in list order per node.
  const size_t box = text.find(L"Box01"), normals = text.find(L"Normals");
  const size_t teapot = text.find(L"Teapot"), diffuse = text.find(L"Diffuse");
  EXPECT_TRUE(box < normals && normals < teapot && teapot < diffuse);
}

TEST(PrismDocument, EverythingWrittenReadsBack) {
  prismJob source, loaded;
  FillJob(source);
  ASSERT_TRUE(Reload(source, loaded));
  EXPECT_EQ(loaded.PrismData().Flags, source.PrismData().Flags);
  EXPECT_EQ(loaded.PrismData().SceneFlags, source.PrismData().SceneFlags);
  EXPECT_EQ(loaded.BakeElements().Count(), 2);
  // The bake elements come back in document order, so their list is the reverse of the source's,
  // though each still points to its own node.
  EXPECT_EQ(loaded.BakeElements()[0].NodeIndex, 0);  // read per node: Normals first
  EXPECT_STREQ(loaded.BakeElements()[0].Name, L"Normals");
  EXPECT_EQ(loaded.BakeElements()[1].NodeIndex, 1);
  EXPECT_EQ(loaded.SessionPaths()[1].Type, PRISM_PATH_PROJECT);
  EXPECT_TRUE(loaded.Outputs()[1].IsDevice);
  EXPECT_FLOAT_EQ(loaded.PrismData().PixelAspect, 1.25f);
  EXPECT_EQ(loaded.PrismData().ServerPID, 4000000000u);
  // The loaded job is written again from its record. Equal texts cover every written field,
  // including those without a check of their own above, and show that the new order of the bake
  // elements does not alter the document.
  ASSERT_TRUE(loaded.Save());
  EXPECT_EQ(DPrismText(loaded), DPrismText(source));
}

// Each case removes or changes one thing in a saved document.
TEST(PrismDocument, ReadingRules) {
  // Here job is the path of the element that holds the settings, not a job object; the cases use
  // it as the parent for Remove.
  const wchar_t* const job = L"/Job/JobDetails/DPrismData/PrismJob";
  const wchar_t* const details = L"/Job/JobDetails/DPrismData";
  struct Case {
    const char* what;
    std::function<void(prismJob&)> edit;
    bool loads;
    std::function<void(prismJob&)> check;
  } cases[] = {
      {"no PrismJob", [&](prismJob& j) { Remove(j, details, L"PrismJob"); }, false, nullptr},
      {"no Scene", [&](prismJob& j) { Remove(j, details, L"Scene"); }, false, nullptr},
      {"no Width", [&](prismJob& j) { Remove(j, job, L"Width"); }, false, nullptr},
      {"no OutputCamera", [&](prismJob& j) { Remove(j, job, L"OutputCamera"); }, false, nullptr},
      {"no NumLights",
       [&](prismJob& j) { Remove(j, L"/Job/JobDetails/DPrismData/Scene", L"NumLights"); }, false,
       nullptr},
      {"no lists",
       [&](prismJob& j) {
         // The bake elements sit inside the bake nodes, so removing BakeNodes takes them along.
         // That is why the check counts them too, though they are not in this list.
         for (const wchar_t* list : {L"Outputs", L"Cameras", L"RenderElements", L"SessionPaths",
                                     L"BitmapOptions", L"BakeNodes", L"SceneStates"}) {
           Remove(j, details, list);
         }
       },
       true,
       [](prismJob& j) {
         EXPECT_EQ(j.Outputs().Count() + j.Cameras().Count() + j.RenderElements().Count() +
                       j.SessionPaths().Count() + j.BitmapOptions().Count() +
                       j.BakeNodes().Count() + j.BakeElements().Count() + j.SceneStates().Count(),
                   0);
       }},
      {"no time-outs and strips",
       [&](prismJob& j) {
         // FillJob sets these to 25, 5, 90, 4 and 8, all different from the values expected below,
         // so a passing check means that the defaults were applied.
         for (const wchar_t* name :
              {L"PrismLoad", L"PrismUnload", L"PrismRender", L"StripCount", L"StripOverlap"}) {
           Remove(j, job, name);
         }
       },
       true,
       [](prismJob& j) {
         const nwPrismJob& d = j.PrismData();
         EXPECT_EQ(d.PrismLoad, 20);
         EXPECT_EQ(d.PrismUnload, 10);
         EXPECT_EQ(d.PrismRender, 600);
         EXPECT_EQ(d.StripCount, 10);
         EXPECT_EQ(d.StripOverlap, 0);
       }},
      {"no Script", [&](prismJob& j) { Remove(j, job, L"Script"); }, true,
       [](prismJob& j) { EXPECT_STREQ(j.PrismData().Script, L""); }},
      {"flag elements missing",
       [&](prismJob& j) {
         // FillJob has both flags set, so a cleared bit after loading comes from the missing
         // element alone.
         Remove(j, job, L"SkipExisting");
         Remove(j, L"/Job/JobDetails/DPrismData/Scene", L"TwoSided");
       },
       true,
       [](prismJob& j) {
         EXPECT_EQ(j.PrismData().Flags & PRISM_SKIPEXISTING, 0u);
         EXPECT_EQ(j.PrismData().SceneFlags & PRISM_SCENE_TWOSIDED, 0u);
       }},
      {"output without Name",
       [&](prismJob& j) { Remove(j, L"/Job/JobDetails/DPrismData/Outputs/Output", L"Name"); }, true,
       [](prismJob& j) {
         ASSERT_EQ(j.Outputs().Count(), 1);
         EXPECT_STREQ(j.Outputs()[0].Name, L"\\\\server\\share\\beauty_*.exr");
       }},
      {"output without OutputGamma",
       [&](prismJob& j) { Remove(j, L"/Job/JobDetails/DPrismData/Outputs/Output", L"OutputGamma"); },
       false, nullptr},
      {"bake element without Width",
       [&](prismJob& j) {
         // The path leads to the first bake element of the first node. One element without a width
         // is enough to make the whole job fail to load.
         Remove(j, L"/Job/JobDetails/DPrismData/BakeNodes/Node/BakeElements/BakeElement", L"Width");
       },
       false, nullptr},
      {"empty frame list with Sequence",
       [&](prismJob& j) {
         TiXmlNode* parent = j.FindPath(job);
         Remove(j, job, L"NonSeqFrames");
         // The element is put back empty instead of being left out, so this case is about an empty
         // value and not a missing one.
         j.AddValue(parent, L"NonSeqFrames", L"");
       },
       false, nullptr},
      {"frame list longer than its field",
       [&](prismJob& j) {
         TiXmlNode* parent = j.FindPath(job);
         Remove(j, job, L"NonSeqFrames");
         // Two characters plus 1022 make 1024. The load has to fail, because a list cut to fit
         // would name other frames.
         j.AddValue(parent, L"NonSeqFrames", (L"1," + std::wstring(1022, L'2')).c_str());
       },
       false, nullptr},
  };
  for (const Case& c : cases) {
    // Both jobs are new for every case, so the change made by one case cannot reach the next.
    prismJob source, loaded;
    FillJob(source);
    EXPECT_EQ(Reload(source, loaded, c.edit), c.loads) << c.what;
    if (c.loads && c.check) c.check(loaded);
  }
}

TEST(PrismDocument, WhatCannotBeReadBackIsNotKept) {
  // A session path of an unknown type is written as an empty Path, which does not load.
  prismJob typed, typedLoaded;
  NameJob(typed);
  tag_nwPrismSessionPath path;
  // Type 7 matches no path type. Saving still succeeds; it is the loading that fails, which makes
  // Reload return false.
  path.Type = 7;
  wcscpy(path.Path, L"D:\\somewhere\\");
  typed.SessionPaths().Add(&path, 1);
  EXPECT_FALSE(Reload(typed, typedLoaded));

  // A bake element whose node does not exist is not written.
  prismJob baked, bakedLoaded;
  FillJob(baked);
  // The job has only nodes 0 and 1. Entry 0 is Diffuse, so Normals is the one left after the round
  // trip.
  baked.BakeElements()[0].NodeIndex = 5;
  ASSERT_TRUE(Reload(baked, bakedLoaded));
  ASSERT_EQ(bakedLoaded.BakeElements().Count(), 1);
  EXPECT_STREQ(bakedLoaded.BakeElements()[0].Name, L"Normals");
}

// Reads the settings back from the job's own document, with the path of the parent element given
// by the caller.
TEST(PrismDocument, LoadJobDetailsReadsAllButTheVersion) {
  prismJob job;
  FillJob(job);
  ASSERT_TRUE(job.Save());
  const std::wstring saved = DPrismText(job);
  const nwPrismJob before = job.PrismData();
  // The record is cleared and two lists are emptied, while the others stay filled. The text
  // comparison at the end therefore also shows that loading replaces a list: had it appended, the
  // cameras, for instance, would be written twice.
  job.PrismData() = nwPrismJob();
  wcscpy(job.PrismData().PrismVersion, L"kept");
  job.Outputs().Reset();
  job.BakeElements().Reset();
  ASSERT_TRUE(job.LoadJobDetails(L"/Job/JobDetails/"));
  EXPECT_STREQ(job.PrismData().PrismVersion, L"kept");
  // The version is the one field that was not read back, so it is restored by hand before the two
  // texts can be equal.
  wcscpy(job.PrismData().PrismVersion, before.PrismVersion);
  ASSERT_TRUE(job.Save());
  EXPECT_EQ(DPrismText(job), saved);
  // A path that leads nowhere in the document is reported as a failure.
  EXPECT_FALSE(job.LoadJobDetails(L"/Elsewhere/"));
}

TEST(PrismJobObject, LifeCycle) {
  prismJob job;
  // The mask leaves just the two flags under test, so other flags of a new job do not matter.
  EXPECT_EQ(job.Flags() & (JOB_HASDEPENDENCIES | JOB_ZIPARCHIVE),
            JOB_HASDEPENDENCIES | JOB_ZIPARCHIVE);
  // Setting the name also has to fill JobName in the Prism record, including letters outside
  // ASCII.
  EXPECT_TRUE(job.SetName(L"Szene Über"));
  EXPECT_STREQ(job.PrismData().JobName, L"Szene Über");
  EXPECT_EQ(job.Tasks(), nullptr);
  job.InitPluginData();
  // The dynamic_cast proves the real type of the table first, which makes the static_cast on the
  // next line valid.
  ASSERT_NE(dynamic_cast<prismTasks*>(job.Tasks()), nullptr);
  EXPECT_EQ(static_cast<prismTasks*>(job.Tasks())->Job(), &job);
  ASSERT_NE(job.AppInfo(), nullptr);
  // Both objects go with the plug-in data, so pointers taken from Tasks() or AppInfo() must not be
  // used after this call.
  job.ClosePluginData();
  EXPECT_EQ(job.Tasks(), nullptr);
  EXPECT_EQ(job.AppInfo(), nullptr);
}

TEST(PrismJobObject, CopiesOwnTheirLists) {
  prismJob source;
  FillJob(source);
  // Gives the source a task table; without one, the null tables checked in the copies would prove
  // nothing.
  source.InitPluginData();
  prismJob copy(source);
  prismJob assigned;
  // Assigned to an existing job, so this runs the assignment operator, while the line for copy
  // runs the copy constructor. Both have to copy the lists.
  assigned = source;
  // The source is changed only after the copies are made: one list is emptied and an entry of
  // another is overwritten, so a list shared with the source would show either change.
  source.Outputs().Reset();
  wcscpy(source.BakeNodes()[0].Name, L"changed");
  for (prismJob* j : {&copy, &assigned}) {
    EXPECT_EQ(j->Outputs().Count(), 2);
    EXPECT_STREQ(j->BakeNodes()[0].Name, L"Box01");
    EXPECT_STREQ(j->PrismData().NonSeqFrames, L"1-10,20");
    EXPECT_EQ(j->Tasks(), nullptr);  // the task table stays with its job
  }
}

TEST(PrismDisplayStrings, RegisteredOnceAndRetriedAfterAFailure) {
  const int32_t handle = prism_text::Handle();
  ASSERT_GT(handle, 0);
  auto elsewhere = prism_test::MakePaths(L"/nonexistent/root");
  prismJob::LoadResource(elsewhere.get());  // registered already: nothing happens
  EXPECT_EQ(prism_text::Handle(), handle);

  // Forgets the registration, so that the next LoadResource tries again. The registration counts
  // for the whole process, so the successful load further down also puts the strings back for
  // tests that run later.
  prism_text::ResetForTests();
  prismJob::LoadResource(elsewhere.get());  // no such file: stays unregistered
  EXPECT_EQ(prism_text::Handle(), -1);
  EXPECT_EQ(prism_text::Text(IDS_PRISM_SCENE), prism_text::kMissing);
  auto fixture = prism_test::MakePaths(fc::Utf8ToWide(prism_test::FixtureDir()));
  prismJob::LoadResource(fixture.get());  // tried again
  EXPECT_EQ(prism_text::Handle(), handle);
  EXPECT_EQ(prism_text::Text(IDS_PRISM_SCENE), L"Scene");
  // An empty language stands for "ENG". The root already ends in a separator here, so none is
  // added, while "/opt/farm" in the next check gets a slash.
  EXPECT_EQ(prism_text::FileName(L"C:\\farm\\", L""), L"C:\\farm\\lan/ENG/prism_ENG.tres");
  EXPECT_EQ(prism_text::FileName(L"/opt/farm", L"DEU"), L"/opt/farm/lan/DEU/prism_DEU.tres");
}

// The English file shipped with the product has a text for every display string the code
// uses, and every format takes exactly the kinds of argument the code passes.
TEST(PrismDisplayStrings, EnglishFileCoversEveryStringWithFittingFormats) {
  // Four steps up from the fixture folder, through prism, datamodel and tests, lead to the top of
  // the source tree.
  const std::string root = prism_test::FixtureDir() + "../../../../";
  std::ifstream header(root + "datamodel/prism/prismdata.h");
  std::stringstream source;
  source << header.rdbuf();
  const std::string text = source.str();
  std::vector<int> ids;
  // The ids are read from the header's text, so a newly added string is checked without changing
  // this test. Only entries written as a name, " = ", a number and a comma are found.
  const std::regex entry(R"(IDS_PRISM_\w+ = (\d+),)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator();
       ++it) {
    ids.push_back(std::stoi((*it)[1]));
  }
  // Stops the test when the header was not found or its layout changed; with no ids, the loop
  // below would pass without checking anything.
  ASSERT_GT(ids.size(), 90u);

  nrResourceMgr strings;
  ASSERT_TRUE(strings.Init(fc::Utf8ToWide(root + "resources/lan/ENG/prism_ENG.tres").c_str(), 1));
  // Only the kind of each argument matters here: signed number, unsigned number or text, in the
  // order in which the format takes them.
  const std::vector<fc::FmtArg> number{fc::FmtArg(0)}, text1{fc::FmtArg(L"x")},
      unsigned1{fc::FmtArg(0u)}, strip{fc::FmtArg(0u), fc::FmtArg(0u)},
      bake{fc::FmtArg(0u), fc::FmtArg(L"x")}, bakeStrip{fc::FmtArg(0u), fc::FmtArg(0u), fc::FmtArg(L"x")};
  // Lists the strings that are formats, with the arguments each one takes. An id that is not in
  // the map is checked against an empty argument list, so a new format string has to be entered
  // here too.
  const std::map<int, const std::vector<fc::FmtArg>*> formats = {
      {IDS_PRISM_JOB, &text1},           {IDS_PRISM_OUTPUT_N, &number},
      {IDS_PRISM_FIELDORDER_FMT, &text1}, {IDS_PRISM_SETTINGS, &text1},
      {IDS_PRISM_OUTPUT_PATH, &number},  {IDS_PRISM_OUTPUT_GAMMA, &number},
      {IDS_PRISM_ELEMENT_OUTPUT, &number}, {IDS_PRISM_ELEMENT_ENABLED, &number},
      {IDS_PRISM_ELEMENT_FILTER, &number}, {IDS_PRISM_ELEMENT_ATMOS, &number},
      {IDS_PRISM_ELEMENT_SHADOWS, &number}, {IDS_PRISM_TASK, &unsigned1},
      {IDS_PRISM_STRIPTASK, &strip},     {IDS_PRISM_BAKETASK, &bake},
      {IDS_PRISM_BAKESTRIPTASK, &bakeStrip}};
  for (int id : ids) {
    const std::wstring value = strings.GetPrivString(1, id);
    EXPECT_NE(value, L"@#$$#@") << id;
    const auto format = formats.find(id);
    const std::vector<fc::FmtArg> none;
    const std::vector<fc::FmtArg>& args = format != formats.end() ? *format->second : none;
    EXPECT_TRUE(fc::WFormatFits(value.c_str(), args.data(), args.size())) << id;
    if (format != formats.end()) {
      // The formatted text must differ from the pattern, which catches a translation that lost its
      // placeholder and would print the same words for every value.
      EXPECT_NE(fc::WFormatChecked(value.c_str(), args.data(), args.size()), value) << id;
    }
  }
}

}  // namespace
