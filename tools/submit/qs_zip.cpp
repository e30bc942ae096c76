// QS_Zip over minizip's zip writer.
#include "tools/submit/qs_zip.h"

#include <minizip/zip.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tasksubmit {

// Streams files from disk into one zip archive through a minizip handle kept between calls. A
// successful open() has to come before addFile(), which returns false while there is no handle.
// Each added file is a whole entry, opened, filled and closed within one call. close() writes the
// central directory; the destructor calls it too but drops the result, so a caller who needs to
// know must call close() itself.
QS_Zip::~QS_Zip() { close(); }

bool QS_Zip::close() {
  if (zip_ == nullptr) return true;
  const bool ok = zipClose(static_cast<zipFile>(zip_), nullptr) == ZIP_OK;
  // Cleared even when zipClose fails, so that a second close() or the destructor never hands
  // minizip a finished handle.
  zip_ = nullptr;
  return ok;
}

bool QS_Zip::open(const std::string& path, bool append) {
  close();
  total_ = 0;
  zip_ = zipOpen64(path.c_str(), append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE);
  return zip_ != nullptr;
}

bool QS_Zip::addFile(const std::string& path, const std::string& entryName, int level) {
  if (zip_ == nullptr) return false;
  if (level == -1) level = 1;
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  if (error) return false;
  const std::time_t stamp =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  std::tm local{};
  localtime_r(&stamp, &local);
  zip_fileinfo info{};
  info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  // minizip takes the month from 0 as std::tm does, but the year in full.
  info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);

  const uintmax_t fileSize = std::filesystem::file_size(path, error);
  if (error) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  // Zip64 records only where the size needs them; a smaller entry carries no extra field.
  const int zip64 = fileSize >= 0xFFFFFFFFu ? 1 : 0;
  auto* zip = static_cast<zipFile>(zip_);
  if (zipOpenNewFileInZip64(zip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                            level == 0 ? 0 : Z_DEFLATED, level, zip64) != ZIP_OK) {
    return false;
  }
  bool ok = true;
  uint64_t size = 0;
  std::vector<char> piece(64 * 1024);
  while (ok) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) {
      ok = zipWriteInFileInZip(zip, piece.data(), static_cast<unsigned>(got)) == ZIP_OK;
      size += static_cast<uint64_t>(got);
    }
    // Tested before the stream state: the last, short read sets both eofbit and failbit, and the
    // other order would report a fully read file as failed.
    if (in.eof()) break;
    if (!in) ok = false;  // a short read that is not the end of the file
  }
  if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
  // 5,000 bytes add 2 * 2048 + 2048 = 6,144; an empty file still adds 2,048.
  total_ += static_cast<uint32_t>((size / 2048) * 2048 + 2048);
  return ok;
}

}  // namespace tasksubmit
