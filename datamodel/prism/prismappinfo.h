// prismAppInfo: the application information of the Prism job type.
//
// Bound to one prismJob (not owned; the job owns this object), it tells viewers and
// editors what they need without knowing the job type:
//  - identity and time-outs: the display names are the job's plug-in name; the time-outs
//    are the job's minutes in milliseconds, each clamped to 1 minute .. 30 days first;
//  - information lines (GetAppInfo): labelled values under five headings (the job, its
//    outputs, render elements, scene, session paths), texts cut at 255 characters;
//  - outputs: how many files a task makes and the name of one for a completed task;
//  - editing (GetAppData / SetAppData): the job's settings as typed items and back.
//    Items are named by display strings. Where two items of the job type have the same
//    name (two display strings with one text in some language), SetAppData tells them
//    apart by their order, so the n-th item of a name always feeds the n-th setting of
//    that name. When the frames, strips, size or scene switches change, the task table
//    is rebuilt: finished frames that remain keep their state, new frames are added as
//    waiting tasks. The new identifiers are made first: when they cannot be made (an
//    invalid frame list, a step below 1, limits of prismjob.h), the values that decide
//    the table are put back, the table is left as it was, and the error is recorded
//    (LastEditError, LastTaskIdResult) and logged.
//
// Thread safety: used by the thread that uses its job.
#pragma once

#include <cstdint>
#include <string>

#include "datamodel/appdata/appdata.h"
#include "datamodel/jobs/appinfo.h"
#include "datamodel/prism/prismjob.h"

class prismAppInfo : public nrAppInfo3 {
 public:
  explicit prismAppInfo(prismJob* job) : m_job(job) {}
  ~prismAppInfo() override = default;

  bool Valid() override { return true; }
  // The job's plug-in name.
  const wchar_t* AppDisplayName() override;
  const wchar_t* AppDisplayNameShort() override;
  void GetAppInfo(gList<tagFARMCORE_APPINFO, 0>& lines) override;
  uint32_t AppUpTimeout() override;
  uint32_t AppDownTimeout() override;
  uint32_t AppBusyTimeout() override;

  // Outputs plus render elements (the task is not used).
  int GetOutputCount(uint32_t task) override;
  // The file name output index makes for a completed task: the stored path, or with the
  // job flag JOB_NONCONCURRENT the path unchanged; otherwise the file name loses a '*'
  // and what follows, and four trailing digits, and gets the task number ("%04u", or
  // "-%03u" for a number that is negative as a signed value). False, name unchanged, for
  // an index out of range, a task that is missing or not complete, or an empty path.
  bool GetOutput(uint32_t task, int index, QSString::CStr& name) override;

  using nrAppInfo2::GetAppData;
  using nrAppInfo2::SetAppData;
  void GetAppData(nrAppDataCollection2& items) override;
  void SetAppData(nrAppDataCollection2& items) override;

  // A boolean item named by display string nameId: true when SceneFlags has bit.
  void SetSceneBoolean(nrAppDataCollection& items, int32_t nameId, uint32_t bit);
  // Sets or clears bit of SceneFlags from the first item named by nameId (absent: clear).
  void GetSceneBoolean(nrAppDataCollection& items, int32_t nameId, uint32_t bit);
  // out := folder and name of path without its extension; nothing for a null path.
  static void PathStripExtension(QSString::CStr& out, const wchar_t* path);
  // Gives an edited path the stored path's extension back: folder and name of edited,
  // then edited's own extension when it differs from stored's (ignoring case), then
  // stored's extension; cut to size - 1 characters. An empty stored path gives an empty
  // target. target may be stored. Nothing for a null pointer or a size of 0.
  static void PathAddExtension(wchar_t* target, const wchar_t* stored, const wchar_t* edited,
                               int size);

  // What the last SetAppData could not take: empty when it took everything.
  const wchar_t* LastEditError() const { return m_editError.c_str(); }
  // The result of making the task identifiers in the last SetAppData (TASKIDS_OK when they
  // were made or not needed).
  CreateTaskIDResults LastTaskIdResult() const { return m_taskIdResult; }

  prismJob* Job() const { return m_job; }

 private:
  void NoteError(const std::wstring& text);

  prismJob* m_job;
  std::wstring m_editError;
  CreateTaskIDResults m_taskIdResult = TASKIDS_OK;
};
