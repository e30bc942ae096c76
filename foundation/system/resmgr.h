// Resource strings: the texts the library shows or logs, looked up by number.
//
// nrResourceMgr holds the strings of the current language: the library's own (plug-in
// index 0, loaded by nrSystemPath::Init from "lan/<LAN>/nrres_<LAN>.dat") and those of
// plug-ins, each loaded from its own file under a plug-in index (its position in the list
// of plug-in files plus 1). There is one manager per process, reached through
// nrResManager(): the first nrSystemPath object creates it and the last one destroyed
// deletes it (syspath.h). Tests may also construct a manager of their own.
//
// Language file, line by line (bytes decoded with the code page of the creating path
// object's language: 936 CHS, 932 JPN, 949 KOR, else 1252; lines longer than 1023 bytes
// are read in pieces):
//   - lines are ignored up to one that contains "enum";
//   - then a line beginning with LF, CR, "/" or "{" is passed over; "}" ends reading;
//   - any other line is an entry: its id is the number after its first "=" (no digits
//     give 0), or the previous id plus 1 (the first entry without "=" gets 0);
//   - an entry with "//" stores the text after it (leading blanks cut) up to the line end
//     or a further "//"; where "//" is followed by a third "/" the slashes stay part of the
//     text. An empty text stores nothing.
//
// Formats in the texts are the wide-printf formats of wformat.h; callers that fill a
// resource text with arguments use the checked form (FormatRes below), so a text whose
// conversions do not fit the arguments prints as it stands.
//
// Thread safety: strings are loaded at start-up and when plug-ins load, and read from
// any thread afterwards; loading and reading must not overlap. The missing-message text
// is kept per thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "foundation/core/glist.h"
#include "foundation/core/wformat.h"

class nrSystemPath;

// The library's own list of strings; owns each entry's text.
class nrResStr : public gList<tag_NRRES_STRINGS, 1> {};

// One plug-in resource file, as passed to AddResource.
struct tag_NRRES_PLUGS {
  wchar_t file[256];
};

class nrResourceMgr {
 public:
  // owner: the path object whose language gives the code page and whose application
  // folders are searched for plug-in files; may be null.
  explicit nrResourceMgr(nrSystemPath* owner = nullptr);
  virtual ~nrResourceMgr();
  nrResourceMgr(const nrResourceMgr&) = delete;
  nrResourceMgr& operator=(const nrResourceMgr&) = delete;

  // The text of the first entry with this id and plug-in index 0; otherwise
  // "@#$ missing message: <id> $#@" (kept per thread until its next miss).
  virtual const wchar_t* GetString(int id);
  // Reads a language file and adds its strings under plugin; strings already loaded stay.
  // False, logging "Unable to open %s: %s.", when the file cannot be opened.
  virtual bool Init(const wchar_t* file, int plugin);
  // At least one string is loaded.
  virtual bool IsStarted();
  // Loads a plug-in's resource file and returns its plug-in index, 0 on failure. A name
  // registered before returns its index without loading again. A file that does not
  // exist as given is looked for by name in the owner's application folders.
  virtual int AddResource(const wchar_t* file);
  // The text of the first entry with this id and plug-in index; "@#$$#@" when none.
  virtual const wchar_t* GetPrivString(int plugin, int id);

  nrSystemPath* Owner() const { return owner_; }
  void SetOwner(nrSystemPath* owner) { owner_ = owner; }
  // The code page the files are read with (1252 without an owner).
  uint32_t CodePage() const;

 protected:
  static const wchar_t* FirstNonBlank(const wchar_t* text);
  static const wchar_t* FirstBlank(const wchar_t* text);
  // Position of file in the plug-in file list, -1 when absent.
  int FindPlug(const wchar_t* file);

 private:
  void AddLine(const std::wstring& line, int& id, int plugin);

  nrResStr strings_;
  gList<tag_NRRES_PLUGS, 0> plugs_;
  nrSystemPath* owner_;
};

// The process's manager, or null while no nrSystemPath object exists.
nrResourceMgr* nrResManager();

// The manager that texts are read from: the process's manager when it holds strings;
// otherwise the library's own language file, loaded once from the library's installation
// (the folder of the module that holds the library, or NW_RES_PATH when set; the file
// "lan/<LAN>/nrres_<LAN>.dat" of the user's language, else of "ENG"), so that a program
// that uses the library without the path objects still shows its texts. Null, or a
// manager without strings, when neither exists.
nrResourceMgr* nrLibraryTexts();

// Resource string id, filled with arguments through the checked formatter (from
// nrLibraryTexts); without strings the result is the missing-message text for the id.
std::wstring FormatRes(int id, std::initializer_list<fc::FmtArg> args);

// For the path objects and tests: installs the process's manager (null clears it) and
// returns the previous one.
nrResourceMgr* nrSetResManager(nrResourceMgr* manager);
