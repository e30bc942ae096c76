// The controls of a dialog as the dialogs' logic sees them: values and states by control
// id. The windowed programs hand a ui::Dialog through DialogControls; tests hand a table.
#pragma once

#include <string>

namespace gui {

class Controls {
 public:
  virtual ~Controls() = default;
  virtual void SetText(int id, const std::wstring& text) = 0;
  virtual std::wstring Text(int id) const = 0;
  virtual void SetInt(int id, int value) = 0;
  // False when the text is not a decimal integer.
  virtual bool Int(int id, int* value) const = 0;
  virtual void SetCheck(int id, bool on) = 0;
  virtual bool Checked(int id) const = 0;
  virtual void SetRadio(int firstId, int position) = 0;
  virtual int Radio(int firstId) const = 0;
  virtual void Enable(int id, bool on) = 0;
  virtual void Show(int id, bool on) = 0;
};

// The edit's integer, 0 when it holds none (after validation it holds one).
int IntOrZero(const Controls& c, int id);
// Copies at most maxChars characters of text into a terminated buffer of outCount.
void CopyLimited(const std::wstring& text, wchar_t* out, size_t outCount, size_t maxChars);

// Why a dialog refused OK: the message's string id, the control to fix, and the bounds
// the message names.
struct Refusal {
  int stringId = 0;  // 0: accepted
  int control = 0;
  int low = 0, high = 0;
  explicit operator bool() const { return stringId != 0; }
};

// Reads an integer edit that must hold a number in low..high.
Refusal CheckInt(const Controls& c, int id, int low, int high, int* value);
// A port edit: 1..65535 (the stored port is 16 bits; a larger number must not wrap).
Refusal CheckPort(const Controls& c, int id, int* value);
// Refuses a text longer than maxChars.
Refusal CheckLength(const Controls& c, int id, size_t maxChars);

}  // namespace gui
