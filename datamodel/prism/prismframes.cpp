// Frame lists, task identifiers and task descriptions of the Prism job type.
//
// A job's frames come from a range (FirstFrame to LastFrame by Step) or from a frame-list
// text; CreateTaskIDs turns them into task identifiers, cutting frames into strips and
// bake nodes as the job's flags say. Every limit is checked before anything is built, so
// a job from any client gives either its identifiers or a clear refusal: never a loop
// without end, a runaway allocation or two tasks with one identifier.
#include "datamodel/prism/prismjob.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

#include "datamodel/prism/prismtext.h"
#include "foundation/core/globallog.h"

namespace {

constexpr uint32_t kLowPartLimit = 65536;  // the strip or node part: the low 16 bits
constexpr int32_t kMaxStrips = 32767;

bool IsBakeJob(uint32_t flags) {
  return (flags & PRISM_RENDERTOTEXTURE) != 0 && (flags & PRISM_STITCHRENDER) == 0;
}

// Strips per frame for the identifiers: StripCount, or 1 below 2.
int32_t StripsOf(const nwPrismJob& d) { return d.StripCount < 2 ? 1 : d.StripCount; }

}  // namespace

bool prismJob::IsNumeric(wchar_t c) { return c >= L'0' && c <= L'9'; }

ItemType prismJob::GetNextItem(const wchar_t* text, int& pos, int& first, int& second) {
  if (text == nullptr) return ITEM_ERROR;
  int p = pos;
  int numbers = 0;
  for (;;) {
    const wchar_t c = text[p];
    if (c == L' ') {
      ++p;
    } else if (IsNumeric(c)) {
      int64_t value = 0;
      while (IsNumeric(text[p])) {
        value = value * 10 + (text[p] - L'0');
        if (value > std::numeric_limits<int32_t>::max()) return ITEM_ERROR;  // does not fit
        ++p;
      }
      (numbers == 0 ? first : second) = static_cast<int>(value);
      ++numbers;
    } else if (c == L'-') {
      if (numbers == 0) return ITEM_ERROR;
      ++p;
    } else if (c == L',' || c == 0) {
      if (numbers == 0) return ITEM_ERROR;
      pos = (c == L',') ? p + 1 : p;
      return numbers > 1 ? ITEM_RANGE : ITEM_SINGLE;
    } else {
      return ITEM_ERROR;
    }
  }
}

bool prismJob::ParseFrameList(const wchar_t* text, IntTab& frames) {
  frames.Reset();
  if (text == nullptr) return true;
  // Frames are gathered first and handed to the list in one piece: the list grows by a
  // fixed step, so appending a million frames one by one would copy it over and over.
  std::vector<int32_t> found;
  std::unordered_set<int32_t> seen;
  auto append = [&](int32_t frame) {
    if (!seen.insert(frame).second) return true;
    if (found.size() >= static_cast<size_t>(kMaxPrismFrames)) return false;
    found.push_back(frame);
    return true;
  };
  auto parse = [&] {
    int pos = 0;
    while (text[pos] != 0) {
      int first = 0, second = 0;
      const ItemType item = GetNextItem(text, pos, first, second);
      if (item == ITEM_ERROR) return false;
      if (item == ITEM_SINGLE) {
        if (!append(first)) return false;
        continue;
      }
      if (first > second) return false;
      // A range longer than the room left cannot fit, whatever it repeats.
      const int64_t span = static_cast<int64_t>(second) - first + 1;
      if (span > static_cast<int64_t>(kMaxPrismFrames) + static_cast<int64_t>(seen.size())) {
        return false;
      }
      for (int64_t frame = first; frame <= second; ++frame) {
        if (!append(static_cast<int32_t>(frame))) return false;
      }
    }
    return true;
  };
  const bool ok = parse();
  if (!found.empty() && frames.Add(found.data(), static_cast<int>(found.size())) < 0) return false;
  return ok;
}

bool prismJob::ParseFrameList(int32_t start, int32_t end, int32_t step, IntTab& frames) {
  frames.Reset();
  if (step < 1) return false;
  const int64_t lo = std::min(start, end), hi = std::max(start, end);
  const int64_t count = (hi - lo) / step + 1;
  if (count > kMaxPrismFrames) return false;
  std::vector<int32_t> values;
  values.reserve(static_cast<size_t>(count));
  for (int64_t frame = lo; frame <= hi; frame += step) values.push_back(static_cast<int32_t>(frame));
  return frames.Add(values.data(), static_cast<int>(values.size())) >= 0;
}

CreateTaskIDResults prismJob::CreateTaskIDs(TaskIdTab& ids) {
  ids.Reset();
  const nwPrismJob& d = m_prism;
  IntTab frames;
  if ((d.Flags & PRISM_SEQUENCE) != 0) {
    if (!ParseFrameList(d.NonSeqFrames, frames)) return TASKIDS_BAD_FRAMES;
  } else if (!ParseFrameList(d.FirstFrame, d.LastFrame, d.Step, frames)) {
    nrSysLogBase::GlobalLog(LOG_WARNING,
                            L"Job %s: frames %d to %d by %d refused (step below 1 or more than %d "
                            L"frames).",
                            Name(), d.FirstFrame, d.LastFrame, d.Step, kMaxPrismFrames);
    return TASKIDS_BAD_FRAMES;
  }
  if (frames.Count() == 0) return TASKIDS_NO_FRAMES;

  const bool bake = IsBakeJob(d.Flags);
  const bool strip = (d.Flags & PRISM_STRIPRENDER) != 0;
  if (bake && m_bakeNodes.Count() == 0) return TASKIDS_NO_BAKE_NODES;

  // Identifiers with a strip or node part must keep every part apart.
  const int64_t strips = strip ? StripsOf(d) : 1;
  const int64_t perFrame = bake ? strips * m_bakeNodes.Count() : strips;
  bool fits = static_cast<int64_t>(frames.Count()) * perFrame <= kMaxPrismTasks;
  if (bake || strip) {
    fits = fits && strips <= kMaxStrips && perFrame <= kLowPartLimit;
    for (int i = 0; fits && i < frames.Count(); ++i) {
      fits = frames[i] >= 0 && static_cast<uint32_t>(frames[i]) < kLowPartLimit;
    }
  }
  if (!fits) {
    nrSysLogBase::GlobalLog(LOG_WARNING,
                            L"Job %s: its task identifiers would collide or exceed %d tasks "
                            L"(frames must be 0 to 65535 and strips times bake nodes at most "
                            L"65536).",
                            Name(), kMaxPrismTasks);
    return TASKIDS_OUT_OF_RANGE;
  }

  std::vector<uint32_t> made;
  made.reserve(static_cast<size_t>(frames.Count() * perFrame));
  for (int i = 0; i < frames.Count(); ++i) {
    const uint32_t frame = static_cast<uint32_t>(frames[i]);
    if (bake) {
      for (uint32_t node = 0; node < static_cast<uint32_t>(m_bakeNodes.Count()); ++node) {
        if (strip) {
          for (uint32_t k = 0; k < strips; ++k) {
            made.push_back(frame * kLowPartLimit + node * static_cast<uint32_t>(strips) + k);
          }
        } else {
          made.push_back(frame * kLowPartLimit + node);
        }
      }
    } else if (strip) {
      for (uint32_t k = 0; k < strips; ++k) made.push_back((frame % kLowPartLimit) * kLowPartLimit + k);
    } else {
      made.push_back(frame);
    }
  }
  if (ids.Add(made.data(), static_cast<int>(made.size())) < 0) {
    ids.Reset();
    return TASKIDS_OUT_OF_RANGE;
  }
  return TASKIDS_OK;
}

void prismJob::GetTaskDescription(uint32_t id, tag_prismTaskDescription& d) {
  d = tag_prismTaskDescription();
  const uint32_t strips = m_prism.StripCount < 1 ? 1u : static_cast<uint32_t>(m_prism.StripCount);
  const bool strip = (m_prism.Flags & PRISM_STRIPRENDER) != 0;
  if (IsBakeJob(m_prism.Flags)) {
    d.Frame = id / kLowPartLimit;
    const uint32_t low = id % kLowPartLimit;
    uint32_t node = low;
    if (strip) {
      node = low / strips;
      d.Strip = low % strips;
    }
    if (node < static_cast<uint32_t>(m_bakeNodes.Count()) && m_bakeNodes[static_cast<int>(node)].Name[0] != 0) {
      d.BakeNode = &m_bakeNodes[static_cast<int>(node)];
      d.TextId = strip ? IDS_PRISM_BAKESTRIPTASK : IDS_PRISM_BAKETASK;
      return;
    }
  } else if (strip) {
    d.Frame = id / kLowPartLimit;
    d.Strip = id % kLowPartLimit;
    d.TextId = IDS_PRISM_STRIPTASK;
    return;
  }
  d.Frame = id;
  d.TextId = IDS_PRISM_TASK;
}

// ---- prismTasks ----

void prismTasks::ShortTaskDescription(int index, QSString::CStr& out) {
  if (index < 0 || index >= TaskCount()) {
    out = prism_text::Text(IDS_PRISM_NOSUCHTASK).c_str();
    return;
  }
  const uint32_t id = tasks[index].hTask;  // read without marking the table changed
  if (m_job == nullptr) {
    out = prism_text::Format(IDS_PRISM_TASK, {id}).c_str();
    return;
  }
  tag_prismTaskDescription d;
  m_job->GetTaskDescription(id, d);
  switch (d.TextId) {
    case IDS_PRISM_BAKESTRIPTASK:
      out = prism_text::Format(d.TextId, {d.Strip, d.Frame, d.BakeNode->Name}).c_str();
      break;
    case IDS_PRISM_BAKETASK:
      out = prism_text::Format(d.TextId, {d.Frame, d.BakeNode->Name}).c_str();
      break;
    case IDS_PRISM_STRIPTASK:
      out = prism_text::Format(d.TextId, {d.Strip, d.Frame}).c_str();
      break;
    default:
      out = prism_text::Format(IDS_PRISM_TASK, {id}).c_str();
      break;
  }
}

bool prismTasks::Rebuild(const TaskIdTab& ids, bool keepStates) {
  {
    SimpleLockGuard guard(tasks);
    std::vector<tagJOBTASKS> table;
    table.reserve(static_cast<size_t>(ids.Count()));
    std::unordered_set<uint32_t> wanted;
    for (int i = 0; i < ids.Count(); ++i) wanted.insert(ids[i]);
    std::unordered_set<uint32_t> kept;
    if (keepStates) {
      for (int i = 0; i < tasks.Count(); ++i) {
        if (wanted.count(tasks[i].hTask) != 0) {
          table.push_back(tasks[i]);
          kept.insert(tasks[i].hTask);
        }
      }
    }
    for (int i = 0; i < ids.Count(); ++i) {
      if (kept.count(ids[i]) != 0) continue;
      tagJOBTASKS task{};
      task.hTask = ids[i];
      table.push_back(task);
    }
    // The new table goes behind the old one first (a failed growth leaves the table as
    // it was), then the old tasks are dropped, which cannot fail.
    const int old = tasks.Count();
    if (!table.empty() && tasks.Add(table.data(), static_cast<int>(table.size())) < 0) return false;
    tasks.Delete(0, old);
    dirty = true;
  }
  SimpleLockGuard guard(names);
  names.Reset();
  return true;
}
