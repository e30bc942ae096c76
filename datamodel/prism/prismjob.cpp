// prismJob: life cycle and the DPrismData document (writer and readers).
//
// The writer builds the subtree in memory in a fixed order with fixed attribute rules
// (see prismjob.h); writing it to a file is the XML layer's. The readers take the
// document's values into the record and the lists; optional values that are missing keep
// what the record held, except where a default is given.
#include "datamodel/prism/prismjob.h"

#include <string>

#include "datamodel/prism/prismappinfo.h"
#include "datamodel/prism/prismdata.h"
#include "datamodel/prism/prismtext.h"
#include "foundation/core/globallog.h"

namespace {

using prism_text::Text;

// Empties a list and copies another's elements into it.
template <class T>
void CopyList(gList<T, 0>& to, gList<T, 0>& from) {
  // The list is emptied before the source is looked at, so to and from must be different lists;
  // copying a list onto itself would lose its elements.
  to.Reset();
  // An empty source makes no Add call and just leaves the target empty. Otherwise the whole buffer
  // goes over in one piece, which works because the records are plain structures with fixed text
  // arrays and hold no pointers.
  if (from.Count() > 0) to.Add(from.Buffer(), from.Count());
}

// Ties an element name of PrismJob to its bit in the Flags word. The reader walks the kJobFlags
// table of these; the writer uses two short lists of its own, because the strip values have to
// stand between the two groups of flags.
struct FlagElement {
  const wchar_t* name;
  uint32_t bit;
};

// The scene switches in writing order, with the display string of each.
struct SceneSwitch {
  const wchar_t* name;
  uint32_t bit;
  int32_t id;
};

// Writer and reader both walk this table, so a new row is at once written, labelled and read back.
// The row order is the order in the document and does not follow the bit values: FieldOrder
// (0x800) comes right after RenderFields (0x100). SaveScene picks out the FieldOrder row by its
// bit to give it its own texts.
constexpr SceneSwitch kSceneSwitches[] = {
    {L"VideoColorCheck", PRISM_SCENE_VIDEOCOLORCHECK, IDS_PRISM_VIDEOCOLORCHECK},
    {L"TwoSided", PRISM_SCENE_TWOSIDED, IDS_PRISM_TWOSIDED},
    {L"RenderHidden", PRISM_SCENE_RENDERHIDDEN, IDS_PRISM_RENDERHIDDEN},
    {L"RenderAtmosphere", PRISM_SCENE_RENDERATMOSPHERE, IDS_PRISM_ATMOSPHERE},
    {L"SuperBlack", PRISM_SCENE_SUPERBLACK, IDS_PRISM_SUPERBLACK},
    {L"SerialNumbering", PRISM_SCENE_SERIALNUMBERING, IDS_PRISM_SERIALNUMBERING},
    {L"Dither256", PRISM_SCENE_DITHER256, IDS_PRISM_DITHER256},
    {L"DitherTrueColor", PRISM_SCENE_DITHERTRUECOLOR, IDS_PRISM_DITHERTRUECOLOR},
    {L"RenderFields", PRISM_SCENE_RENDERFIELDS, IDS_PRISM_RENDERFIELDS},
    {L"FieldOrder", PRISM_SCENE_FIELDORDER, IDS_PRISM_FIELDORDER},
    {L"Multithread", PRISM_SCENE_MULTITHREAD, IDS_PRISM_MULTITHREAD},
    {L"RenderDisplacements", PRISM_SCENE_RENDERDISPLACEMENTS, IDS_PRISM_DISPLACEMENTS},
    {L"RenderEffects", PRISM_SCENE_RENDEREFFECTS, IDS_PRISM_EFFECTS},
    {L"UseAreaLights", PRISM_SCENE_USEAREALIGHTS, IDS_PRISM_AREALIGHTS},
    {L"UseAdvLight", PRISM_SCENE_USEADVLIGHT, IDS_PRISM_ADVLIGHT},
    {L"CalcAdvLight", PRISM_SCENE_CALCADVLIGHT, IDS_PRISM_CALCADVLIGHT},
};

// The flag elements of PrismJob that only a true value sets, in reading order.
constexpr FlagElement kJobFlags[] = {
    {L"VideoPostJob", PRISM_VIDEOPOSTJOB},       {L"MapsIncluded", PRISM_MAPSINCLUDED},
    {L"SkipExisting", PRISM_SKIPEXISTING},       {L"SkipOutputTest", PRISM_SKIPOUTPUTTEST},
    {L"DisplayVFB", PRISM_DISPLAYVFB},           {L"RegionRender", PRISM_REGIONRENDER},
    {L"StripRender", PRISM_STRIPRENDER},         {L"StitchRender", PRISM_STITCHRENDER},
    {L"DeleteTempStrip", PRISM_DELETETEMPSTRIP}, {L"RenderAllBatches", PRISM_RENDERALLBATCHES},
    {L"RenderToTexture", PRISM_RENDERTOTEXTURE}, {L"IsStillFrame", PRISM_ISSTILLFRAME},
    {L"ContinueOnError", PRISM_CONTINUEONERROR},
};

// The child of a Path element by session path type.
constexpr const wchar_t* kPathElements[] = {L"BitmapPath", L"XRefPath", L"PathFile",
                                            L"ProjectFolder"};
// Indexed by session path type just like kPathElements, so both tables need one entry for each
// PRISM_PATH_* value, in the same order. Type 1, for example, gives the element XRefPath and the
// label IDS_PRISM_XREFPATH.
constexpr int32_t kPathLabels[] = {IDS_PRISM_BITMAPPATH, IDS_PRISM_XREFPATH, IDS_PRISM_PATHFILE,
                                   IDS_PRISM_PROJECTFOLDER};

// Goes only into the length attribute of shown texts. The value itself is handed to AddValue
// whole, so a path of 200 characters is not cut to 40 in the document.
constexpr int kShownLength = 40;

}  // namespace

// ---- Life cycle ----

prismJob::prismJob() { Initialize(); }

// Hands the XML object to the base class and starts from an empty record. Nothing is read here;
// Load or LoadJobDetails fills the job later.
prismJob::prismJob(nrXml& xml) : nrCJob2010(xml) { Initialize(); }

// Initialize is not called, because CopyData replaces the record and all eight lists anyway.
prismJob::prismJob(const prismJob& other) : nrCJob2010(other) { CopyData(other); }

// The self-assignment test is needed for the lists: CopyList empties its target first, so
// assigning a job to itself without the test would wipe all of them.
prismJob& prismJob::operator=(const prismJob& other) {
  if (this != &other) {
    nrCJob2010::operator=(other);
    CopyData(other);
  }
  return *this;
}

prismJob::~prismJob() = default;

// Copies the part of the job that belongs to this class: the record as a whole, then each of the
// eight lists. A list added to the class must be added here too, or copies would silently lack it.
// m_tasks and m_appInfo are not touched here.
void prismJob::CopyData(const prismJob& other) {
  // CopyList takes its source by non-const reference, hence the cast. The source is only asked for
  // its count and buffer and is not changed.
  auto& from = const_cast<prismJob&>(other);
  m_prism = other.m_prism;
  CopyList(m_cameras, from.m_cameras);
  CopyList(m_outputs, from.m_outputs);
  CopyList(m_renderElements, from.m_renderElements);
  CopyList(m_sessionPaths, from.m_sessionPaths);
  CopyList(m_bitmapOptions, from.m_bitmapOptions);
  CopyList(m_bakeNodes, from.m_bakeNodes);
  CopyList(m_bakeElements, from.m_bakeElements);
  CopyList(m_sceneStates, from.m_sceneStates);
}

// Sets the starting state for the constructors. The assigned record is all zero, so StripCount and
// the time-outs are 0 in a new job; the defaults 10, 20, 10 and 600 come from ReadPrismJob and
// apply only to a document that is being read.
void prismJob::Initialize() {
  m_prism = nwPrismJob();
  m_outputs.Reset();
  m_cameras.Reset();
  m_renderElements.Reset();
  m_sceneStates.Reset();
  // The two bits are added with OR, so other bits already set in the base job's flag word survive.
  m_job.Flags |= JOB_HASDEPENDENCIES | JOB_ZIPARCHIVE;
}

// Keeps the name in the record in step with the base job's. The base class goes first and may
// refuse the name; in that case JobName keeps its old text and the two still agree.
bool prismJob::SetName(const wchar_t* name) {
  if (!nrCJob2010::SetName(name)) return false;
  // The copy is taken from the base job's own field, not from the argument, so the record follows
  // what the base class holds after the call.
  CopyPrismText(m_prism.JobName, kPrismTextSize, m_job.UnicodeName);
  return true;
}

// ClosePluginData has to come first, since both pointers are then overwritten with new objects.
// The task table gets this job because it asks the job to split a task identifier into frame,
// strip and bake node when it describes a task.
void prismJob::InitPluginData() {
  ClosePluginData();
  m_tasks = new prismTasks(this);
  m_appInfo = new prismAppInfo(this);
}

void prismJob::LoadResource(nrSystemPath* paths) { prism_text::Register(paths); }

// Both loaders call this before reading, because the list readers only append. Without it a second
// load would double the entries, and bake elements would point at wrong nodes: with two old nodes
// still in the list, the first node read would sit at index 2 while its elements got NodeIndex 0.
void prismJob::EmptyLists() {
  m_outputs.Reset();
  m_cameras.Reset();
  m_sessionPaths.Reset();
  m_bitmapOptions.Reset();
  m_renderElements.Reset();
  m_sceneStates.Reset();
  m_bakeNodes.Reset();
  m_bakeElements.Reset();
}

// ---- Element operations ----

void prismJob::SetAttributes(TiXmlNode* element, bool displayable, bool editable,
                             const wchar_t* displayname, int type, int indent,
                             const wchar_t* displayvalue, int length, const wchar_t* yesstring,
                             const wchar_t* nostring) {
  // displayable and editable are written for every element. The other attributes are left out when
  // their argument is nullptr or -1, so an indent or type of 0 is a real value and does appear.
  SetAttribute(element, L"displayable", displayable);
  SetAttribute(element, L"editable", editable);
  if (displayname != nullptr) SetAttribute(element, L"displayname", displayname);
  if (type != -1) SetAttribute(element, L"type", type);
  if (indent != -1) SetAttribute(element, L"indent", indent);
  if (displayvalue != nullptr) SetAttribute(element, L"displayvalue", displayvalue);
  if (length != -1) SetAttribute(element, L"length", length);
  if (yesstring != nullptr) SetAttribute(element, L"yesstring", yesstring);
  if (nostring != nullptr) SetAttribute(element, L"nostring", nostring);
}

// Lets callers pass the full set of arguments whether the element is shown or not; for a hidden
// one the rest is dropped here. That is why FirstFrame can be written with the same label and
// indent for a range job and for a frame-list job.
void prismJob::SetValueAttributes(TiXmlNode* element, bool displayable, bool editable,
                                  const wchar_t* displayname, int type, int indent,
                                  const wchar_t* displayvalue, int length,
                                  const wchar_t* yesstring, const wchar_t* nostring) {
  // A hidden element carries exactly displayable and editable.
  if (displayable) {
    SetAttributes(element, true, editable, displayname, type, indent, displayvalue, length,
                  yesstring, nostring);
  } else {
    SetAttributes(element, false, editable, nullptr, -1, -1, nullptr, -1, nullptr, nullptr);
  }
}

// The overloads share one pattern: create the value element, give up with false if that fails,
// then add the attributes. They differ in the type attribute: 3 for a path, 0 for other text and
// for floats, 1 for integers and 2 for switches. displayvalue becomes an attribute beside the
// stored text and does not replace it, so the readers still get the real value.
bool prismJob::AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, const wchar_t* value,
                                      bool displayable, const wchar_t* displayname,
                                      const wchar_t* displayvalue, bool isPath, int indent,
                                      bool editable, int length) {
  TiXmlNode* element = AddValue(node, name, value);
  if (element == nullptr) return false;
  SetValueAttributes(element, displayable, editable, displayname, isPath ? 3 : 0, indent,
                     displayvalue, length, nullptr, nullptr);
  return true;
}

// Integers carry no displayvalue and no length. Signed and unsigned numbers have separate
// overloads so that each reaches AddValue with its own type; a RendererClassHi of 0x80000000 or
// more would turn negative if it went through this one.
bool prismJob::AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, int32_t value,
                                      bool displayable, const wchar_t* displayname, int indent,
                                      bool editable) {
  TiXmlNode* element = AddValue(node, name, static_cast<int>(value));
  if (element == nullptr) return false;
  SetValueAttributes(element, displayable, editable, displayname, 1, indent, nullptr, -1, nullptr,
                     nullptr);
  return true;
}

bool prismJob::AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, uint32_t value,
                                      bool displayable, const wchar_t* displayname, int indent,
                                      bool editable) {
  TiXmlNode* element = AddValue(node, name, value);
  if (element == nullptr) return false;
  SetValueAttributes(element, displayable, editable, displayname, 1, indent, nullptr, -1, nullptr,
                     nullptr);
  return true;
}

// Floats share type 0 with plain text, unlike the integers with type 1.
bool prismJob::AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, float value,
                                      bool displayable, const wchar_t* displayname, int indent,
                                      bool editable) {
  TiXmlNode* element = AddValue(node, name, value);
  if (element == nullptr) return false;
  SetValueAttributes(element, displayable, editable, displayname, 0, indent, nullptr, -1, nullptr,
                     nullptr);
  return true;
}

// The only overload that passes on yesstring and nostring. The stored value stays the plain
// switch; the two strings are only attributes and may be nullptr when the element is hidden.
bool prismJob::AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, bool value,
                                      bool displayable, const wchar_t* displayname,
                                      const wchar_t* yesstring, const wchar_t* nostring,
                                      int indent, bool editable) {
  TiXmlNode* element = AddValue(node, name, value);
  if (element == nullptr) return false;
  SetValueAttributes(element, displayable, editable, displayname, 2, indent, nullptr, -1,
                     yesstring, nostring);
  return true;
}

// Creates a group element without a value and returns it, so that the caller can hang the group's
// content below it; nullptr means failure. It calls SetAttributes directly, so unlike a value
// element a header that is not displayable would still carry its label and indent. No type is
// written.
TiXmlNode* prismJob::AddSectionHeader(TiXmlNode* node, const wchar_t* name, bool displayable,
                                      const wchar_t* displayname, const wchar_t* displayvalue,
                                      int indent, bool editable) {
  TiXmlNode* element = AddItem(node, name);
  if (element == nullptr) return nullptr;
  SetAttributes(element, displayable, editable, displayname, -1, indent, displayvalue, -1,
                nullptr, nullptr);
  return element;
}

// Writes one bit of the Flags word as a switch that cannot be edited. The last argument is a yes
// or no for indenting and becomes level 1 or 0; it has no effect on a hidden flag, whose indent is
// dropped.
bool prismJob::SetPrismFlag(TiXmlNode* node, const wchar_t* name, uint32_t bit, bool displayable,
                            const wchar_t* displayname, const wchar_t* yesstring,
                            const wchar_t* nostring, bool indent) {
  return AddValueWithAttributes(node, name, (m_prism.Flags & bit) != 0, displayable, displayname,
                                yesstring, nostring, indent ? 1 : 0, false);
}

// Can only set the bit, never clear it: a missing element and a false value both leave the word as
// it was. The result is therefore right only if Flags was zeroed beforehand, which Load and
// LoadJobDetails do.
void prismJob::GetPrismFlag(TiXmlNode* node, const wchar_t* name, uint32_t bit) {
  bool value = false;
  if (GetValue(node, name, &value) && value) m_prism.Flags |= bit;
}

// Works like GetPrismFlag, on the SceneFlags word; it relies in the same way on the loaders having
// zeroed that word.
void prismJob::GetPrismSceneFlag(TiXmlNode* node, const wchar_t* name, uint32_t bit) {
  bool value = false;
  if (GetValue(node, name, &value) && value) m_prism.SceneFlags |= bit;
}

// ---- Writer ----

bool prismJob::Save() {
  // The base class saves its part first; if that fails, the DPrismData subtree is not touched.
  if (!nrCJob3::Save()) return false;
  return SaveDetails();
}

// Builds the three parts in document order and stops at the first failure. Nothing is rolled back,
// so after a false return the subtree may be half filled and must not be taken for a complete job.
bool prismJob::SaveDetails() {
  TiXmlNode* details = ResetPath(L"/Job/JobDetails/DPrismData");
  if (details == nullptr) return false;
  return SavePrismJob(details) && SaveScene(details) && SaveLists(details);
}

// Writes the PrismJob element. Inside each condition the calls are joined with ||, which runs them
// from left to right and stops at the first that fails, so the order in the source is the order in
// the document. Elements that ReadPrismJob insists on, such as Width or REEnabled, must be written
// in every case, hidden if need be.
bool prismJob::SavePrismJob(TiXmlNode* parent) {
  const nwPrismJob& d = m_prism;
  const std::wstring title = prism_text::Format(IDS_PRISM_JOB, {d.PrismVersion});
  TiXmlNode* job = AddSectionHeader(parent, L"PrismJob", true, title.c_str(), nullptr, 0, false);
  if (job == nullptr) return false;

  // Decides which frame source is shown. For a frame-list job FirstFrame, LastFrame and Step are
  // still written, but hidden, because the reader fails when one of them is missing.
  const bool sequence = (d.Flags & PRISM_SEQUENCE) != 0;
  const bool range = !sequence;
  // These strings are kept in variables because their c_str() pointers are used in several
  // statements below. A Text(...).c_str() written straight into a call is good only until the end
  // of that full statement or condition.
  const std::wstring on = Text(IDS_PRISM_ON), off = Text(IDS_PRISM_OFF);
  const std::wstring yes = Text(IDS_PRISM_YES), no = Text(IDS_PRISM_NO);
  const std::wstring notSet = Text(IDS_PRISM_NOTSET);

  if (!SetPrismFlag(job, L"Sequence", PRISM_SEQUENCE, false, nullptr, nullptr, nullptr, true)) {
    return false;
  }
  // A frame-list job without a list has no frames to render, so it is refused here; ReadPrismJob
  // refuses a document with an empty list in the same way. A list that is present is written even
  // when the job uses a range.
  if (sequence && d.NonSeqFrames[0] == 0) return false;
  if (d.NonSeqFrames[0] != 0 &&
      !AddValueWithAttributes(job, L"NonSeqFrames", d.NonSeqFrames, true,
                              Text(IDS_PRISM_FRAMELIST).c_str(), nullptr, false, 1, false,
                              kShownLength)) {
    return false;
  }
  if (!AddValueWithAttributes(job, L"JobName", d.JobName, false, nullptr, nullptr, false, -1, false,
                              -1) ||
      !AddValueWithAttributes(job, L"PrismVersion", d.PrismVersion, false, nullptr, nullptr, false,
                              -1, false, -1) ||
      !AddValueWithAttributes(job, L"FirstFrame", d.FirstFrame, range,
                              Text(IDS_PRISM_FIRSTFRAME).c_str(), 1, false) ||
      !AddValueWithAttributes(job, L"LastFrame", d.LastFrame, range,
                              Text(IDS_PRISM_LASTFRAME).c_str(), 1, false) ||
      !AddValueWithAttributes(job, L"Step", d.Step, range, Text(IDS_PRISM_STEP).c_str(), 1, false) ||
      !AddValueWithAttributes(job, L"Width", d.Width, true, Text(IDS_PRISM_WIDTH).c_str(), 1,
                              false) ||
      !AddValueWithAttributes(job, L"Height", d.Height, true, Text(IDS_PRISM_HEIGHT).c_str(), 1,
                              false) ||
      !AddValueWithAttributes(job, L"GammaCorrection", d.GammaCorrection, true,
                              Text(IDS_PRISM_GAMMA).c_str(), on.c_str(), off.c_str(), 1, false) ||
      !AddValueWithAttributes(job, L"InputGamma", d.InputGamma, d.GammaCorrection,
                              Text(IDS_PRISM_INPUTGAMMA).c_str(), 1, false) ||
      !AddValueWithAttributes(job, L"OutputGamma", d.OutputGamma, d.GammaCorrection,
                              Text(IDS_PRISM_OUTPUTGAMMA).c_str(), 1, false) ||
      !AddValueWithAttributes(job, L"PixelAspect", d.PixelAspect, true,
                              Text(IDS_PRISM_PIXELASPECT).c_str(), 1, false)) {
    return false;
  }
  // Without a camera both the label and the shown text change, while the stored value stays empty.
  // The text made inside the conditional expression lives until the whole if condition has been
  // evaluated, so its pointer is still valid during the call.
  const bool camera = d.OutputCamera[0] != 0;
  if (!AddValueWithAttributes(job, L"OutputCamera", d.OutputCamera, true,
                              Text(camera ? IDS_PRISM_CAMERA : IDS_PRISM_NOCAMERA).c_str(),
                              camera ? nullptr : Text(IDS_PRISM_NOCAMERA_VALUE).c_str(), false, 1,
                              false, kShownLength) ||
      !AddValueWithAttributes(job, L"REEnabled", d.REEnabled, false, nullptr, nullptr, nullptr, -1,
                              false) ||
      !AddValueWithAttributes(job, L"ServerPID", d.ServerPID, false, nullptr, -1, false) ||
      !AddValueWithAttributes(job, L"RenderPreset", d.RenderPreset, false, nullptr, nullptr, false,
                              -1, false, -1) ||
      !AddValueWithAttributes(job, L"Script", d.Script, true, Text(IDS_PRISM_SCRIPT).c_str(),
                              d.Script[0] == 0 ? notSet.c_str() : nullptr, false, 1, false,
                              kShownLength) ||
      !AddValueWithAttributes(job, L"PostRendScript", d.PostRendScript, true,
                              Text(IDS_PRISM_POSTSCRIPT).c_str(),
                              d.PostRendScript[0] == 0 ? notSet.c_str() : nullptr, false, 1, false,
                              kShownLength) ||
      !AddValueWithAttributes(job, L"PrismLoad", d.PrismLoad, false, nullptr, -1, false) ||
      !AddValueWithAttributes(job, L"PrismUnload", d.PrismUnload, false, nullptr, -1, false) ||
      !AddValueWithAttributes(job, L"PrismRender", d.PrismRender, false, nullptr, -1, false)) {
    return false;
  }
  // Written only when set, like BatchRender below; a job without a scene state has no such element
  // at all.
  if (d.SceneState[0] != 0 &&
      !AddValueWithAttributes(job, L"SceneState", d.SceneState, true,
                              Text(IDS_PRISM_SCENESTATE).c_str(), nullptr, false, 1, false,
                              kShownLength)) {
    return false;
  }
  if (d.BatchRender[0] != 0 &&
      !AddValueWithAttributes(job, L"BatchRender", d.BatchRender, true,
                              Text(IDS_PRISM_BATCHRENDER).c_str(), nullptr, false, 1, false,
                              kShownLength)) {
    return false;
  }
  if (!AddValueWithAttributes(job, L"RendererName", d.RendererName, true,
                              Text(IDS_PRISM_RENDERER).c_str(),
                              d.RendererName[0] == 0 ? notSet.c_str() : nullptr, false, 1, false,
                              kShownLength) ||
      !AddValueWithAttributes(job, L"RendererClassHi", d.RendererClassHi, false, nullptr, -1,
                              false) ||
      !AddValueWithAttributes(job, L"RendererClassLo", d.RendererClassLo, false, nullptr, -1,
                              false)) {
    return false;
  }
  // The first of two flag groups. These flags are hidden, so they get no label and no on and off
  // strings.
  for (const FlagElement& f : {FlagElement{L"VideoPostJob", PRISM_VIDEOPOSTJOB},
                               FlagElement{L"MapsIncluded", PRISM_MAPSINCLUDED},
                               FlagElement{L"SkipExisting", PRISM_SKIPEXISTING},
                               FlagElement{L"SkipOutputTest", PRISM_SKIPOUTPUTTEST},
                               FlagElement{L"DisplayVFB", PRISM_DISPLAYVFB},
                               FlagElement{L"RegionRender", PRISM_REGIONRENDER}}) {
    if (!SetPrismFlag(job, f.name, f.bit, false, nullptr, nullptr, nullptr, true)) return false;
  }
  // Guards the division for StripHeight: a StripCount of 0 or less counts as one strip. A Height
  // of 1080 with 4 strips gives 270, and with StripCount 0 it gives 1080. The division drops the
  // remainder, so 7 strips give 154. StripCount itself is written as stored, and StripHeight is
  // derived for display only: the reader does not take it back.
  const int32_t strips = d.StripCount < 1 ? 1 : d.StripCount;
  if (!SetPrismFlag(job, L"StripRender", PRISM_STRIPRENDER, true,
                    Text(IDS_PRISM_STRIPRENDER).c_str(), on.c_str(), off.c_str(), false) ||
      !SetPrismFlag(job, L"StitchRender", PRISM_STITCHRENDER, true,
                    Text(IDS_PRISM_STITCHRENDER).c_str(), yes.c_str(), no.c_str(), false) ||
      !AddValueWithAttributes(job, L"StripCount", d.StripCount, true,
                              Text(IDS_PRISM_STRIPCOUNT).c_str(), 1, false) ||
      !AddValueWithAttributes(job, L"StripHeight", static_cast<int32_t>(d.Height / strips), true,
                              Text(IDS_PRISM_STRIPHEIGHT).c_str(), 1, false) ||
      !AddValueWithAttributes(job, L"StripOverlap", d.StripOverlap, true,
                              Text(IDS_PRISM_STRIPOVERLAP).c_str(), 1, false)) {
    return false;
  }
  for (const FlagElement& f : {FlagElement{L"DeleteTempStrip", PRISM_DELETETEMPSTRIP},
                               FlagElement{L"RenderAllBatches", PRISM_RENDERALLBATCHES},
                               FlagElement{L"RenderToTexture", PRISM_RENDERTOTEXTURE},
                               FlagElement{L"IsStillFrame", PRISM_ISSTILLFRAME},
                               FlagElement{L"ContinueOnError", PRISM_CONTINUEONERROR}}) {
    if (!SetPrismFlag(job, f.name, f.bit, false, nullptr, nullptr, nullptr, true)) return false;
  }
  return true;
}

// Writes the counts and the switches of the scene, all of them shown. ReadScene requires the five
// counts, but takes a missing switch as off.
bool prismJob::SaveScene(TiXmlNode* parent) {
  const nwPrismJob& d = m_prism;
  TiXmlNode* scene =
      AddSectionHeader(parent, L"Scene", true, Text(IDS_PRISM_SCENE).c_str(), nullptr, 0, false);
  if (scene == nullptr) return false;
  const struct {
    const wchar_t* name;
    int32_t value;
    int32_t id;
  } counts[] = {{L"NumObjects", d.NumObjects, IDS_PRISM_NUMOBJECTS},
                {L"NumFaces", d.NumFaces, IDS_PRISM_NUMFACES},
                {L"NumLights", d.NumLights, IDS_PRISM_NUMLIGHTS},
                {L"SceneStart", d.SceneStart, IDS_PRISM_SCENESTART},
                {L"SceneEnd", d.SceneEnd, IDS_PRISM_SCENEEND}};
  for (const auto& c : counts) {
    if (!AddValueWithAttributes(scene, c.name, c.value, true, Text(c.id).c_str(), 1, false)) {
      return false;
    }
  }
  const std::wstring yes = Text(IDS_PRISM_SCENE_YES), no = Text(IDS_PRISM_SCENE_NO);
  // FieldOrder is not a yes or no question, so its two states get texts built from a format and an
  // inserted word: the odd text when the bit is set, the even text when it is clear.
  const std::wstring fieldYes =
      prism_text::Format(IDS_PRISM_FIELDORDER_FMT, {Text(IDS_PRISM_FIELDORDER_ODD)});
  const std::wstring fieldNo =
      prism_text::Format(IDS_PRISM_FIELDORDER_FMT, {Text(IDS_PRISM_FIELDORDER_EVEN)});
  for (const SceneSwitch& s : kSceneSwitches) {
    const bool field = s.bit == PRISM_SCENE_FIELDORDER;
    if (!AddValueWithAttributes(scene, s.name, (d.SceneFlags & s.bit) != 0, true,
                                Text(s.id).c_str(), (field ? fieldYes : yes).c_str(),
                                (field ? fieldNo : no).c_str(), 1, false)) {
      return false;
    }
  }
  return true;
}

// Writes the lists, one group element each, and creates the group even when its list is empty.
// Outputs, RenderElements and SessionPaths are headed sections for display; the other groups are
// bare containers whose values are hidden and serve only to be read back.
bool prismJob::SaveLists(TiXmlNode* parent) {
  const std::wstring noneLabel = Text(IDS_PRISM_NONEDEFINED);
  // Placeholder line for an empty displayed group, with a label and an empty value. The readers
  // look for Output, Element or Path below the group, so a NoneDefined child is not taken for an
  // entry.
  auto noneDefined = [&](TiXmlNode* group) {
    return AddValueWithAttributes(group, L"NoneDefined", L"", true, noneLabel.c_str(), nullptr,
                                  false, 1, false, kShownLength);
  };

  TiXmlNode* outputs =
      AddSectionHeader(parent, L"Outputs", true, Text(IDS_PRISM_OUTPUTS).c_str(), nullptr, 0, false);
  if (outputs == nullptr) return false;
  for (int i = 0; i < m_outputs.Count(); ++i) {
    const tag_nwPrismOutput& o = m_outputs[i];
    TiXmlNode* item = AddItem(outputs, L"Output");
    // The label counts from 0, so the first output is shown with number 0.
    const std::wstring label = prism_text::Format(IDS_PRISM_OUTPUT_N, {i});
    if (item == nullptr ||
        !AddValueWithAttributes(item, L"Name", o.Name, true, label.c_str(), nullptr, true, 1, false,
                                kShownLength) ||
        !AddValueWithAttributes(item, L"OutputGamma", o.OutputGamma, false, nullptr, -1, false) ||
        !AddValueWithAttributes(item, L"IsDevice", o.IsDevice, false, nullptr, nullptr, nullptr, -1,
                                false)) {
      return false;
    }
  }
  if (m_outputs.Count() == 0 && !noneDefined(outputs)) return false;

  TiXmlNode* cameras = AddItem(parent, L"Cameras");
  if (cameras == nullptr) return false;
  for (int i = 0; i < m_cameras.Count(); ++i) {
    TiXmlNode* item = AddItem(cameras, L"Camera");
    if (item == nullptr || !AddValueWithAttributes(item, L"Name", m_cameras[i].Name, false, nullptr,
                                                   nullptr, false, -1, false, -1)) {
      return false;
    }
  }

  TiXmlNode* elements = AddSectionHeader(parent, L"RenderElements", true,
                                         Text(IDS_PRISM_RENDERELEMENTS).c_str(), nullptr, 0, false);
  if (elements == nullptr) return false;
  if (m_renderElements.Count() == 0) {
    if (!noneDefined(elements)) return false;
  } else {
    const std::wstring on = Text(IDS_PRISM_ON), off = Text(IDS_PRISM_OFF);
    // Repeats REEnabled for display beside the elements; the reader takes the value from PrismJob.
    // It must stay ahead of the Element entries: ReadRenderElements starts at the first Element
    // and then accepts every following sibling, so placed later this one would be read as a render
    // element and fail the load.
    if (!AddValueWithAttributes(elements, L"RenderEnabled", m_prism.REEnabled, true,
                                Text(IDS_PRISM_RENDERENABLED).c_str(), on.c_str(), off.c_str(), 1,
                                false)) {
      return false;
    }
    for (int i = 0; i < m_renderElements.Count(); ++i) {
      const tag_nwPrismRenderElement& e = m_renderElements[i];
      // Text for display only: the on or off string, a colon and the path, so an enabled element
      // shows the on string followed by its file. The label is the element's own name, and the
      // stored value remains the bare path.
      const std::wstring shown = (e.Enabled ? on : off) + L": " + e.Output;
      TiXmlNode* item = AddItem(elements, L"Element");
      if (item == nullptr ||
          !AddValueWithAttributes(item, L"Name", e.Name, false, nullptr, nullptr, false, -1, false,
                                  -1) ||
          !AddValueWithAttributes(item, L"Output", e.Output, true, e.Name, shown.c_str(), true, 1,
                                  false, kShownLength) ||
          !AddValueWithAttributes(item, L"Enabled", e.Enabled, false, nullptr, nullptr, nullptr, -1,
                                  false) ||
          !AddValueWithAttributes(item, L"FilterEnabled", e.FilterEnabled, false, nullptr, nullptr,
                                  nullptr, -1, false) ||
          !AddValueWithAttributes(item, L"AtmosphereApplied", e.AtmosphereApplied, false, nullptr,
                                  nullptr, nullptr, -1, false) ||
          !AddValueWithAttributes(item, L"ShadowsApplied", e.ShadowsApplied, false, nullptr, nullptr,
                                  nullptr, -1, false)) {
        return false;
      }
    }
  }

  TiXmlNode* paths = AddSectionHeader(parent, L"SessionPaths", true,
                                      Text(IDS_PRISM_SESSIONPATHS).c_str(), nullptr, 0, false);
  if (paths == nullptr) return false;
  for (int i = 0; i < m_sessionPaths.Count(); ++i) {
    const tag_nwPrismSessionPath& p = m_sessionPaths[i];
    TiXmlNode* item = AddItem(paths, L"Path");
    if (item == nullptr) return false;
    // The type is used as an index into kPathElements and kPathLabels, so a value outside 0 to 3
    // must not get past this line.
    if (p.Type < PRISM_PATH_BITMAP || p.Type > PRISM_PATH_PROJECT) continue;  // an empty Path
    if (!AddValueWithAttributes(item, kPathElements[p.Type], p.Path, true,
                                Text(kPathLabels[p.Type]).c_str(), nullptr, true, 1, false,
                                kShownLength)) {
      return false;
    }
  }
  if (m_sessionPaths.Count() == 0 && !noneDefined(paths)) return false;

  TiXmlNode* options = AddItem(parent, L"BitmapOptions");
  if (options == nullptr) return false;
  for (int i = 0; i < m_bitmapOptions.Count(); ++i) {
    TiXmlNode* item = AddItem(options, L"Option");
    if (item == nullptr ||
        !AddValueWithAttributes(item, L"name", m_bitmapOptions[i].Name, false, nullptr, nullptr,
                                false, -1, false, -1) ||
        !AddValueWithAttributes(item, L"value", m_bitmapOptions[i].Value, false, nullptr, nullptr,
                                false, -1, false, -1)) {
      return false;
    }
  }

  TiXmlNode* nodes = AddItem(parent, L"BakeNodes");
  if (nodes == nullptr) return false;
  // Bake elements are kept in one flat list but written below their node, so the list is scanned
  // once for each node. Order is kept only within a node: elements with NodeIndex 1, 0, 1 come
  // back from the document as 0, 1, 1. An element whose NodeIndex matches no node is not written.
  for (int n = 0; n < m_bakeNodes.Count(); ++n) {
    TiXmlNode* node = AddItem(nodes, L"Node");
    if (node == nullptr || !AddValueWithAttributes(node, L"Name", m_bakeNodes[n].Name, false,
                                                   nullptr, nullptr, false, -1, false, -1)) {
      return false;
    }
    TiXmlNode* bakeElements = AddItem(node, L"BakeElements");
    if (bakeElements == nullptr) return false;
    for (int i = 0; i < m_bakeElements.Count(); ++i) {
      const tag_nwPrismBakeElement& e = m_bakeElements[i];
      if (e.NodeIndex != n) continue;
      TiXmlNode* item = AddItem(bakeElements, L"BakeElement");
      if (item == nullptr ||
          !AddValueWithAttributes(item, L"Enabled", e.Enabled, false, nullptr, nullptr, nullptr, -1,
                                  false) ||
          !AddValueWithAttributes(item, L"Name", e.Name, false, nullptr, nullptr, false, -1, false,
                                  -1) ||
          !AddValueWithAttributes(item, L"Output", e.Output, false, nullptr, nullptr, false, -1,
                                  false, -1) ||
          !AddValueWithAttributes(item, L"Width", e.Width, false, nullptr, -1, false) ||
          !AddValueWithAttributes(item, L"Height", e.Height, false, nullptr, -1, false)) {
        return false;
      }
    }
  }

  TiXmlNode* states = AddItem(parent, L"SceneStates");
  if (states == nullptr) return false;
  for (int i = 0; i < m_sceneStates.Count(); ++i) {
    TiXmlNode* item = AddItem(states, L"SceneState");
    if (item == nullptr || !AddValueWithAttributes(item, L"Name", m_sceneStates[i].Name, false,
                                                   nullptr, nullptr, false, -1, false, -1)) {
      return false;
    }
  }
  return true;
}

// ---- Readers ----

bool prismJob::Load() {
  // The lists and both flag words are cleared before anything is read, since the readers only
  // append entries and only set bits. This also means that a failed load does not leave the old
  // job in place: the lists and flags are already gone, and part of the new values may be in the
  // record.
  EmptyLists();
  m_prism.Flags = 0;
  m_prism.SceneFlags = 0;
  if (!nrCJob3::Load()) return false;
  return ReadDetails(L"/Job/JobDetails/", true);
}

// Reads the same data from another place in a document. The prefix must end with a slash or be
// empty, because DPrismData/ is appended directly to it; a null prefix counts as empty.
// PrismVersion is not read on this way, so the record keeps the version it had.
bool prismJob::LoadJobDetails(const wchar_t* prefix) {
  EmptyLists();
  m_prism.Flags = 0;
  m_prism.SceneFlags = 0;
  return ReadDetails(prefix != nullptr ? prefix : L"", false);
}

// For required texts: a missing element fails just like one that is too long.
bool prismJob::ReadText(TiXmlNode* parent, const wchar_t* name, wchar_t* field, size_t size) {
  bool present = false;
  return ReadOptionalText(parent, name, field, size, &present) && present;
}

// Separates the two outcomes that ReadText lumps together. A missing element is no error: the
// result is true, present is false and the field is unchanged. A text that does not fit gives
// false, with present true and the field still unchanged, as it is never cut short.
bool prismJob::ReadOptionalText(TiXmlNode* parent, const wchar_t* name, wchar_t* field,
                                size_t size, bool* present) {
  CStrParse text;
  *present = GetValue(parent, name, text);
  if (!*present) return true;
  // The terminating zero needs one place, so a field of 256 takes 255 characters and refuses 256.
  // The warning names that usable length.
  if (!CopyPrismText(field, size, text.Data())) {
    nrSysLogBase::GlobalLog(LOG_WARNING, L"Job data %s holds %d characters, more than its %d.",
                            name, text.Length(), static_cast<int>(size) - 1);
    return false;
  }
  return true;
}

// Steps to the next sibling that is an element, passing over comments and other nodes. It does not
// compare names, so the list readers treat every element after the first match as a further entry;
// a group must hold nothing else behind its entries.
TiXmlNode* prismJob::NextElement(TiXmlNode* node) {
  for (node = GetNextSibling(node); node != nullptr; node = GetNextSibling(node)) {
    if (IsElement(node)) return node;
  }
  return nullptr;
}

// PrismJob and Scene must exist, while a missing list group is fine: FindPath then finds no first
// entry, the loop does not run and the list stays empty. With the prefix /Job/JobDetails/ the
// first path looked up is /Job/JobDetails/DPrismData/PrismJob. The first failure ends the reading
// and leaves what was read so far in the job.
bool prismJob::ReadDetails(const wchar_t* prefix, bool readVersion) {
  const std::wstring base = std::wstring(prefix) + L"DPrismData/";
  TiXmlNode* job = FindPath((base + L"PrismJob").c_str());
  if (job == nullptr || !ReadPrismJob(job, readVersion)) return false;
  TiXmlNode* scene = FindPath((base + L"Scene").c_str());
  if (scene == nullptr || !ReadScene(scene)) return false;
  return ReadOutputs(base) && ReadBakeNodes(base) && ReadRenderElements(base) &&
         ReadSessionPaths(base) && ReadBitmapOptions(base) && ReadCameras(base) &&
         ReadSceneStates(base);
}

bool prismJob::ReadPrismJob(TiXmlNode* job, bool readVersion) {
  nwPrismJob& d = m_prism;
  // Read ahead of the other flags, and so not part of kJobFlags, because the check of the frame
  // list below needs to know whether the job uses one.
  GetPrismFlag(job, L"Sequence", PRISM_SEQUENCE);
  bool present = false;
  if (!ReadOptionalText(job, L"NonSeqFrames", d.NonSeqFrames, kPrismLongTextSize, &present)) {
    return false;
  }
  // Only an element that is there but empty is refused, and only for a frame-list job; a range job
  // may carry an empty list.
  if (present && d.NonSeqFrames[0] == 0 && (d.Flags & PRISM_SEQUENCE) != 0) return false;
  if (!ReadText(job, L"JobName", d.JobName, kPrismTextSize)) return false;
  if (readVersion && !ReadText(job, L"PrismVersion", d.PrismVersion, kPrismTextSize)) return false;
  int value = 0;
  // All five numbers are required, also for a frame-list job. Each goes through a local variable,
  // so a number that cannot be read leaves its field alone.
  for (auto [name, field] : {std::pair{L"FirstFrame", &d.FirstFrame},
                             std::pair{L"LastFrame", &d.LastFrame}, std::pair{L"Step", &d.Step},
                             std::pair{L"Width", &d.Width}, std::pair{L"Height", &d.Height}}) {
    if (!GetValue(job, name, &value)) return false;
    *field = value;
  }
  if (!GetValue(job, L"GammaCorrection", &d.GammaCorrection) ||
      !GetValue(job, L"InputGamma", &d.InputGamma) ||
      !GetValue(job, L"OutputGamma", &d.OutputGamma) ||
      !GetValue(job, L"PixelAspect", &d.PixelAspect) ||
      !ReadText(job, L"OutputCamera", d.OutputCamera, kPrismLongTextSize) ||
      !GetValue(job, L"REEnabled", &d.REEnabled) || !GetValue(job, L"ServerPID", &d.ServerPID)) {
    return false;
  }
  for (auto [name, field] : {std::pair{L"RenderPreset", d.RenderPreset},
                             std::pair{L"Script", d.Script},
                             std::pair{L"PostRendScript", d.PostRendScript}}) {
    field[0] = 0;  // missing: empty
    if (!ReadOptionalText(job, name, field, kPrismTextSize, &present)) return false;
  }
  // The defaults are set before the reads, so a time-out missing from the document gets 20, 10 or
  // 600 minutes and not the value of a job loaded earlier.
  d.PrismLoad = 20;
  d.PrismUnload = 10;
  d.PrismRender = 600;
  if (GetValue(job, L"PrismLoad", &value)) d.PrismLoad = value;
  if (GetValue(job, L"PrismUnload", &value)) d.PrismUnload = value;
  if (GetValue(job, L"PrismRender", &value)) d.PrismRender = value;
  // Only a text that is too long fails here; present is filled in but not looked at, since all
  // three may be missing.
  if (!ReadOptionalText(job, L"SceneState", d.SceneState, kPrismTextSize, &present) ||
      !ReadOptionalText(job, L"BatchRender", d.BatchRender, kPrismTextSize, &present) ||
      !ReadOptionalText(job, L"RendererName", d.RendererName, kPrismTextSize, &present)) {
    return false;
  }
  // The results are ignored because a document without the renderer class is still accepted.
  GetValue(job, L"RendererClassHi", &d.RendererClassHi);
  GetValue(job, L"RendererClassLo", &d.RendererClassLo);
  for (const FlagElement& f : kJobFlags) GetPrismFlag(job, f.name, f.bit);
  // A document without StripCount gets 10 strips, not the 0 of an empty record. With StripRender
  // set, CreateTaskIDs then makes 10 tasks for each frame, so 5 frames give 50 tasks in a job
  // without bake nodes.
  d.StripCount = GetValue(job, L"StripCount", &value) ? value : 10;
  d.StripOverlap = GetValue(job, L"StripOverlap", &value) ? value : 0;
  return true;
}

// Fails on the first of the five counts that is missing. The switches cannot fail: one that is
// absent stays off, because the loaders have cleared SceneFlags.
bool prismJob::ReadScene(TiXmlNode* scene) {
  nwPrismJob& d = m_prism;
  int value = 0;
  for (auto [name, field] :
       {std::pair{L"NumObjects", &d.NumObjects}, std::pair{L"NumFaces", &d.NumFaces},
        std::pair{L"NumLights", &d.NumLights}, std::pair{L"SceneStart", &d.SceneStart},
        std::pair{L"SceneEnd", &d.SceneEnd}}) {
    if (!GetValue(scene, name, &value)) return false;
    *field = value;
  }
  for (const SceneSwitch& s : kSceneSwitches) GetPrismSceneFlag(scene, s.name, s.bit);
  return true;
}

bool prismJob::ReadOutputs(const std::wstring& base) {
  for (TiXmlNode* item = FindPath((base + L"Outputs/Output").c_str()); item != nullptr;
       item = NextElement(item)) {
    tag_nwPrismOutput o;
    bool present = false;
    if (!ReadOptionalText(item, L"Name", o.Name, kPrismTextSize, &present)) return false;
    if (!present) continue;  // an output without a name is skipped
    // Add comes last in the condition, so an output reaches the list only when its other values
    // were read. A negative result of Add means the list could not take it, and that ends the load
    // as well.
    if (!GetValue(item, L"OutputGamma", &o.OutputGamma) ||
        !GetValue(item, L"IsDevice", &o.IsDevice) || m_outputs.Add(&o, 1) < 0) {
      return false;
    }
  }
  return true;
}

// Rebuilds the flat element list from the nested document. position counts the nodes and equals
// the index of the current node in m_bakeNodes, because the list starts empty and each pass either
// adds exactly one node or ends the load. Elements of the third node therefore get NodeIndex 2.
bool prismJob::ReadBakeNodes(const std::wstring& base) {
  int32_t position = 0;
  for (TiXmlNode* node = FindPath((base + L"BakeNodes/Node").c_str()); node != nullptr;
       node = NextElement(node), ++position) {
    tag_nwPrismBakeNodes n;
    if (!ReadText(node, L"Name", n.Name, kPrismTextSize)) return false;
    if (m_bakeNodes.Add(&n, 1) < 0) return false;
    TiXmlNode* group = FindElement(node, L"BakeElements");
    // A node without a BakeElements group is accepted. The step to the next node still raises
    // position, so later nodes keep their right index.
    if (group == nullptr) continue;
    for (TiXmlNode* item = FindElement(group, L"BakeElement"); item != nullptr;
         item = NextElement(item)) {
      tag_nwPrismBakeElement e;
      int width = 0, height = 0;
      if (!GetValue(item, L"Enabled", &e.Enabled) ||
          !ReadText(item, L"Name", e.Name, kPrismElementNameSize) ||
          !ReadText(item, L"Output", e.Output, kPrismTextSize) ||
          !GetValue(item, L"Width", &width) || !GetValue(item, L"Height", &height)) {
        return false;
      }
      e.Width = width;
      e.Height = height;
      // The index is not stored in the document; it follows from where the element stands.
      // CreateTaskIDs numbers the bake nodes by the same list positions.
      e.NodeIndex = position;
      if (m_bakeElements.Add(&e, 1) < 0) return false;
    }
  }
  return true;
}

// Every value of an element is required, and the record is added only after all six have been
// read. REEnabled is not read here; it was taken from PrismJob before.
bool prismJob::ReadRenderElements(const std::wstring& base) {
  for (TiXmlNode* item = FindPath((base + L"RenderElements/Element").c_str()); item != nullptr;
       item = NextElement(item)) {
    tag_nwPrismRenderElement e;
    if (!ReadText(item, L"Name", e.Name, kPrismElementNameSize) ||
        !ReadText(item, L"Output", e.Output, kPrismTextSize) ||
        !GetValue(item, L"Enabled", &e.Enabled) ||
        !GetValue(item, L"FilterEnabled", &e.FilterEnabled) ||
        !GetValue(item, L"AtmosphereApplied", &e.AtmosphereApplied) ||
        !GetValue(item, L"ShadowsApplied", &e.ShadowsApplied) ||
        m_renderElements.Add(&e, 1) < 0) {
      return false;
    }
  }
  return true;
}

// The type of a path is not stored as a number: it follows from the name of the child element,
// which is looked up in kPathElements.
bool prismJob::ReadSessionPaths(const std::wstring& base) {
  for (TiXmlNode* item = FindPath((base + L"SessionPaths/Path").c_str()); item != nullptr;
       item = NextElement(item)) {
    tag_nwPrismSessionPath p;
    bool found = false;
    // Tries the names in type order and stops at the first one present, so a Path holding both
    // BitmapPath and PathFile becomes type 0. A name that is missing leaves p.Path untouched for
    // the next try.
    for (int32_t type = PRISM_PATH_BITMAP; type <= PRISM_PATH_PROJECT && !found; ++type) {
      bool present = false;
      if (!ReadOptionalText(item, kPathElements[type], p.Path, kPrismSessionPathSize, &present)) {
        return false;
      }
      if (present) {
        p.Type = type;
        found = true;
      }
    }
    // A Path with none of the four known children fails the whole load, whereas ReadOutputs passes
    // over an output without a name.
    if (!found || m_sessionPaths.Add(&p, 1) < 0) return false;
  }
  return true;
}

bool prismJob::ReadBitmapOptions(const std::wstring& base) {
  for (TiXmlNode* item = FindPath((base + L"BitmapOptions/Option").c_str()); item != nullptr;
       item = NextElement(item)) {
    tag_nwPrismBitmapOption o;
    // The element names are in lower case here, as SaveLists writes them. XML names are
    // case-sensitive, so Name in place of name would not match.
    if (!ReadText(item, L"name", o.Name, kPrismTextSize) ||
        !ReadText(item, L"value", o.Value, kPrismTextSize) || m_bitmapOptions.Add(&o, 1) < 0) {
      return false;
    }
  }
  return true;
}

bool prismJob::ReadCameras(const std::wstring& base) {
  for (TiXmlNode* item = FindPath((base + L"Cameras/Camera").c_str()); item != nullptr;
       item = NextElement(item)) {
    tag_nwPrismCamera c;
    // The name is required, so a Camera element without one fails the load.
    if (!ReadText(item, L"Name", c.Name, kPrismTextSize) || m_cameras.Add(&c, 1) < 0) return false;
  }
  return true;
}

// Fills the list of scene states the file offers. The one chosen for the job is a separate text,
// the SceneState value in PrismJob, and the two are not compared here.
bool prismJob::ReadSceneStates(const std::wstring& base) {
  for (TiXmlNode* item = FindPath((base + L"SceneStates/SceneState").c_str()); item != nullptr;
       item = NextElement(item)) {
    tag_nwPrismSceneState s;
    if (!ReadText(item, L"Name", s.Name, kPrismTextSize) || m_sceneStates.Add(&s, 1) < 0) {
      return false;
    }
  }
  return true;
}
