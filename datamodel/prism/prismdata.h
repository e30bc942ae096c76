// The job data of the 3D application Prism: the fixed-layout record, the records of its
// eight lists, the flag words and the numbers of the job type's display strings.
//
// Every record is a plain structure (copied whole, kept in gList arrays as raw bytes);
// a default-constructed record is zero. Text fields are fixed arrays with a terminating
// zero, so a field of n wide characters holds at most n - 1 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// ---- Flags: the job-data flag word; each bit is one element of PrismJob ----
constexpr uint32_t PRISM_VIDEOPOSTJOB = 0x1;
constexpr uint32_t PRISM_MAPSINCLUDED = 0x2;
constexpr uint32_t PRISM_SKIPEXISTING = 0x4;
constexpr uint32_t PRISM_SKIPOUTPUTTEST = 0x8;
constexpr uint32_t PRISM_SEQUENCE = 0x10;         // frames from the NonSeqFrames list
constexpr uint32_t PRISM_DISPLAYVFB = 0x20;
constexpr uint32_t PRISM_REGIONRENDER = 0x40;
constexpr uint32_t PRISM_STRIPRENDER = 0x200;     // each frame cut into StripCount strips
constexpr uint32_t PRISM_STITCHRENDER = 0x400;
constexpr uint32_t PRISM_DELETETEMPSTRIP = 0x800;
constexpr uint32_t PRISM_RENDERTOTEXTURE = 0x1000;  // one task per frame and bake node
constexpr uint32_t PRISM_ISSTILLFRAME = 0x2000;
constexpr uint32_t PRISM_CONTINUEONERROR = 0x4000;
constexpr uint32_t PRISM_RENDERALLBATCHES = 0x8000;

// ---- SceneFlags: the scene flag word; each bit is one element of Scene ----
constexpr uint32_t PRISM_SCENE_VIDEOCOLORCHECK = 0x1;
constexpr uint32_t PRISM_SCENE_TWOSIDED = 0x2;
constexpr uint32_t PRISM_SCENE_RENDERHIDDEN = 0x4;
constexpr uint32_t PRISM_SCENE_RENDERATMOSPHERE = 0x8;
constexpr uint32_t PRISM_SCENE_SUPERBLACK = 0x10;
constexpr uint32_t PRISM_SCENE_SERIALNUMBERING = 0x20;
constexpr uint32_t PRISM_SCENE_DITHER256 = 0x40;
constexpr uint32_t PRISM_SCENE_DITHERTRUECOLOR = 0x80;
constexpr uint32_t PRISM_SCENE_RENDERFIELDS = 0x100;
constexpr uint32_t PRISM_SCENE_RENDERDISPLACEMENTS = 0x200;
constexpr uint32_t PRISM_SCENE_RENDEREFFECTS = 0x400;
constexpr uint32_t PRISM_SCENE_FIELDORDER = 0x800;
constexpr uint32_t PRISM_SCENE_MULTITHREAD = 0x1000;
constexpr uint32_t PRISM_SCENE_USEAREALIGHTS = 0x4000;
constexpr uint32_t PRISM_SCENE_USEADVLIGHT = 0x8000;
constexpr uint32_t PRISM_SCENE_CALCADVLIGHT = 0x10000;

// Session path types.
constexpr int32_t PRISM_PATH_BITMAP = 0;
constexpr int32_t PRISM_PATH_XREF = 1;
constexpr int32_t PRISM_PATH_FILE = 2;
constexpr int32_t PRISM_PATH_PROJECT = 3;

// Text widths, terminator included.
constexpr int kPrismTextSize = 256;
constexpr int kPrismLongTextSize = 1024;     // NonSeqFrames, OutputCamera
constexpr int kPrismElementNameSize = 128;   // render-element and bake-element names
constexpr int kPrismSessionPathSize = 260;

// Copies a text with its terminating zero into a text field of size wide characters; false,
// the field unchanged, when the text does not fit.
inline bool CopyPrismText(wchar_t* field, size_t size, std::wstring_view text) {
  if (text.size() >= size) return false;
  text.copy(field, text.size());
  field[text.size()] = L'\0';
  return true;
}

struct nwPrismJob {
  wchar_t JobName[kPrismTextSize] = {};       // kept equal to the job's name by SetName
  wchar_t PrismVersion[kPrismTextSize] = {};
  uint32_t ServerPID = 0;                     // carried unchanged
  uint32_t Flags = 0;                         // PRISM_* bits
  int32_t FirstFrame = 0;
  int32_t LastFrame = 0;
  int32_t Step = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  bool GammaCorrection = false;
  float InputGamma = 0;
  float OutputGamma = 0;
  float PixelAspect = 0;
  wchar_t NonSeqFrames[kPrismLongTextSize] = {};  // frame-list text, used with PRISM_SEQUENCE
  wchar_t OutputCamera[kPrismLongTextSize] = {};  // empty when none is chosen
  bool REEnabled = false;
  int32_t NumObjects = 0;
  int32_t NumFaces = 0;
  int32_t NumLights = 0;
  int32_t SceneStart = 0;
  int32_t SceneEnd = 0;
  uint32_t SceneFlags = 0;                    // PRISM_SCENE_* bits
  int32_t PrismLoad = 0;                      // time-outs in minutes
  int32_t PrismUnload = 0;
  int32_t PrismRender = 0;
  int32_t StripCount = 0;
  int32_t StripOverlap = 0;
  wchar_t Script[kPrismTextSize] = {};
  wchar_t PostRendScript[kPrismTextSize] = {};
  wchar_t RenderPreset[kPrismTextSize] = {};
  wchar_t RendererName[kPrismTextSize] = {};
  uint32_t RendererClassHi = 0;
  uint32_t RendererClassLo = 0;
  wchar_t SceneState[kPrismTextSize] = {};
  wchar_t BatchRender[kPrismTextSize] = {};
};

struct tag_nwPrismCamera {
  wchar_t Name[kPrismTextSize] = {};
};

struct tag_nwPrismSceneState {
  wchar_t Name[kPrismTextSize] = {};
};

struct tag_nwPrismBakeNodes {
  wchar_t Name[kPrismTextSize] = {};
};

struct tag_nwPrismOutput {
  bool IsDevice = false;
  float OutputGamma = 0;
  wchar_t Name[kPrismTextSize] = {};  // output file path
};

struct tag_nwPrismRenderElement {
  bool Enabled = false;
  bool FilterEnabled = false;
  bool AtmosphereApplied = false;
  bool ShadowsApplied = false;
  wchar_t Name[kPrismElementNameSize] = {};
  wchar_t Output[kPrismTextSize] = {};  // output file path of the element
};

struct tag_nwPrismSessionPath {
  int32_t Type = 0;  // PRISM_PATH_*
  wchar_t Path[kPrismSessionPathSize] = {};
};

struct tag_nwPrismBitmapOption {
  wchar_t Name[kPrismTextSize] = {};
  wchar_t Value[kPrismTextSize] = {};
};

struct tag_nwPrismBakeElement {
  bool Enabled = false;
  int32_t NodeIndex = 0;  // position of its bake node in the bake-node list, from 0
  wchar_t Name[kPrismElementNameSize] = {};
  wchar_t Output[kPrismTextSize] = {};
  int32_t Width = 0;
  int32_t Height = 0;
};

// Numbers of the display strings of the job type (file "prism_<LAN>.tres"). Formats are
// noted with the arguments the code passes; texts are filled through the checked
// formatter, so a text whose conversions do not fit prints as it stands.
enum PrismDisplayString : int32_t {
  IDS_PRISM_SCENE = 10000,
  IDS_PRISM_SCENE_YES = 10001,
  IDS_PRISM_SCENE_NO = 10002,
  IDS_PRISM_YES = 10003,
  IDS_PRISM_NO = 10004,
  IDS_PRISM_ON = 10005,
  IDS_PRISM_OFF = 10006,
  IDS_PRISM_JOB = 10007,             // (text: application version)
  IDS_PRISM_FRAMELIST = 10008,
  IDS_PRISM_FIRSTFRAME = 10009,
  IDS_PRISM_LASTFRAME = 10010,
  IDS_PRISM_STEP = 10011,
  IDS_PRISM_WIDTH = 10013,
  IDS_PRISM_HEIGHT = 10014,
  IDS_PRISM_GAMMA = 10015,
  IDS_PRISM_INPUTGAMMA = 10016,
  IDS_PRISM_OUTPUTGAMMA = 10017,
  IDS_PRISM_PIXELASPECT = 10018,
  IDS_PRISM_CAMERA = 10019,
  IDS_PRISM_NOCAMERA = 10020,
  IDS_PRISM_NOCAMERA_VALUE = 10021,
  IDS_PRISM_OUTPUTS = 10022,
  IDS_PRISM_OUTPUT_N = 10023,        // (integer: position from 0)
  IDS_PRISM_NONEDEFINED = 10024,
  IDS_PRISM_RENDERELEMENTS = 10025,
  IDS_PRISM_RENDERENABLED = 10026,
  IDS_PRISM_NUMOBJECTS = 10027,
  IDS_PRISM_NUMFACES = 10028,
  IDS_PRISM_NUMLIGHTS = 10029,
  IDS_PRISM_SCENESTART = 10030,
  IDS_PRISM_SCENEEND = 10031,
  IDS_PRISM_VIDEOCOLORCHECK = 10032,  // 10032 to 10042: scene switches 0x1 to 0x400
  IDS_PRISM_TWOSIDED = 10033,
  IDS_PRISM_RENDERHIDDEN = 10034,
  IDS_PRISM_ATMOSPHERE = 10035,
  IDS_PRISM_SUPERBLACK = 10036,
  IDS_PRISM_SERIALNUMBERING = 10037,
  IDS_PRISM_DITHER256 = 10038,
  IDS_PRISM_DITHERTRUECOLOR = 10039,
  IDS_PRISM_RENDERFIELDS = 10040,
  IDS_PRISM_DISPLACEMENTS = 10041,
  IDS_PRISM_EFFECTS = 10042,
  IDS_PRISM_FIELDORDER = 10043,
  IDS_PRISM_FIELDORDER_FMT = 10044,  // (text: 10045 or 10046)
  IDS_PRISM_FIELDORDER_ODD = 10045,
  IDS_PRISM_FIELDORDER_EVEN = 10046,
  IDS_PRISM_SETTINGS = 10047,        // (text: application version)
  IDS_PRISM_FRAMEMODE = 10048,
  IDS_PRISM_EDIT_WIDTH = 10049,
  IDS_PRISM_EDIT_HEIGHT = 10050,
  IDS_PRISM_EDIT_PIXELASPECT = 10051,
  IDS_PRISM_RANGE = 10052,
  IDS_PRISM_NONE = 10053,
  IDS_PRISM_SKIPEXISTING = 10055,
  IDS_PRISM_DISPLAYVFB = 10056,
  IDS_PRISM_OPTIONS = 10057,
  IDS_PRISM_OUTPUT_PATH = 10058,     // 10058 to 10064: (integer: position from 0)
  IDS_PRISM_OUTPUT_GAMMA = 10059,
  IDS_PRISM_ELEMENT_OUTPUT = 10060,
  IDS_PRISM_ELEMENT_ENABLED = 10061,
  IDS_PRISM_ELEMENT_FILTER = 10062,
  IDS_PRISM_ELEMENT_ATMOS = 10063,
  IDS_PRISM_ELEMENT_SHADOWS = 10064,
  IDS_PRISM_TIMEOUTS = 10065,
  IDS_PRISM_LOADTIMEOUT = 10066,
  IDS_PRISM_UNLOADTIMEOUT = 10067,
  IDS_PRISM_RENDERTIMEOUT = 10068,
  IDS_PRISM_APPLIED = 10069,
  IDS_PRISM_NOTAPPLIED = 10070,
  IDS_PRISM_NOSUCHTASK = 10071,
  IDS_PRISM_TASK = 10072,            // (unsigned: task identifier)
  IDS_PRISM_STRIPTASK = 10087,       // (unsigned strip, unsigned frame)
  IDS_PRISM_BAKETASK = 10088,        // (unsigned frame, text: bake node)
  IDS_PRISM_BAKESTRIPTASK = 10089,   // (unsigned strip, unsigned frame, text: bake node)
  IDS_PRISM_MULTITHREAD = 10090,
  IDS_PRISM_AREALIGHTS = 10091,
  IDS_PRISM_ADVLIGHT = 10092,
  IDS_PRISM_CALCADVLIGHT = 10093,
  IDS_PRISM_RENDERER = 10094,
  IDS_PRISM_NOTSET = 10095,
  IDS_PRISM_SCRIPT = 10096,
  IDS_PRISM_POSTSCRIPT = 10097,
  IDS_PRISM_SESSIONPATHS = 10098,
  IDS_PRISM_BITMAPPATH = 10099,
  IDS_PRISM_XREFPATH = 10100,
  IDS_PRISM_PATHFILE = 10101,
  IDS_PRISM_STRIPRENDER = 10102,
  IDS_PRISM_STITCHRENDER = 10103,
  IDS_PRISM_STRIPCOUNT = 10104,
  IDS_PRISM_STRIPHEIGHT = 10105,
  IDS_PRISM_STRIPOVERLAP = 10106,
  IDS_PRISM_DELETETEMPSTRIP = 10107,
  IDS_PRISM_SCENESTATE = 10109,
  IDS_PRISM_BATCHRENDER = 10110,
  IDS_PRISM_PROJECTFOLDER = 10113,
  IDS_PRISM_EMPTYFRAMELIST = 10114,
};
