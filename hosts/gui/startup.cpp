// The start-up checks of a windowed program before its core is created.
#include "hosts/gui/startup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "foundation/core/textcodec.h"
#include "foundation/system/syspath.h"
#include "hosts/gui/guiids.h"
#include "platform/service/unitfile.h"

namespace gui {

std::wstring ProgramFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return L"./";
  std::wstring folder = program.parent_path().wstring();
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder;
}

void LoadProgramTexts(HostTexts& texts, int pathKind, const wchar_t* pattern) {
  nrSystemPath* paths = nrCreateSystemPath();
  if (paths == nullptr) return;
  // The folders the installation's paths set up may not be had (another account's network
  // folder, an installation not yet registered): the texts are there all the same.
  if (paths->Init(pathKind, 0)) {
    texts.Load(paths, pattern);
  } else {
    texts.LoadWithoutSetUp(paths, pattern);
  }
  texts.Detach();
  nrDestroySystemPath(paths);
}

bool RefusedForService(const char* serviceName, const HostTexts& texts) {
  if (!fcplatform::IsServiceInstalled(serviceName)) return false;
  // Also on the standard error, for a start from a terminal.
  const std::string line = texts.Utf8(kStrServiceInstalled) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  ui::MessageBox(nullptr, texts.Get(kStrServiceInstalled), texts.Get(kStrTitle), ui::BoxIcon::Info,
                 ui::BoxButtons::Ok);
  return true;
}

}  // namespace gui
