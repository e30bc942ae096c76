// Text files (nrFile) and the section/key-value format of the path configuration file
// (nrFileVPairs).
//
// Files are UTF-8 text. Lines are written with CR LF ends, as the original wrote its text
// files; readers accept LF and CR LF. Lines longer than 1023 characters are read in
// pieces of 1023.
//
// Writing never truncates the file in place: OpenWrite starts a new version beside the
// old one and Close puts it in place whole (gFileReplacer, files.h), so a crash or a full
// disk leaves the previous file intact. A write that fails makes Close keep the old file.
//
// Sharing: an exclusive open takes an exclusive advisory lock on the file, any other open
// a shared one, by default without waiting: an open fails while another holder's lock
// conflicts, as the original's sharing modes did. WaitForLock lets an open wait a bounded
// time for a short-lived holder (two programs starting together on one configuration).
//
// Format of nrFileVPairs:
//   #
//   [Section]
//   #
//   Key=value
// A section runs to the next line beginning with "["; lines beginning with "#", CR or LF
// are skipped. Sections are found by their whole "[Name]" line and keys by the whole text
// before "=" (blanks around both trimmed), never as parts of other names. Text values are
// written with "/" for every "\" and read back with "/" as well (the native separator).
//
// Thread safety: an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/core/timetext.h"
#include "foundation/system/files.h"

class nrFile {
 public:
  nrFile() = default;
  virtual ~nrFile();  // closes the file (a pending write is put in place)
  nrFile(const nrFile&) = delete;
  nrFile& operator=(const nrFile&) = delete;

  // Opens for reading; false for a null or empty name or when the file cannot be opened
  // ("Failed to open %s: %s." is logged as an error; errno keeps the reason).
  virtual bool OpenRead(const wchar_t* name, bool exclusive);
  // Starts writing a new version of the file (see above); on failure errno keeps the reason.
  virtual bool OpenWrite(const wchar_t* name, bool exclusive);
  // Closes the file; for a write, puts the new version in place. False when that fails
  // ("Failed to close file: %s." is logged; errno keeps the reason); the handle is forgotten
  // in any case.
  virtual bool Close();
  // Makes later opens wait up to ms milliseconds for a conflicting lock to go before they
  // fail; 0 (the default) fails at once.
  void WaitForLock(int ms) { lockWaitMs_ = ms; }
  // Drops a write in progress; the file stays as it was.
  void Abandon();
  // Back to the start of the file (reading).
  void Reset();
  bool IsOpen() const { return in_ != nullptr || out_.IsOpen(); }

 protected:
  // Reads the next line (at most 1023 characters, line end removed) into line_; false at
  // the end of the file.
  bool ReadLine();
  // Writes text as UTF-8 with every "\n" written as CR LF.
  bool WriteText(const std::wstring& text);

  wchar_t line_[1024] = {};

 private:
  FILE* in_ = nullptr;
  int lockFd_ = -1;
  int lockWaitMs_ = 0;
  gFileReplacer out_;
  std::wstring name_;
  std::wstring pending_;  // rest of a line longer than 1023 characters
  bool pendingValid_ = false;
};

class nrFileVPairs : public nrFile {
 public:
  nrFileVPairs() = default;

  // ---- writing (true when the text was written) ----
  bool WriteHeader(const wchar_t* name);  // "#\n[name]\n#\n"
  bool Write(const wchar_t* text);        // "text\n"
  // "key=value\n" by type; false for a null or empty key.
  bool WritePair(const wchar_t* key, uint32_t value);      // "%u"
  bool WritePair(const wchar_t* key, int32_t value);       // "%d"
  bool WritePair(const wchar_t* key, bool value);          // 1 or 0
  bool WritePair(const wchar_t* key, int16_t value);       // "%d"
  bool WritePair(const wchar_t* key, float value);         // "%018.9f"
  // "\" becomes "/"; a null text gives false, an empty text writes nothing (true).
  bool WritePair(const wchar_t* key, const wchar_t* value);
  // Year, month, weekday, day, hour, minute, second, millisecond, blank-separated.
  bool WritePair(const wchar_t* key, const tag_GTIME* value);
  bool WritePairHex(const wchar_t* key, uint32_t value);  // "%08X"

  // ---- reading ----
  // Finds the line "[name]" (a name already in brackets is used as given); false for a
  // null or empty name or when there is none.
  bool LocateSection(const wchar_t* name);
  // Finds key in section and converts its value by the output's type. True when the pair
  // exists, also when the text does not convert (numbers then keep their value). False
  // for a null output or key, an empty key, or a missing section or pair.
  bool ReadPair(const wchar_t* section, const wchar_t* key, uint32_t& out);
  bool ReadPair(const wchar_t* section, const wchar_t* key, int32_t& out);
  bool ReadPair(const wchar_t* section, const wchar_t* key, bool& out);
  bool ReadPair(const wchar_t* section, const wchar_t* key, int16_t& out);
  bool ReadPair(const wchar_t* section, const wchar_t* key, float& out);
  // The text (with "\" turned into "/") into out, which must hold 1024 characters.
  bool ReadPair(const wchar_t* section, const wchar_t* key, wchar_t* out);
  bool ReadPair(const wchar_t* section, const wchar_t* key, tag_GTIME* out);
  bool ReadPairHex(const wchar_t* section, const wchar_t* key, uint32_t& out);
  // The same search returning the value text (valid until the next LocateValue or text
  // ReadPair); LocateSection only when locate is true, else the search goes on from the
  // current line. Null when not found or when the section ends first.
  const wchar_t* LocateValue(const wchar_t* section, const wchar_t* key, bool locate);
  // The next line not beginning with "#" (empty lines included), without its line end;
  // copied to out when given (which must hold 1024 characters). Null at the end.
  const wchar_t* GetLine(wchar_t* out);

  // ---- text helpers on a line already read ----
  static const wchar_t* FirstNonblank(const wchar_t* text, bool all);
  static const wchar_t* FirstBlank(const wchar_t* text);
  static const wchar_t* NextValue(const wchar_t* text);
  // Leading blanks, tabs, CR and LF removed, "\" turned into "/", cut at the first CR or
  // LF, copied to out (1024 characters). True.
  static bool ReadFilename(const wchar_t* text, wchar_t* out);

 private:
  // Finds key in section and reads its value as a number; false when the pair is missing,
  // converted false when the value holds no digits.
  bool ReadInteger(const wchar_t* section, const wchar_t* key, int base, long long& value,
                   bool& converted);
  // Finds the value text of key after the current position; null when the section ends.
  const wchar_t* FindValue(const wchar_t* key);

  wchar_t value_[1024] = {};
};
