// removalkit: lists the installed products of the family in a check-box tree and removes
// the chosen ones through the uninstall engine.
//
// Takes no command line. Exit codes: 1 without administrator rights (the effective user is
// not root), 2 when the dialog is closed. The engine's events reach the dialog as a ui
// message (kEngineMessage) on the user-interface thread.
#include <cstdio>
#include <cstring>

#include "foundation/core/textcodec.h"
#include "platform/account/account.h"
#include "platform/ui/panel.h"
#include "tools/uninstall/removalkitres.h"
#include "tools/uninstall/uninstalldialog.h"

namespace {

constexpr int kEngineMessage = 1100;

}  // namespace

int main(int argc, char** argv) {
  // It takes no arguments: "--help" or "-h" prints the usage, anything else is refused with it.
  static const char kUsage[] =
      "usage: removalkit\n"
      "  Lists the installed products and removes the checked ones (as root). It takes no\n"
      "  arguments; SWEEPCORE_ROOT names the product catalogue's folder.\n";
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (!help) std::fprintf(stderr, "removalkit: unknown argument '%s'\n", argv[1]);
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  using namespace removalkit;
  ui::App app(argc, argv, "removalkit");

  if (!fcplatform::HasAdministratorRights()) {
    std::fprintf(stderr, "removalkit: %s\n", fc::WideToUtf8(ResString(kStrNeedAdmin)).c_str());
    ui::MessageBox(nullptr, ResString(kStrNeedAdmin), L"", ui::BoxIcon::Warning, ui::BoxButtons::Ok);
    return 1;
  }

  ui::PanelDialog window;
  window.AddTree(kIdTree);
  window.AddTextLine(kIdStatus1);
  window.AddTextLine(kIdStatus2);
  window.AddProgress(kIdProgress);
  window.AddButton(kIdUninstall, ResString(kStrUninstallButton));
  window.AddButton(kIdCancelButton, ResString(kStrCancelButton));
  window.SetSize(460, 400);

  CUninstallDialog dialog(window, &sweepcore::CUninstallFactory::CreateObjectByInterface);
  app.OnMessage(kEngineMessage, [&dialog] { dialog.DrainEvents(); });
  EngineMailbox::Instance().SetNotifier([&app] { app.Post(kEngineMessage); });
  window.OnCommand([&dialog](int id) { dialog.OnCommand(id); });
  window.OnTimer([&dialog](int id) { dialog.OnTimer(id); });
  dialog.OnInitDialog();
  const int code = window.RunModal();
  EngineMailbox::Instance().SetNotifier(nullptr);
  return code;
}
