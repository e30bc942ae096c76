// prismJob: the job type of the 3D application Prism, and prismTasks, its task table.
//
// A prismJob is a version-2010 job (nrCJob2010) that also holds the application's job
// data: the record nwPrismJob and eight lists (cameras, outputs, render elements, session
// paths, bitmap options, bake nodes, bake elements, scene states). The job data travels
// inside the job description as /Job/JobDetails/DPrismData:
//
//   DPrismData
//     PrismJob        (group) the record's values, each with display attributes
//     Scene           (group) scene counts and the scene switches
//     Outputs         (group) Output (Name, OutputGamma, IsDevice) ... or NoneDefined
//     Cameras         Camera (Name) ...
//     RenderElements  (group) RenderEnabled, Element (Name, Output, Enabled,
//                     FilterEnabled, AtmosphereApplied, ShadowsApplied) ... or NoneDefined
//     SessionPaths    (group) Path (BitmapPath | XRefPath | PathFile | ProjectFolder) ...
//                     or NoneDefined
//     BitmapOptions   Option (name, value) ...
//     BakeNodes       Node (Name, BakeElements (BakeElement (Enabled, Name, Output, Width,
//                     Height) ...)) ...
//     SceneStates     SceneState (Name) ...
//
// Display attributes let a generic viewer show the settings without knowing the job type:
// a group carries displayable="Yes", editable="No", displayname and indent; a hidden
// element exactly displayable="No" and editable="No"; a shown element displayable="Yes",
// editable="No", displayname, type (0 text or number, 1 integer, 2 yes/no choice, 3 file
// or folder path), indent and, where they apply, displayvalue, length, yesstring and
// nostring, always in this order. Display names are the job type's display strings
// (prismtext.h) in the installation's language.
//
// Frames and tasks. The frames of a job are FirstFrame to LastFrame by Step, or the
// frame-list text NonSeqFrames when PRISM_SEQUENCE is set ("1,3,5-7": numbers and ranges
// separated by commas; a blank between two numbers also makes a range). A task
// identifier is the frame itself (plain job), frame * 65536 + strip (strip job) or
// frame * 65536 + node * strips + strip (bake job: PRISM_RENDERTOTEXTURE without
// PRISM_STITCHRENDER). Limits, so that a job from any client can neither hang nor
// produce colliding identifiers: Step must be at least 1; a job has at most
// kMaxPrismFrames frames and kMaxPrismTasks tasks; strip and bake jobs need frames from
// 0 to 65535, fewer than 32768 strips and (nodes * strips) of at most 65536. Numbers that
// do not fit 32 bits are syntax errors.
//
// Texts read from a document must fit their fields (NonSeqFrames and OutputCamera 1023
// characters, session paths 259, element names 127, the other texts 255): a longer text
// fails the load rather than being cut, so a frame list is never silently changed.
//
// Copies are deep (the job part as nrCJob2010 copies it, the record and the eight lists);
// the task table and the application information are not copied.
//
// Thread safety: a job object is used by one thread at a time. The task table locks
// itself; prismTasks::Rebuild swaps the whole table under its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/jobs/taskmanager.h"
#include "datamodel/prism/prismdata.h"
#include "foundation/core/glist.h"

class nrSystemPath;
class prismJob;

// Frame numbers.
class IntTab : public gList<int32_t, 0> {};

// Task identifiers.
class TaskIdTab : public gList<uint32_t, 0> {};

// The result of GetNextItem.
enum ItemType : int32_t {
  ITEM_SINGLE = 0,  // one number
  ITEM_RANGE = 1,   // a range of two numbers
  ITEM_ERROR = 2,   // a syntax error
};

// The result of CreateTaskIDs.
enum CreateTaskIDResults : int32_t {
  TASKIDS_OK = 0,
  TASKIDS_NO_BAKE_NODES = 1,  // a bake job without any bake node
  TASKIDS_BAD_FRAMES = 2,     // the frame list is not valid, Step is below 1, or there
                              // are more than kMaxPrismFrames frames
  TASKIDS_NO_FRAMES = 3,
  TASKIDS_OUT_OF_RANGE = 4,   // identifiers would collide: a frame outside 0 to 65535 or
                              // too many strips or nodes in a strip or bake job, or more
                              // than kMaxPrismTasks tasks
};

constexpr int32_t kMaxPrismFrames = 1000000;
constexpr int32_t kMaxPrismTasks = 1000000;

// The decoded form of a task identifier.
struct tag_prismTaskDescription {
  int32_t TextId = 0;  // IDS_PRISM_TASK, _STRIPTASK, _BAKETASK or _BAKESTRIPTASK
  uint32_t Frame = 0;
  uint32_t Strip = 0;
  const tag_nwPrismBakeNodes* BakeNode = nullptr;  // bake tasks only; the job's record
};

// The task table of a prismJob: the task manager with the job type's task descriptions.
class prismTasks : public nrTaskManager {
 public:
  explicit prismTasks(prismJob* job = nullptr) : m_job(job) {}
  ~prismTasks() override = default;

  // Index outside the table: display string 10071. Otherwise the decoded identifier in
  // words (10072 plain, 10087 strip, 10088 bake, 10089 bake strip; 10072 with the
  // identifier without a job).
  void ShortTaskDescription(int index, QSString::CStr& out) override;

  // Replaces the table under its lock, so no reader sees it half-built. With keepStates,
  // the tasks whose identifier is in ids stay whole in table order and the identifiers
  // not in the table follow as new waiting tasks in list order; without, every
  // identifier becomes a new waiting task. The task names are emptied afterwards (under
  // their own lock). False, table unchanged, when the new table cannot be made.
  bool Rebuild(const TaskIdTab& ids, bool keepStates);

  prismJob* Job() const { return m_job; }
  void SetJob(prismJob* job) { m_job = job; }

 private:
  prismJob* m_job;
};

class prismJob : public nrCJob2010 {
 public:
  prismJob();
  explicit prismJob(nrXml& xml);
  prismJob(const prismJob& other);
  prismJob& operator=(const prismJob& other);
  ~prismJob() override;

  // Zero-fills the record, empties the output, camera, render-element and scene-state
  // lists, and sets JOB_HASDEPENDENCIES and JOB_ZIPARCHIVE in the job's flags.
  void Initialize();
  // The job's name, then the same text into JobName.
  bool SetName(const wchar_t* name) override;
  // Creates a prismTasks and a prismAppInfo bound to this job (deleting any held before).
  void InitPluginData() override;
  // Registers the job type's display strings once per process (prismtext.h).
  static void LoadResource(nrSystemPath* paths);

  // The job description (version-3 job) and then the DPrismData document. Save fails
  // when PRISM_SEQUENCE is set with an empty frame list.
  bool Save() override;
  bool Load() override;
  // Reads a DPrismData document found at prefix + "DPrismData" (prefix ends with "/",
  // e.g. "/Job/JobDetails/") without the job description's own sections and without
  // PrismVersion.
  bool LoadJobDetails(const wchar_t* prefix);

  // ---- Job data ----
  nwPrismJob& PrismData() { return m_prism; }
  const nwPrismJob& PrismData() const { return m_prism; }
  gList<tag_nwPrismCamera, 0>& Cameras() { return m_cameras; }
  gList<tag_nwPrismOutput, 0>& Outputs() { return m_outputs; }
  gList<tag_nwPrismRenderElement, 0>& RenderElements() { return m_renderElements; }
  gList<tag_nwPrismSessionPath, 0>& SessionPaths() { return m_sessionPaths; }
  gList<tag_nwPrismBitmapOption, 0>& BitmapOptions() { return m_bitmapOptions; }
  gList<tag_nwPrismBakeNodes, 0>& BakeNodes() { return m_bakeNodes; }
  gList<tag_nwPrismBakeElement, 0>& BakeElements() { return m_bakeElements; }
  gList<tag_nwPrismSceneState, 0>& SceneStates() { return m_sceneStates; }

  // ---- Frame lists and task identifiers ----
  static bool IsNumeric(wchar_t c);
  // Reads one item of a frame-list text from pos. On success sets first (and second for
  // a range) and moves pos past the item (past its comma; at the terminator it stays).
  // On a syntax error pos is unchanged; first and second hold what was read before.
  static ItemType GetNextItem(const wchar_t* text, int& pos, int& first, int& second);
  // The frames of a frame-list text in order of first mention, without repeats. An
  // empty text gives true and no frames. False for a syntax error, a range running
  // backwards or more than kMaxPrismFrames frames; frames then holds those appended
  // before the failing item.
  static bool ParseFrameList(const wchar_t* text, IntTab& frames);
  // The frames of a range: the smaller of start and end, then every step up to the
  // larger. False, no frames, when step is below 1 or the range has more than
  // kMaxPrismFrames frames.
  static bool ParseFrameList(int32_t start, int32_t end, int32_t step, IntTab& frames);
  // The task identifiers of the job, in order; ids is empty unless the result is
  // TASKIDS_OK.
  CreateTaskIDResults CreateTaskIDs(TaskIdTab& ids);
  // Decodes one identifier.
  void GetTaskDescription(uint32_t id, tag_prismTaskDescription& d);

 protected:
  // ---- Element operations of the writer and the readers ----
  bool AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, const wchar_t* value,
                              bool displayable, const wchar_t* displayname,
                              const wchar_t* displayvalue, bool isPath, int indent,
                              bool editable, int length);
  bool AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, int32_t value,
                              bool displayable, const wchar_t* displayname, int indent,
                              bool editable);
  bool AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, uint32_t value,
                              bool displayable, const wchar_t* displayname, int indent,
                              bool editable);
  bool AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, float value,
                              bool displayable, const wchar_t* displayname, int indent,
                              bool editable);
  bool AddValueWithAttributes(TiXmlNode* node, const wchar_t* name, bool value,
                              bool displayable, const wchar_t* displayname,
                              const wchar_t* yesstring, const wchar_t* nostring, int indent,
                              bool editable);
  TiXmlNode* AddSectionHeader(TiXmlNode* node, const wchar_t* name, bool displayable,
                              const wchar_t* displayname, const wchar_t* displayvalue,
                              int indent, bool editable);
  // displayable and editable always; each other attribute when not null / not -1.
  void SetAttributes(TiXmlNode* element, bool displayable, bool editable,
                     const wchar_t* displayname, int type, int indent,
                     const wchar_t* displayvalue, int length, const wchar_t* yesstring,
                     const wchar_t* nostring);
  // The attribute rule of the value operations: displayable and editable, and only for a
  // shown element the others.
  void SetValueAttributes(TiXmlNode* element, bool displayable, bool editable,
                          const wchar_t* displayname, int type, int indent,
                          const wchar_t* displayvalue, int length, const wchar_t* yesstring,
                          const wchar_t* nostring);
  bool SetPrismFlag(TiXmlNode* node, const wchar_t* name, uint32_t bit, bool displayable,
                    const wchar_t* displayname, const wchar_t* yesstring,
                    const wchar_t* nostring, bool indent);
  // Sets bit when the child element exists and reads true (never clears).
  void GetPrismFlag(TiXmlNode* node, const wchar_t* name, uint32_t bit);
  void GetPrismSceneFlag(TiXmlNode* node, const wchar_t* name, uint32_t bit);

 private:
  void CopyData(const prismJob& other);
  void EmptyLists();
  bool SaveDetails();
  bool SavePrismJob(TiXmlNode* parent);
  bool SaveScene(TiXmlNode* parent);
  bool SaveLists(TiXmlNode* parent);
  bool ReadDetails(const wchar_t* prefix, bool readVersion);
  bool ReadPrismJob(TiXmlNode* node, bool readVersion);
  bool ReadScene(TiXmlNode* node);
  bool ReadOutputs(const std::wstring& base);
  bool ReadBakeNodes(const std::wstring& base);
  bool ReadRenderElements(const std::wstring& base);
  bool ReadSessionPaths(const std::wstring& base);
  bool ReadBitmapOptions(const std::wstring& base);
  bool ReadCameras(const std::wstring& base);
  bool ReadSceneStates(const std::wstring& base);
  // A text child into a field of size characters; false when missing or too long.
  bool ReadText(TiXmlNode* parent, const wchar_t* name, wchar_t* field, size_t size);
  // The same for an optional child: true when missing (present reports which).
  bool ReadOptionalText(TiXmlNode* parent, const wchar_t* name, wchar_t* field, size_t size,
                        bool* present);
  // The list's first item element and the element siblings after it.
  TiXmlNode* NextElement(TiXmlNode* node);

  nwPrismJob m_prism;
  gList<tag_nwPrismCamera, 0> m_cameras;
  gList<tag_nwPrismOutput, 0> m_outputs;
  gList<tag_nwPrismRenderElement, 0> m_renderElements;
  gList<tag_nwPrismSessionPath, 0> m_sessionPaths;
  gList<tag_nwPrismBitmapOption, 0> m_bitmapOptions;
  gList<tag_nwPrismBakeNodes, 0> m_bakeNodes;
  gList<tag_nwPrismBakeElement, 0> m_bakeElements;
  gList<tag_nwPrismSceneState, 0> m_sceneStates;
};
