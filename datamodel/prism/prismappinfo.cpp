// prismAppInfo: information lines, output names, time-outs and the editing items of the
// Prism job type.
//
// The editing items are described once, as a layout built from the job (BuildLayout):
// GetAppData turns the layout into items, and SetAppData uses the same layout to find the
// item of each setting. Finding items through the layout, by name and by the item's rank
// among the layout's items of that name, keeps settings apart even when two display
// strings share a text.
#include "datamodel/prism/prismappinfo.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "datamodel/prism/prismdata.h"
#include "datamodel/prism/prismtext.h"
#include "foundation/core/globallog.h"
#include "foundation/core/wformat.h"

namespace {

using prism_text::Text;

constexpr uint32_t kMinuteMs = 60000;
// The product of the largest value is 43200 * 60000 = 2,592,000,000, which fits uint32_t but not
// int32_t, so a larger limit here has to be checked against the 32-bit range again.
constexpr int32_t kMaxTimeoutMinutes = 30 * 24 * 60;

// Minutes to milliseconds, with the minutes kept to 1 minute .. 30 days so the product
// always fits 32 bits.
uint32_t MinutesToMs(int32_t minutes) {
  // The cast to unsigned comes before the multiplication, because 30 days in milliseconds would
  // overflow a signed 32-bit product. A stored 0 or a negative number becomes 1 minute, so the
  // result is at least 60000.
  return static_cast<uint32_t>(std::clamp(minutes, 1, kMaxTimeoutMinutes)) * kMinuteMs;
}

// Case folding of ASCII letters: names compared "ignoring case" compare alike whatever
// locale the process runs in.
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
  // The size test has to come first: std::equal is given just the start of b and would read past
  // its end if b were shorter than a.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return FoldAscii(x) == FoldAscii(y); });
}

// Splits a path as the path layer does: folder up to and including the last "\" or "/"
// (or a leading drive "X:"), name up to its last '.', extension from that '.' on.
void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name,
               std::wstring& ext) {
  // The three parts joined again give the path unchanged. "C:\out\a.b.png" gives "C:\out\", "a.b"
  // and ".png"; "C:shot.png" gives "C:", "shot" and ".png".
  size_t nameStart = 0;
  const size_t sep = path.find_last_of(L"\\/");
  if (sep != std::wstring::npos) {
    nameStart = sep + 1;
  } else if (path.size() >= 2 && path[1] == L':') {
    nameStart = 2;
  }
  folder = path.substr(0, nameStart);
  const std::wstring rest = path.substr(nameStart);
  // The dot is looked for after the folder has been cut off, so a dot in a folder name is not
  // taken for an extension: "v1.2\shot" has the name "shot" and an empty extension.
  const size_t dot = rest.rfind(L'.');
  if (dot == std::wstring::npos) {
    name = rest;
    ext.clear();
  } else {
    name = rest.substr(0, dot);
    ext = rest.substr(dot);
  }
}

// Copies a text into an information field, cut at 255 characters.
void CopyCut(wchar_t (&field)[tagFARMCORE_APPINFO::kTextSize], const std::wstring& text) {
  // One place of the field is kept for the terminator, so at most kTextSize - 1 characters are
  // copied and the field ends in a null even when the text is cut.
  const size_t n = std::min(text.size(), static_cast<size_t>(tagFARMCORE_APPINFO::kTextSize - 1));
  std::wmemcpy(field, text.data(), n);
  field[n] = 0;
}

std::wstring Number(int32_t v) { return fc::WFormat(L"%d", v); }

// ---- The editing layout ----

enum class Kind { Static, Int, Real, Text, Bool, List };

// Says which setting of the job an editing item stands for. Together with the index it is the key
// by which SetAppData finds an item, so two items that are read back must not share both.
// Role::None items may repeat, since nothing looks them up.
enum class Role {
  None,  // shown only, never read back
  FrameMode,
  FirstFrame,
  LastFrame,
  Step,
  NonSeqFrames,
  Width,
  Height,
  DeleteTempStrip,
  Camera,
  SceneState,
  StripCount,
  StripOverlap,
  SkipExisting,
  DisplayVFB,
  Gamma,
  InputGamma,
  OutputGamma,
  PixelAspect,
  SceneBit,       // index: the bit
  OutputPath,     // index: the output's position
  OutputGammaN,
  ElementEnabled,  // index: the render element's position
  ElementOutput,
  ElementFilter,
  ElementAtmosphere,
  ElementShadows,
  SessionPath,  // index: the session path type
  LoadTimeout,
  UnloadTimeout,
  RenderTimeout,
};

// One editing item before it becomes a variable of the collection. The kind decides which value
// fields count: text for Static and Text, number for Int, real for Real, flag with yes and no for
// Bool, entries and selected for List. The other fields keep their defaults and are ignored by
// GetAppData.
struct EditItem {
  Kind kind = Kind::Static;
  std::wstring name;
  Role role = Role::None;
  int64_t index = 0;
  std::wstring text;  // Static and Text values
  int32_t number = 0;
  double real = 0;
  bool flag = false;
  std::wstring yes, no;
  std::vector<std::wstring> entries;
  int selected = 0;
};

// The ordered description of the editing items of one job. The order matters twice: GetAppData
// adds the variables in it, and Rank counts equal names along it, so the reading side works as
// long as the variables of one name keep their order in the collection.
class Layout {
 public:
  std::vector<EditItem> items;

  // The returned reference points into the vector and is valid until the next Add, which may move
  // the items. The helpers below therefore fill the item in at once and do not keep the reference.
  EditItem& Add(Kind kind, std::wstring name, Role role = Role::None, int64_t index = 0) {
    EditItem item;
    item.kind = kind;
    item.name = std::move(name);
    item.role = role;
    item.index = index;
    items.push_back(std::move(item));
    return items.back();
  }
  void Static(std::wstring name, std::wstring text = L"") {
    Add(Kind::Static, std::move(name)).text = std::move(text);
  }
  void Int(std::wstring name, Role role, int32_t v) { Add(Kind::Int, std::move(name), role).number = v; }
  void Real(std::wstring name, Role role, double v, int64_t index = 0) {
    Add(Kind::Real, std::move(name), role, index).real = v;
  }
  void Str(std::wstring name, Role role, std::wstring v, int64_t index = 0) {
    Add(Kind::Text, std::move(name), role, index).text = std::move(v);
  }
  void Bool(std::wstring name, Role role, bool v, std::wstring yes, std::wstring no,
            int64_t index = 0) {
    EditItem& item = Add(Kind::Bool, std::move(name), role, index);
    item.flag = v;
    item.yes = std::move(yes);
    item.no = std::move(no);
  }

  // The item of a setting, or null when the job's layout has none.
  const EditItem* Find(Role role, int64_t index = 0) const {
    // Returns the first match, which is the sole one for the settings that are read back, because
    // BuildLayout gives each of them its own pair of role and index.
    for (const EditItem& item : items) {
      if (item.role == role && item.index == index) return &item;
    }
    return nullptr;
  }
  // The item's rank among the layout's items of the same name.
  int Rank(const EditItem* target) const {
    // The target is recognised by its address, so it must be an item of this same layout, as Find
    // returns it; a copy would not be met and the count would run to the end. With items named
    // "A", "B", "A", the first "A" has rank 0 and the second rank 1.
    int rank = 0;
    for (const EditItem& item : items) {
      if (&item == target) break;
      if (item.name == target->name) ++rank;
    }
    return rank;
  }
};

// Selection of a choice list: the position (from 1) of the last entry equal to current
// ignoring case, else 0 (the "none" entry).
int SelectionOf(const std::vector<std::wstring>& names, const std::wstring& current) {
  // The loop does not stop at a match, so a later equal entry wins: with "Cam01" and "cam01" in
  // the list and "CAM01" as current, the result is 2. Position 0 is left for the "none" entry that
  // BuildLayout puts in front of the names.
  int selected = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualIgnoringCase(names[i], current)) selected = static_cast<int>(i) + 1;
  }
  return selected;
}

// The scene switches of the information lines and the editing items, in bit order (field
// order has lines and items of its own). Serial numbering is shown but not edited.
constexpr struct {
  // GetAppInfo lists each row, while BuildLayout and SetAppData pass over rows whose edited is
  // false. Both must pass over them: SetAppData clears the bit of a switch whose item it cannot
  // find, so a row skipped in the layout alone would lose its bit at each edit.
  int32_t id;
  uint32_t bit;
  bool edited;
} kSceneSwitchTexts[] = {
    {IDS_PRISM_VIDEOCOLORCHECK, PRISM_SCENE_VIDEOCOLORCHECK, true},
    {IDS_PRISM_TWOSIDED, PRISM_SCENE_TWOSIDED, true},
    {IDS_PRISM_RENDERHIDDEN, PRISM_SCENE_RENDERHIDDEN, true},
    {IDS_PRISM_ATMOSPHERE, PRISM_SCENE_RENDERATMOSPHERE, true},
    {IDS_PRISM_SUPERBLACK, PRISM_SCENE_SUPERBLACK, true},
    {IDS_PRISM_SERIALNUMBERING, PRISM_SCENE_SERIALNUMBERING, false},
    {IDS_PRISM_DITHER256, PRISM_SCENE_DITHER256, true},
    {IDS_PRISM_DITHERTRUECOLOR, PRISM_SCENE_DITHERTRUECOLOR, true},
    {IDS_PRISM_RENDERFIELDS, PRISM_SCENE_RENDERFIELDS, true},
    {IDS_PRISM_DISPLACEMENTS, PRISM_SCENE_RENDERDISPLACEMENTS, true},
    {IDS_PRISM_EFFECTS, PRISM_SCENE_RENDEREFFECTS, true},
    {IDS_PRISM_MULTITHREAD, PRISM_SCENE_MULTITHREAD, true},
    {IDS_PRISM_AREALIGHTS, PRISM_SCENE_USEAREALIGHTS, true},
    {IDS_PRISM_ADVLIGHT, PRISM_SCENE_USEADVLIGHT, true},
    {IDS_PRISM_CALCADVLIGHT, PRISM_SCENE_CALCADVLIGHT, true},
};

// Indexed directly by the session path type, so the entries must stay in the order of the
// PRISM_PATH_ values from PRISM_PATH_BITMAP to PRISM_PATH_PROJECT. A new type needs an entry here
// as well as wider bounds in the loops and in the range test of GetAppInfo.
constexpr int32_t kSessionPathLabels[] = {IDS_PRISM_BITMAPPATH, IDS_PRISM_XREFPATH,
                                          IDS_PRISM_PATHFILE, IDS_PRISM_PROJECTFOLDER};

// Lays out the items from the job as it stands, and the job's flags and lists decide which items
// exist. GetAppData and SetAppData must therefore both see the same flags and list lengths, or
// names and ranks would no longer match the collection.
Layout BuildLayout(prismJob& job) {
  const nwPrismJob& d = job.PrismData();
  const std::wstring yes = Text(IDS_PRISM_YES), no = Text(IDS_PRISM_NO);
  const std::wstring on = Text(IDS_PRISM_ON), off = Text(IDS_PRISM_OFF);
  Layout l;

  l.Static(prism_text::Format(IDS_PRISM_SETTINGS, {d.PrismVersion}));
  // The item is true for a frame range and false for a frame list, which is the reverse of
  // PRISM_SEQUENCE; SetAppData turns the value round again when it stores the bit.
  l.Bool(Text(IDS_PRISM_FRAMEMODE), Role::FrameMode, (d.Flags & PRISM_SEQUENCE) == 0,
         Text(IDS_PRISM_RANGE), Text(IDS_PRISM_FRAMELIST));
  l.Int(Text(IDS_PRISM_FIRSTFRAME), Role::FirstFrame, d.FirstFrame);
  l.Int(Text(IDS_PRISM_LASTFRAME), Role::LastFrame, d.LastFrame);
  l.Int(Text(IDS_PRISM_STEP), Role::Step, d.Step);
  l.Str(Text(IDS_PRISM_FRAMELIST), Role::NonSeqFrames, d.NonSeqFrames);
  l.Int(Text(IDS_PRISM_EDIT_WIDTH), Role::Width, d.Width);
  l.Int(Text(IDS_PRISM_EDIT_HEIGHT), Role::Height, d.Height);
  // The item exists for stitched jobs only, and SetAppData tests the same flag before it reads the
  // item. Without that test an unstitched job would have the bit cleared for want of an item.
  if ((d.Flags & PRISM_STITCHRENDER) != 0) {
    l.Bool(Text(IDS_PRISM_DELETETEMPSTRIP), Role::DeleteTempStrip,
           (d.Flags & PRISM_DELETETEMPSTRIP) != 0, yes, no);
  }
  // The selection is worked out on the bare names and the "none" entry is then put in front, so
  // the numbering from 1 of SelectionOf matches the positions in entries. A current name that is
  // not in the list selects "none".
  auto choice = [&](int32_t nameId, Role role, std::vector<std::wstring> names,
                    const wchar_t* current) {
    EditItem& item = l.Add(Kind::List, Text(nameId), role);
    item.selected = SelectionOf(names, current);
    item.entries.push_back(Text(IDS_PRISM_NONE));
    item.entries.insert(item.entries.end(), names.begin(), names.end());
  };
  // With no cameras there is no list at all, and Choice then gives an empty text for the role.
  if (job.Cameras().Count() > 0) {
    std::vector<std::wstring> names;
    for (int i = 0; i < job.Cameras().Count(); ++i) names.emplace_back(job.Cameras()[i].Name);
    choice(IDS_PRISM_CAMERA, Role::Camera, std::move(names), d.OutputCamera);
  }
  if (job.SceneStates().Count() > 0) {
    std::vector<std::wstring> names;
    for (int i = 0; i < job.SceneStates().Count(); ++i) names.emplace_back(job.SceneStates()[i].Name);
    choice(IDS_PRISM_SCENESTATE, Role::SceneState, std::move(names), d.SceneState);
  }
  // Role::None keeps this text out of the reading side: whatever is typed here, SetAppData does
  // not look at it.
  l.Str(Text(IDS_PRISM_BATCHRENDER), Role::None, d.BatchRender);
  // When strip rendering is off the two numbers have no items, so SetAppData finds nothing for
  // them and leaves the stored strip count and overlap as they are.
  if ((d.Flags & PRISM_STRIPRENDER) != 0) {
    l.Static(Text(IDS_PRISM_STRIPRENDER), on);
    l.Int(Text(IDS_PRISM_STRIPCOUNT), Role::StripCount, d.StripCount);
    l.Int(Text(IDS_PRISM_STRIPOVERLAP), Role::StripOverlap, d.StripOverlap);
  }
  l.Static(Text(IDS_PRISM_OPTIONS));
  l.Bool(Text(IDS_PRISM_SKIPEXISTING), Role::SkipExisting, (d.Flags & PRISM_SKIPEXISTING) != 0,
         yes, no);
  l.Bool(Text(IDS_PRISM_DISPLAYVFB), Role::DisplayVFB, (d.Flags & PRISM_DISPLAYVFB) != 0, yes, no);
  l.Bool(Text(IDS_PRISM_GAMMA), Role::Gamma, d.GammaCorrection, on, off);
  l.Real(Text(IDS_PRISM_INPUTGAMMA), Role::InputGamma, d.InputGamma);
  l.Real(Text(IDS_PRISM_OUTPUTGAMMA), Role::OutputGamma, d.OutputGamma);
  l.Real(Text(IDS_PRISM_EDIT_PIXELASPECT), Role::PixelAspect, d.PixelAspect);
  l.Bool(Text(IDS_PRISM_RENDERELEMENTS), Role::None, d.REEnabled, on, off);
  // The bit mask itself serves as the index, so the switches can share one role and still be told
  // apart. The 64-bit index holds a 32-bit mask without a change of sign.
  for (const auto& s : kSceneSwitchTexts) {
    if (s.edited) l.Bool(Text(s.id), Role::SceneBit, (d.SceneFlags & s.bit) != 0, yes, no, s.bit);
  }
  // Field order stands outside the table because its two values are named odd and even instead of
  // yes and no. A set bit means odd.
  l.Bool(Text(IDS_PRISM_FIELDORDER), Role::SceneBit, (d.SceneFlags & PRISM_SCENE_FIELDORDER) != 0,
         Text(IDS_PRISM_FIELDORDER_ODD), Text(IDS_PRISM_FIELDORDER_EVEN), PRISM_SCENE_FIELDORDER);
  if (job.Outputs().Count() > 0) {
    l.Static(Text(IDS_PRISM_OUTPUTS));
    // The position in the job's list is both the number shown in the name and the index of the
    // role, so SetAppData can go through the same list and ask for item i.
    for (int i = 0; i < job.Outputs().Count(); ++i) {
      QSString::CStr stripped;
      // The path is offered without its extension: "C:\out\img.tga" appears as "C:\out\img".
      // SetAppData puts the stored extension back through PathAddExtension.
      prismAppInfo::PathStripExtension(stripped, job.Outputs()[i].Name);
      l.Str(prism_text::Format(IDS_PRISM_OUTPUT_PATH, {i}), Role::OutputPath, stripped.Data(), i);
      l.Real(prism_text::Format(IDS_PRISM_OUTPUT_GAMMA, {i}), Role::OutputGammaN,
             job.Outputs()[i].OutputGamma, i);
    }
  }
  const std::wstring applied = Text(IDS_PRISM_APPLIED), notApplied = Text(IDS_PRISM_NOTAPPLIED);
  for (int i = 0; i < job.RenderElements().Count(); ++i) {
    const tag_nwPrismRenderElement& e = job.RenderElements()[i];
    QSString::CStr stripped;
    prismAppInfo::PathStripExtension(stripped, e.Output);
    // The heading uses the same display string as the switch for render elements above, so that
    // name occurs several times in the layout. Such repeats are why items are told apart by rank
    // and not by name alone.
    l.Static(Text(IDS_PRISM_RENDERELEMENTS), e.Name);
    l.Bool(prism_text::Format(IDS_PRISM_ELEMENT_ENABLED, {i}), Role::ElementEnabled, e.Enabled, yes,
           no, i);
    l.Str(prism_text::Format(IDS_PRISM_ELEMENT_OUTPUT, {i}), Role::ElementOutput, stripped.Data(), i);
    l.Bool(prism_text::Format(IDS_PRISM_ELEMENT_FILTER, {i}), Role::ElementFilter, e.FilterEnabled,
           on, off, i);
    l.Bool(prism_text::Format(IDS_PRISM_ELEMENT_ATMOS, {i}), Role::ElementAtmosphere,
           e.AtmosphereApplied, applied, notApplied, i);
    l.Bool(prism_text::Format(IDS_PRISM_ELEMENT_SHADOWS, {i}), Role::ElementShadows,
           e.ShadowsApplied, applied, notApplied, i);
  }
  l.Static(Text(IDS_PRISM_SESSIONPATHS));
  for (int32_t type = PRISM_PATH_BITMAP; type <= PRISM_PATH_PROJECT; ++type) {
    std::wstring last;  // the last session path of the type
    for (int i = 0; i < job.SessionPaths().Count(); ++i) {
      if (job.SessionPaths()[i].Type == type) last = job.SessionPaths()[i].Path;
    }
    // A type without a path still gets an item, with an empty text, so that a path can be added by
    // typing one.
    l.Str(Text(kSessionPathLabels[type]), Role::SessionPath, last, type);
  }
  l.Static(Text(IDS_PRISM_TIMEOUTS));
  // The three time-outs are shown as stored, in minutes. The limits of MinutesToMs apply when a
  // time-out is asked for, not to the number shown or stored here.
  l.Int(Text(IDS_PRISM_LOADTIMEOUT), Role::LoadTimeout, d.PrismLoad);
  l.Int(Text(IDS_PRISM_UNLOADTIMEOUT), Role::UnloadTimeout, d.PrismUnload);
  l.Int(Text(IDS_PRISM_RENDERTIMEOUT), Role::RenderTimeout, d.PrismRender);
  return l;
}

// Finds the items of the settings in an edited collection.
class ItemFinder {
 public:
  // Holds references to both the layout and the collection, so it must not outlive either of them.
  ItemFinder(const Layout& layout, nrAppDataCollection2& items) : layout_(layout), items_(items) {}

  // The collection's variable for a setting: the one of its name whose rank among the
  // variables of that name is the item's rank in the layout; null when absent.
  nrAppDataBase* Find(Role role, int64_t index = 0) const {
    const EditItem* item = layout_.Find(role, index);
    if (item == nullptr) return nullptr;
    // Counts down over the variables of that name: with rank 1 the first match lowers it to 0 and
    // the second match is returned.
    int rank = layout_.Rank(item);
    for (int i = 0; i < items_.Count(); ++i) {
      nrAppDataBase* var = items_.Var(i);
      // The order of the tests matters: rank is lowered only after the name has matched, so
      // variables of other names do not use it up, and an empty place in the collection is passed
      // over before it is dereferenced.
      if (var != nullptr && *var == item->name.c_str() && rank-- == 0) return var;
    }
    return nullptr;
  }
  // Reads into a local number first, so *out keeps its value when the item is absent or its value
  // cannot be read as a number. SetAppData relies on this when it passes fields of the record
  // directly.
  bool Int(Role role, int32_t* out, int64_t index = 0) const {
    return Read(role, index, [&](int i) {
      int v = 0;
      if (!items_.GetValue(i, &v)) return false;
      *out = v;
      return true;
    });
  }
  bool Real(Role role, float* out, int64_t index = 0) const {
    return Read(role, index, [&](int i) {
      double v = 0;
      if (!items_.GetValue(i, &v)) return false;
      *out = static_cast<float>(v);
      return true;
    });
  }
  bool Bool(Role role, bool* out, int64_t index = 0) const {
    return Read(role, index, [&](int i) { return items_.GetValue(i, out); });
  }
  // The value of a text item (kinds 1 and 2).
  bool Str(Role role, std::wstring* out, int64_t index = 0) const {
    nrAppDataBase* var = Find(role, index);
    if (var == nullptr) return false;
    // The type has to be tested before the cast, since the cast itself checks nothing and would
    // misread a variable of another kind.
    if (var->GetType() != FARMCORE_TYPE_TEXT && var->GetType() != FARMCORE_TYPE_STATIC) return false;
    *out = static_cast<nrAppDataStaticText*>(var)->GetValue();
    return true;
  }
  // The selected entry of a choice list; empty when the selection is 0, invalid or the
  // item is absent.
  std::wstring Choice(Role role) const {
    nrAppDataBase* var = Find(role);
    if (var == nullptr || var->GetType() != FARMCORE_TYPE_LIST) return L"";
    const auto* list = static_cast<nrAppDataList*>(var);
    // Selection 0 is the "none" entry. Leaving it out keeps its display text from being stored as
    // the name of a camera or scene state.
    const wchar_t* entry = list->GetSelected() > 0 ? list->GetItem(list->GetSelected()) : nullptr;
    return entry != nullptr ? entry : L"";
  }

 private:
  template <class F>
  bool Read(Role role, int64_t index, F read) const {
    // Find gives a variable but the value readers want a position, so the collection is searched
    // again for that very pointer. Reading by position also avoids a second lookup by name, which
    // could not tell variables of the same name apart.
    nrAppDataBase* var = Find(role, index);
    if (var == nullptr) return false;
    for (int i = 0; i < items_.Count(); ++i) {
      if (items_.Var(i) == var) return read(i);
    }
    return false;
  }

  const Layout& layout_;
  nrAppDataCollection2& items_;
};

}  // namespace

// ---- Identity and time-outs ----

const wchar_t* prismAppInfo::AppDisplayName() { return AppDisplayNameShort(); }

const wchar_t* prismAppInfo::AppDisplayNameShort() { return m_job->PluginName(); }

// Start-up, shutdown and rendering limits come from three separate minute fields of the record,
// and a field left at 0 yields 60000 ms.
uint32_t prismAppInfo::AppUpTimeout() { return MinutesToMs(m_job->PrismData().PrismLoad); }

uint32_t prismAppInfo::AppDownTimeout() { return MinutesToMs(m_job->PrismData().PrismUnload); }

uint32_t prismAppInfo::AppBusyTimeout() { return MinutesToMs(m_job->PrismData().PrismRender); }

// ---- Information lines ----

void prismAppInfo::GetAppInfo(gList<tagFARMCORE_APPINFO, 0>& lines) {
  const nwPrismJob& d = m_job->PrismData();
  const std::wstring on = Text(IDS_PRISM_ON), off = Text(IDS_PRISM_OFF);
  const std::wstring yes = Text(IDS_PRISM_YES), no = Text(IDS_PRISM_NO);
  std::wstring section;
  std::wstring lastLabel;
  // Takes the section by reference, so assigning section further down is enough to move the
  // following lines under a new heading. Each of the three texts is cut to its field by CopyCut.
  auto line = [&](const std::wstring& label, const std::wstring& value) {
    tagFARMCORE_APPINFO info;
    CopyCut(info.Section, section);
    CopyCut(info.Label, label);
    CopyCut(info.Value, value);
    lines.Add(&info, 1);
    lastLabel = label;
  };
  // Called twice, once among the job's lines and once under a section of its own, so the same
  // paths appear in both places.
  auto sessionPaths = [&] {
    for (int i = 0; i < m_job->SessionPaths().Count(); ++i) {
      const tag_nwPrismSessionPath& p = m_job->SessionPaths()[i];
      // A path of an unknown type keeps the label of the line before it.
      const bool known = p.Type >= PRISM_PATH_BITMAP && p.Type <= PRISM_PATH_PROJECT;
      // The range test also protects the label table, which would otherwise be read outside its
      // bounds for an unknown type.
      line(known ? Text(kSessionPathLabels[p.Type]) : lastLabel, p.Path);
    }
  };
  auto orText = [](const wchar_t* value, int32_t emptyId) {
    return value[0] != 0 ? std::wstring(value) : Text(emptyId);
  };

  // The heading is the job's display name; the release year goes in as a text, so the
  // one display string serves both places with the same kind of argument.
  section = prism_text::Format(IDS_PRISM_JOB, {L"2014"});
  // The lines show just the setting in force: the list when PRISM_SEQUENCE is set, else first
  // frame, last frame and step.
  if ((d.Flags & PRISM_SEQUENCE) != 0) {
    line(Text(IDS_PRISM_FRAMELIST), orText(d.NonSeqFrames, IDS_PRISM_EMPTYFRAMELIST));
  } else {
    line(Text(IDS_PRISM_FIRSTFRAME), Number(d.FirstFrame));
    line(Text(IDS_PRISM_LASTFRAME), Number(d.LastFrame));
    line(Text(IDS_PRISM_STEP), Number(d.Step));
  }
  line(Text(IDS_PRISM_WIDTH), Number(d.Width));
  line(Text(IDS_PRISM_HEIGHT), Number(d.Height));
  line(Text(IDS_PRISM_RENDERER), orText(d.RendererName, IDS_PRISM_NOTSET));
  line(Text(IDS_PRISM_SCRIPT), orText(d.Script, IDS_PRISM_NONE));
  line(Text(IDS_PRISM_POSTSCRIPT), orText(d.PostRendScript, IDS_PRISM_NONE));
  sessionPaths();
  line(Text(IDS_PRISM_STRIPRENDER), (d.Flags & PRISM_STRIPRENDER) != 0 ? on : off);
  line(Text(IDS_PRISM_STITCHRENDER), (d.Flags & PRISM_STITCHRENDER) != 0 ? yes : no);
  line(Text(IDS_PRISM_STRIPCOUNT), Number(d.StripCount));
  // A strip count below 1 counts as 1, which avoids a division by zero. The division drops the
  // remainder: a height of 1080 gives 270 for 4 strips and 154 for 7, although 7 * 154 is 1078.
  line(Text(IDS_PRISM_STRIPHEIGHT), Number(d.Height / (d.StripCount < 1 ? 1 : d.StripCount)));
  line(Text(IDS_PRISM_STRIPOVERLAP), Number(d.StripOverlap));
  line(Text(IDS_PRISM_DELETETEMPSTRIP), (d.Flags & PRISM_DELETETEMPSTRIP) != 0 ? yes : no);
  line(Text(IDS_PRISM_GAMMA), d.GammaCorrection ? on : off);
  if (d.GammaCorrection) {
    line(Text(IDS_PRISM_INPUTGAMMA), fc::WFormat(L"%4.2f", static_cast<double>(d.InputGamma)));
    line(Text(IDS_PRISM_OUTPUTGAMMA), fc::WFormat(L"%.2f", static_cast<double>(d.OutputGamma)));
  }
  line(Text(IDS_PRISM_PIXELASPECT), fc::WFormat(L"%.2f", static_cast<double>(d.PixelAspect)));
  if (d.OutputCamera[0] != 0) {
    line(Text(IDS_PRISM_CAMERA), d.OutputCamera);
  } else {
    line(Text(IDS_PRISM_NOCAMERA), Text(IDS_PRISM_NOCAMERA_VALUE));
  }
  line(Text(IDS_PRISM_SCENESTATE), d.SceneState);
  line(Text(IDS_PRISM_BATCHRENDER), d.BatchRender);

  section = Text(IDS_PRISM_OUTPUTS);
  for (int i = 0; i < m_job->Outputs().Count(); ++i) {
    line(prism_text::Format(IDS_PRISM_OUTPUT_N, {i}), m_job->Outputs()[i].Name);
  }
  // A section exists merely as a field of its lines, so without this line an empty list would
  // leave no trace of its heading.
  if (m_job->Outputs().Count() == 0) line(Text(IDS_PRISM_NONEDEFINED), L"");

  section = Text(IDS_PRISM_RENDERELEMENTS);
  if (m_job->RenderElements().Count() > 0) {
    line(Text(IDS_PRISM_RENDERENABLED), d.REEnabled ? on : off);
    for (int i = 0; i < m_job->RenderElements().Count(); ++i) {
      const tag_nwPrismRenderElement& e = m_job->RenderElements()[i];
      // The state and the path share one value field, so the state text in front takes some of the
      // 255 characters that a long path could use.
      line(e.Name, (e.Enabled ? on : off) + L": " + e.Output);
    }
  } else {
    line(Text(IDS_PRISM_NONEDEFINED), L"");
  }

  section = Text(IDS_PRISM_SCENE);
  line(Text(IDS_PRISM_NUMOBJECTS), Number(d.NumObjects));
  line(Text(IDS_PRISM_NUMFACES), Number(d.NumFaces));
  line(Text(IDS_PRISM_NUMLIGHTS), Number(d.NumLights));
  line(Text(IDS_PRISM_SCENESTART), Number(d.SceneStart));
  line(Text(IDS_PRISM_SCENEEND), Number(d.SceneEnd));
  const std::wstring sceneYes = Text(IDS_PRISM_SCENE_YES), sceneNo = Text(IDS_PRISM_SCENE_NO);
  for (const auto& s : kSceneSwitchTexts) line(Text(s.id), (d.SceneFlags & s.bit) != 0 ? sceneYes : sceneNo);
  const int32_t field = (d.SceneFlags & PRISM_SCENE_FIELDORDER) != 0 ? IDS_PRISM_FIELDORDER_ODD
                                                                    : IDS_PRISM_FIELDORDER_EVEN;
  line(Text(IDS_PRISM_FIELDORDER), prism_text::Format(IDS_PRISM_FIELDORDER_FMT, {Text(field)}));

  section = Text(IDS_PRISM_SESSIONPATHS);
  sessionPaths();
  if (m_job->SessionPaths().Count() == 0) line(Text(IDS_PRISM_NONEDEFINED), L"");
}

// ---- Outputs ----

int prismAppInfo::GetOutputCount(uint32_t) {
  // Outputs come first and render elements after them, and GetOutput divides the index the same
  // way. With 2 outputs and 3 elements the count is 5, and index 3 means element 1.
  return m_job->Outputs().Count() + m_job->RenderElements().Count();
}

// Gives the file name that one output has for one finished task. On false, which covers a bad
// index, no task table, an unknown or unfinished task and an empty path, name is left untouched.
bool prismAppInfo::GetOutput(uint32_t task, int index, QSString::CStr& name) {
  if (index < 0 || index >= GetOutputCount(task)) return false;
  nrTaskManager* tasks = m_job->Tasks();
  if (tasks == nullptr) return false;
  const int at = tasks->FindTask(task);
  // A negative position means the task is not in the table; it must be tested before the table is
  // indexed with it.
  if (at < 0 || (*tasks)[at].State != TASK_COMPLETE) return false;
  const int outputs = m_job->Outputs().Count();
  const std::wstring path = index < outputs ? m_job->Outputs()[index].Name
                                            : m_job->RenderElements()[index - outputs].Output;
  if (path.empty()) return false;
  // For such a job the stored path is handed out as it is, without a frame number.
  if ((m_job->Flags() & JOB_NONCONCURRENT) != 0) {
    name = path.c_str();
    return true;
  }
  std::wstring folder, file, ext;
  SplitPath(path, folder, file, ext);
  // What follows is the frame number's place in the name: "shot*" and "shot0000" both become
  // "shot", so task 12 of "C:\out\shot0000.tga" is "C:\out\shot0012.tga".
  const size_t star = file.find(L'*');
  if (star != std::wstring::npos) file.erase(star);
  // A name of four characters or fewer is left whole. This keeps end() - 4 inside the string and
  // keeps a name such as "2024" from vanishing; task 12 then gives "20240012".
  if (file.size() > 4 &&
      std::all_of(file.end() - 4, file.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
    file.erase(file.size() - 4);
  }
  // Task numbers are unsigned but may stand for negative frames. The bits of -5 give "-005", since
  // 0u - task is 5 there, and unsigned arithmetic stays defined even for the lowest value. The
  // widths are minimums: task 12345 is written with five digits.
  const int32_t signedTask = static_cast<int32_t>(task);
  const std::wstring number =
      signedTask >= 0 ? fc::WFormat(L"%04u", task)
                      : fc::WFormat(L"-%03u", static_cast<uint32_t>(0u - task));
  name = (folder + file + number + ext).c_str();
  return true;
}

// ---- Path helpers ----

void prismAppInfo::PathStripExtension(QSString::CStr& out, const wchar_t* path) {
  // A null path leaves out as it was, while an empty path sets it to an empty text.
  if (path == nullptr) return;
  std::wstring folder, name, ext;
  SplitPath(path, folder, name, ext);
  out = (folder + name).c_str();
}

// Joins an edited path with the extension of the stored one, so editing can change folder and name
// but not the file type. The result is cut to size - 1 characters and terminated; a caller that
// must not lose text has to pass a large enough buffer.
void prismAppInfo::PathAddExtension(wchar_t* target, const wchar_t* stored, const wchar_t* edited,
                                    int size) {
  if (target == nullptr || stored == nullptr || edited == nullptr || size <= 0) return;
  // An output without a stored path stays empty whatever was typed, because there is no extension
  // to give it.
  if (stored[0] == 0) {
    target[0] = 0;
    return;
  }
  std::wstring folder, name, editedExt, storedFolder, storedName, storedExt;
  SplitPath(edited, folder, name, editedExt);
  SplitPath(stored, storedFolder, storedName, storedExt);
  std::wstring result = folder + name;
  // A differing edited extension is treated as part of the name. With ".tga" stored, "shot.png"
  // becomes "shot.png.tga" and "shot_v1.2" becomes "shot_v1.2.tga", while "shot.TGA" becomes
  // "shot.tga" without doubling.
  if (!EqualIgnoringCase(editedExt, storedExt)) result += editedExt;
  result += storedExt;
  const size_t n = std::min(result.size(), static_cast<size_t>(size - 1));
  std::wmemcpy(target, result.data(), n);
  target[n] = 0;
}

// ---- Editing ----

void prismAppInfo::SetSceneBoolean(nrAppDataCollection& items, int32_t nameId, uint32_t bit) {
  // Copies from the job to the collection; GetSceneBoolean goes the other way. The two work
  // together only when given the same nameId and bit, as the item is found by its display text.
  items.AddBoolean(Text(nameId).c_str(), (m_job->PrismData().SceneFlags & bit) != 0,
                   Text(IDS_PRISM_YES).c_str(), Text(IDS_PRISM_NO).c_str(), kNoAppDataId);
}

void prismAppInfo::GetSceneBoolean(nrAppDataCollection& items, int32_t nameId, uint32_t bit) {
  bool value = false;
  uint32_t& flags = m_job->PrismData().SceneFlags;
  // An item that is missing or cannot be read counts as off and clears the bit, the same rule that
  // SetAppData applies to the scene switches.
  if (items.GetValue(Text(nameId).c_str(), &value) && value) {
    flags |= bit;
  } else {
    flags &= ~bit;
  }
}

void prismAppInfo::GetAppData(nrAppDataCollection2& items) {
  // The variables are added in layout order and without an identifier of their own, so name and
  // order are what ItemFinder has to go by later.
  const Layout layout = BuildLayout(*m_job);
  for (const EditItem& item : layout.items) {
    const wchar_t* name = item.name.c_str();
    switch (item.kind) {
      case Kind::Static:
        items.AddStatic(name, item.text.c_str(), kNoAppDataId);
        break;
      case Kind::Int:
        items.AddText(name, static_cast<int>(item.number), kNoAppDataId);
        break;
      case Kind::Real:
        items.AddText(name, item.real, kNoAppDataId);
        break;
      case Kind::Text:
        items.AddText(name, item.text.c_str(), kNoAppDataId);
        break;
      case Kind::Bool:
        items.AddBoolean(name, item.flag, item.yes.c_str(), item.no.c_str(), kNoAppDataId);
        break;
      case Kind::List: {
        nrAppDataBase* var = items.NewItem(FARMCORE_TYPE_LIST, name, kNoAppDataId);
        auto* list = static_cast<nrAppDataList*>(var);
        // Entry 0 is the "none" text, so the selection from SelectionOf goes in unchanged and
        // Choice can read it back by the same position.
        for (const std::wstring& entry : item.entries) list->AddItem(entry.c_str());
        list->SetSelected(item.selected);
        items.AddVar(var);
        break;
      }
    }
  }
}

void prismAppInfo::NoteError(const std::wstring& text) {
  // Several notes from one edit are joined with spaces into one message, and each is also logged
  // separately under the job's name.
  if (!m_editError.empty()) m_editError += L" ";
  m_editError += text;
  nrSysLogBase::GlobalLog(LOG_WARNING, L"Job %s: %s", m_job->Name(), text.c_str());
}

void prismAppInfo::SetAppData(nrAppDataCollection2& items) {
  // Both results belong to the latest edit, so they are reset before anything is read; an edit
  // that leaves the task table alone ends with TASKIDS_OK.
  m_editError.clear();
  m_taskIdResult = TASKIDS_OK;
  nwPrismJob& d = m_job->PrismData();
  // The layout must be built before the first field of the record is written, while the job still
  // matches the state from which the collection was filled.
  const Layout layout = BuildLayout(*m_job);
  const ItemFinder find(layout, items);

  // 1. What decides the task table, to compare with and to put back.
  const nwPrismJob before = d;

  // 2. Numbers and switches of the record.
  find.Int(Role::FirstFrame, &d.FirstFrame);
  find.Int(Role::LastFrame, &d.LastFrame);
  find.Int(Role::Step, &d.Step);
  std::wstring text;
  // A list that does not fit is reported and the edit goes on with the other settings.
  if (find.Str(Role::NonSeqFrames, &text) &&
      !CopyPrismText(d.NonSeqFrames, kPrismLongTextSize, text)) {
    NoteError(L"The frame list is longer than 1023 characters; it was not changed.");
  }
  find.Int(Role::Width, &d.Width);
  find.Int(Role::Height, &d.Height);
  find.Int(Role::StripCount, &d.StripCount);
  find.Int(Role::StripOverlap, &d.StripOverlap);
  find.Bool(Role::Gamma, &d.GammaCorrection);
  find.Int(Role::LoadTimeout, &d.PrismLoad);
  find.Int(Role::UnloadTimeout, &d.PrismUnload);
  find.Int(Role::RenderTimeout, &d.PrismRender);
  find.Real(Role::InputGamma, &d.InputGamma);
  find.Real(Role::OutputGamma, &d.OutputGamma);
  find.Real(Role::PixelAspect, &d.PixelAspect);

  // 3. The chosen camera and scene state (none chosen or no list: empty).
  CopyPrismText(d.OutputCamera, kPrismLongTextSize, find.Choice(Role::Camera));
  CopyPrismText(d.SceneState, kPrismTextSize, find.Choice(Role::SceneState));

  // 4, 5. Flags.
  auto setBit = [&](uint32_t bit, bool on) { d.Flags = on ? (d.Flags | bit) : (d.Flags & ~bit); };
  bool value = false;
  if ((d.Flags & PRISM_STITCHRENDER) != 0) {
    // The item exists whenever this branch is entered, as BuildLayout tests the same flag, and
    // nothing here changes that flag. If the collection lacks the item, the bit is cleared.
    setBit(PRISM_DELETETEMPSTRIP, find.Bool(Role::DeleteTempStrip, &value) && value);
  }
  // Here a missing item leaves the flag alone, unlike the scene switches below. The negation
  // undoes the reversed meaning the item has in BuildLayout.
  if (find.Bool(Role::FrameMode, &value)) setBit(PRISM_SEQUENCE, !value);
  if (find.Bool(Role::SkipExisting, &value)) setBit(PRISM_SKIPEXISTING, value);
  if (find.Bool(Role::DisplayVFB, &value)) setBit(PRISM_DISPLAYVFB, value);

  // 6. Scene switches; an absent item clears its bit.
  auto sceneBit = [&](uint32_t bit) {
    bool on = false;
    // The mask is the index under which BuildLayout stored the switch.
    const bool found = find.Bool(Role::SceneBit, &on, bit);
    d.SceneFlags = (found && on) ? (d.SceneFlags | bit) : (d.SceneFlags & ~bit);
  };
  for (const auto& s : kSceneSwitchTexts) {
    if (s.edited) sceneBit(s.bit);
  }
  // Field order is not a row of the table, so the loop above does not reach it.
  sceneBit(PRISM_SCENE_FIELDORDER);

  // 7, 8. Outputs and render elements: edited paths get their stored extension back.
  auto editPath = [&](wchar_t* field, Role role, int i, const wchar_t* what) {
    std::wstring edited;
    if (!find.Str(role, &edited, i)) return;
    // Room for the edited text, the whole stored path and a terminator, so PathAddExtension has
    // nothing to cut: 250 edited and 20 stored characters give 272 places. An overlong result then
    // reaches CopyPrismText in full and is reported instead of being shortened unnoticed. An empty
    // field needs just the terminator.
    std::vector<wchar_t> result(field[0] == 0 ? 1 : edited.size() + std::wcslen(field) + 2);
    PathAddExtension(result.data(), field, edited.c_str(), static_cast<int>(result.size()));
    if (!CopyPrismText(field, kPrismTextSize, result.data())) {
      NoteError(fc::WFormat(L"The path of %s %d is longer than 255 characters; it was not changed.",
                            what, i));
    }
  };
  for (int i = 0; i < m_job->Outputs().Count(); ++i) {
    tag_nwPrismOutput& o = m_job->Outputs()[i];
    editPath(o.Name, Role::OutputPath, i, L"output");
    find.Real(Role::OutputGammaN, &o.OutputGamma, i);
  }
  for (int i = 0; i < m_job->RenderElements().Count(); ++i) {
    tag_nwPrismRenderElement& e = m_job->RenderElements()[i];
    editPath(e.Output, Role::ElementOutput, i, L"render element");
    find.Bool(Role::ElementEnabled, &e.Enabled, i);
    find.Bool(Role::ElementFilter, &e.FilterEnabled, i);
    find.Bool(Role::ElementAtmosphere, &e.AtmosphereApplied, i);
    find.Bool(Role::ElementShadows, &e.ShadowsApplied, i);
  }

  // 9. Session paths: the first path of each type takes the edited text; an empty text
  // removes it, a text where there was none adds one.
  gList<tag_nwPrismSessionPath, 0>& paths = m_job->SessionPaths();
  for (int32_t type = PRISM_PATH_BITMAP; type <= PRISM_PATH_PROJECT; ++type) {
    std::wstring edited;
    // A missing item leaves edited empty and is handled like an emptied text.
    find.Str(Role::SessionPath, &edited, type);
    int at = -1;
    for (int i = 0; i < paths.Count() && at < 0; ++i) {
      if (paths[i].Type == type) at = i;
    }
    // The limit includes the terminator, so a text as long as the field is already too long.
    // Testing it before the cases below leaves the stored path alone and lets both copies fit.
    if (edited.size() >= static_cast<size_t>(kPrismSessionPathSize)) {
      NoteError(fc::WFormat(L"A session path is longer than %d characters; it was not changed.",
                            kPrismSessionPathSize - 1));
      continue;
    }
    if (at < 0) {
      if (edited.empty()) continue;
      tag_nwPrismSessionPath p;
      p.Type = type;
      CopyPrismText(p.Path, kPrismSessionPathSize, edited);
      paths.Add(&p, 1);
    } else if (edited.empty()) {
      // Deleting shifts the later paths, which does no harm because the position is searched
      // afresh for the next type.
      paths.Delete(at, 1);
    } else {
      CopyPrismText(paths[at].Path, kPrismSessionPathSize, edited);
    }
  }

  // 11. The task table, when what decides it changed.
  const bool layoutChanged = d.StripCount != before.StripCount ||
                             d.StripOverlap != before.StripOverlap || d.Width != before.Width ||
                             d.Height != before.Height || d.SceneFlags != before.SceneFlags;
  // The text of the frame list counts as a change only while the list is in force; in range mode
  // it can be edited without touching the task table.
  const bool sequence = (d.Flags & PRISM_SEQUENCE) != 0;
  const bool framesChanged =
      sequence != ((before.Flags & PRISM_SEQUENCE) != 0) || d.FirstFrame != before.FirstFrame ||
      d.LastFrame != before.LastFrame || d.Step != before.Step ||
      (sequence && std::wcscmp(d.NonSeqFrames, before.NonSeqFrames) != 0);
  // Rebuilding is skipped when nothing that decides the tasks has changed, so editing a gamma
  // value or a path leaves the table as it is.
  if (!layoutChanged && !framesChanged) return;

  TaskIdTab ids;
  // The identifiers are worked out from the job with the edited values already in it, which is why
  // a failure has to undo them afterwards.
  m_taskIdResult = m_job->CreateTaskIDs(ids);
  if (m_taskIdResult != TASKIDS_OK) {
    // The frames cannot become tasks: the job keeps the frames and the table it had.
    d.FirstFrame = before.FirstFrame;
    // The fields put back are the ones compared above, so a field added to that comparison belongs
    // here too. Other edits, such as paths, gamma and time-outs, stay in force.
    d.LastFrame = before.LastFrame;
    d.Step = before.Step;
    std::wmemcpy(d.NonSeqFrames, before.NonSeqFrames, kPrismLongTextSize);
    // Just this one bit of the flags is restored, which keeps the edited skip-existing and
    // frame-buffer switches.
    setBit(PRISM_SEQUENCE, (before.Flags & PRISM_SEQUENCE) != 0);
    d.StripCount = before.StripCount;
    d.StripOverlap = before.StripOverlap;
    d.Width = before.Width;
    d.Height = before.Height;
    d.SceneFlags = before.SceneFlags;
    // Indexed by the result of CreateTaskIDs, so the texts must follow the order of its codes and
    // a new code needs a text of its own.
    static const wchar_t* const kReasons[] = {
        L"", L"the job bakes textures but has no bake nodes", L"the frame list is not valid",
        L"the frame list gives no frames",
        L"its frames, strips or bake nodes do not fit the task identifiers"};
    NoteError(std::wstring(L"The task table was left unchanged: ") + kReasons[m_taskIdResult] +
              L"; the frame settings were put back.");
    return;
  }
  nrTaskManager* tasks = m_job->Tasks();
  // Without a task table there is nothing to rebuild, and the edited settings stay.
  if (tasks == nullptr) return;
  auto* own = dynamic_cast<prismTasks*>(tasks);
  // The second argument is true when the frames alone changed and false when strips, size or scene
  // flags did. A task manager of another type gives a null pointer and ends in the same note as a
  // failed rebuild.
  if (own == nullptr || !own->Rebuild(ids, !layoutChanged)) {
    NoteError(L"The task table could not be rebuilt.");
  }
}
