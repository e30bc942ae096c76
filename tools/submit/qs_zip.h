// QS_Zip: writes a zip archive through minizip, one file per entry.
//
// open() closes an archive still open (and clears the total), then creates the archive (or
// appends to an existing one). addFile() stores one file under the entry name given, with the
// file's last-write time as local DOS date and time, deflated at the level (-1 means 1,
// 0 stores), copied in 64 KB pieces; the running total grows by the file's size rounded down
// to 2,048 bytes plus 2,048. The destructor closes the archive.
#pragma once

#include <cstdint>
#include <string>

namespace tasksubmit {

class QS_Zip {
 public:
  QS_Zip() = default;
  QS_Zip(const QS_Zip&) = delete;
  QS_Zip& operator=(const QS_Zip&) = delete;
  virtual ~QS_Zip();

  virtual bool open(const std::string& path, bool append);
  virtual bool addFile(const std::string& path, const std::string& entryName, int level);
  virtual uint32_t get_total() const { return total_; }
  // Closes the archive; false when its central directory could not be written.
  bool close();

 private:
  void* zip_ = nullptr;
  uint32_t total_ = 0;
};

}  // namespace tasksubmit
