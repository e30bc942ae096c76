// CoException: the Conduit library's one exception class.
//
// Thrown inside the library, caught at its API. It carries the source file (cut to 127
// characters) and line that raised it, a message returned by what(), and "expert data":
// a printf-formatted detail stored in the same 1600-byte text after the message.
//   CoException(__LINE__, __FILE__).fire("boom", "code %d", 7);
// gives what() == "boom" and expertData() == "code 7". In verbose mode (environment
// variable ZT_VERBOSE_EXCEPTIONS set to any value at start-up, or
// enableVerboseExceptions(true)) what() reads "boom f:<file> l:<line> code 7" while
// expertData() stays "code 7". Text that does not fit is cut, always terminated.
// Copies carry the whole text; the class holds no pointers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>

namespace Conduit {

class CoException : public std::exception {
 public:
  static constexpr int FILE_NAME_SIZE = 128;
  static constexpr int TEXT_SIZE = 1600;

  CoException(int line, const char* file);
  CoException(const char* what, int line, const char* file);
  CoException(const CoException&) = default;
  CoException& operator=(const CoException&) = default;
  ~CoException() override;

  // Sets the text from what and the formatted expert data, then throws a copy.
  [[noreturn]] void fire(const char* what, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));

  const char* what() const noexcept override;
  const char* expertData() const { return text_ + expertOffset_; }
  const char* fileName() const { return file_; }
  int lineNumber() const { return line_; }

  static void enableVerboseExceptions(bool on);
  static bool verboseExceptions();

 protected:
  void setWhat(const char* what, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void setWhat(const char* what, const char* fmt, va_list args)
      __attribute__((format(printf, 3, 0)));

 private:
  char file_[FILE_NAME_SIZE];
  char text_[TEXT_SIZE];
  int32_t line_;
  int32_t expertOffset_;
};

}  // namespace Conduit
