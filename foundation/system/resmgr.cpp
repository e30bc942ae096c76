// Resource strings: the language-file reader and the lookups (see resmgr.h).
#include "foundation/system/resmgr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/timetext.h"
#include "foundation/system/files.h"
#include "foundation/system/syspath.h"

namespace {

std::atomic<nrResourceMgr*> g_manager{nullptr};

bool IsBlankAll(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The id after the first "=" of a line: blanks, an optional sign, then decimal digits
// (none give 0).
int ParseId(const wchar_t* afterEquals) {
  const wchar_t* p = afterEquals;
  while (*p == L' ' || *p == L'\t') ++p;
  bool negative = false;
  // Either sign is stepped over, but only "-" negates.
  if (*p == L'-' || *p == L'+') negative = *p++ == L'-';
  long long v = 0;
  while (*p >= L'0' && *p <= L'9') {
    v = v * 10 + (*p++ - L'0');
    // Clamping after each digit keeps v from overflowing however many digits follow: "99999999999"
    // gives 2147483647, and with "-" in front -2147483647, which still fits an int.
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  }
  return static_cast<int>(negative ? -v : v);
}

}  // namespace

nrResourceMgr::nrResourceMgr(nrSystemPath* owner) : owner_(owner) {}

nrResourceMgr::~nrResourceMgr() {
  nrResourceMgr* self = this;
  // Unregisters this manager only if it is the installed one, so destroying a separately
  // constructed manager leaves the process's manager in place. The exchange needs a local variable
  // because it overwrites its expected value on a mismatch.
  g_manager.compare_exchange_strong(self, nullptr);
}

uint32_t nrResourceMgr::CodePage() const { return owner_ ? owner_->LanCodePage() : 1252; }

const wchar_t* nrResourceMgr::FirstNonBlank(const wchar_t* text) {
  while (text && IsBlankAll(*text)) ++text;
  return text;
}

const wchar_t* nrResourceMgr::FirstBlank(const wchar_t* text) {
  while (text && *text && *text != L' ') ++text;
  return text;
}

// Updates id before looking for a text, so an entry without a comment still advances the
// numbering. With "A = 5, // Hello" followed by "B, // World", the ids are 5 and 6.
void nrResourceMgr::AddLine(const std::wstring& line, int& id, int plugin) {
  const wchar_t* text = line.c_str();
  const wchar_t* eq = wcschr(text, L'=');
  const wchar_t* comment = wcsstr(text, L"//");
  // The id comes from the first "=" anywhere in the line, even inside the comment.
  id = eq ? ParseId(eq + 1) : id + 1;
  if (!comment) return;
  const wchar_t* start;
  const wchar_t* scan;
  if (comment[2] == L'/') {
    // "///": the slashes belong to the text; the end is looked for from the third one.
    start = comment;
    // Scanning from the first slash would match "//" at once and leave an empty text.
    scan = comment + 2;
  } else {
    start = FirstNonBlank(comment + 2);
    scan = start;
  }
  const wchar_t* end = scan;
  while (*end && *end != L'\r' && *end != L'\n' && !(end[0] == L'/' && end[1] == L'/')) ++end;
  // Blanks before the end are kept: "// Hello // note" stores "Hello " with its trailing blank.
  size_t n = static_cast<size_t>(end - start);
  if (n == 0) return;
  tag_NRRES_STRINGS entry{id, plugin, new wchar_t[n + 1]};
  wmemcpy(entry.text, start, n);
  entry.text[n] = 0;
  // On success the list owns the text; a refused entry has no owner and is freed here.
  if (strings_.Add(&entry, 1) < 0) delete[] entry.text;
}

bool nrResourceMgr::Init(const wchar_t* file, int plugin) {
  FILE* in = file ? fopen(gNativePath(file).c_str(), "rbe") : nullptr;
  if (!in) {
    // No fopen ran for a null name, so errno is set here to give the message a reason.
    if (!file) errno = EINVAL;
    std::wstring why;
    gSysError(why);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to open %s: %s.", file ? file : L"", why.c_str());
    return false;
  }
  const uint32_t codePage = CodePage();
  bool started = false;
  // Numbering restarts with each file; -1 makes a first entry without "=" get id 0.
  int id = -1;
  char buf[1024];
  while (fgets(buf, sizeof buf, in)) {
    std::wstring line;
    // Bytes that do not convert under the code page are read as UTF-8 instead.
    if (!fc::CodePageToWide(codePage, buf, strlen(buf), line)) line = fc::Utf8ToWide(buf);
    if (!started) {
      // The "enum" line itself is consumed too, so nothing on it becomes an entry.
      started = line.find(L"enum") != std::wstring::npos;
      continue;
    }
    wchar_t first = line.empty() ? L'\n' : line[0];
    if (first == L'\n' || first == L'\r' || first == L'/' || first == L'{') continue;
    if (first == L'}') break;
    AddLine(line, id, plugin);
  }
  fclose(in);
  return true;
}

bool nrResourceMgr::IsStarted() { return strings_.Count() > 0; }

const wchar_t* nrResourceMgr::GetString(int id) {
  for (int i = 0; i < strings_.Count(); ++i) {
    const tag_NRRES_STRINGS& e = strings_[i];
    // The first match wins, so a duplicate id loaded later under the same index does not replace
    // the earlier text.
    if (e.id == id && e.plugin == 0 && e.text) return e.text;
  }
  // The longest result, with an 11-character id such as -2147483648, takes 36 characters plus the
  // terminator, so 55 is enough.
  thread_local wchar_t missing[55];
  fc::WFormatBuffer(missing, 55, L"@#$ missing message: %d $#@", id);
  return missing;
}

const wchar_t* nrResourceMgr::GetPrivString(int plugin, int id) {
  for (int i = 0; i < strings_.Count(); ++i) {
    const tag_NRRES_STRINGS& e = strings_[i];
    if (e.id == id && e.plugin == plugin && e.text) return e.text;
  }
  return L"@#$$#@";
}

int nrResourceMgr::FindPlug(const wchar_t* file) {
  if (!file) return -1;
  for (int i = 0; i < plugs_.Count(); ++i) {
    if (wcscmp(plugs_[i].file, file) == 0) return i;
  }
  return -1;
}

int nrResourceMgr::AddResource(const wchar_t* file) {
  if (!file) return 0;
  int known = FindPlug(file);
  // List positions start at 0 and plug-in indexes at 1, because 0 marks the library's own strings
  // and also failure.
  if (known >= 0) return known + 1;
  std::wstring path = file;
  if (!gIsFile(file)) {
    const wchar_t* folder = owner_ ? owner_->FindApp(file) : nullptr;
    if (!folder) return 0;
    wchar_t name[kPathBufferChars];
    wchar_t ext[kPathBufferChars];
    gSplitPath(file, nullptr, name, ext);
    path = std::wstring(folder) + name + ext;
  }
  tag_NRRES_PLUGS plug{};
  // The entry was zero-filled, so copying at most 255 characters leaves the terminator in place.
  wcsncpy(plug.file, file, 255);
  if (plugs_.Add(&plug, 1) < 0) return 0;
  // The count after adding equals the new position plus 1, the same index that a later lookup of
  // this name returns.
  int index = plugs_.Count();
  return Init(path.c_str(), index) ? index : 0;
}

nrResourceMgr* nrResManager() { return g_manager.load(); }

// Swaps the pointer in one atomic step and deletes nothing; the previous manager is handed back to
// the caller.
nrResourceMgr* nrSetResManager(nrResourceMgr* manager) { return g_manager.exchange(manager); }

std::wstring FormatRes(int id, std::initializer_list<fc::FmtArg> args) {
  nrResourceMgr* res = nrLibraryTexts();
  if (!res) return fc::WFormat(L"@#$ missing message: %d $#@", id);
  return fc::WFormatChecked(res->GetString(id), args);
}
