// A demo of the monitor's list pane for the tests under Xvfb: the job list's eleven
// columns with sample rows and the chooser bar. It prints, one per line on standard
// output: "CHOOSER x y" (screen centre of the chooser's first item), "HEADER x y" (a
// screen point in the right half of the first shown column) once the window is up, and
// "COLUMNS id,id,..." (record ids in display order) after each change of the columns.
// SIGTERM ends it with 0 after saving a picture of its window to argv[1] (when given).
#include <cstdio>
#include <string>

#include "monitor/listpane.h"
#include "platform/service/stopcontrol.h"

namespace {

using namespace monitor;

std::wstring Strings(int id) {
  switch (id) {
    case 61256: return L"Job name";
    case 61267: return L"Queue";
    case 61257: return L"Priority";
    case 61247: return L"State";
    case 61258: return L"Progress";
    case 61259: return L"User";
    case 61260: return L"Application";
    case 61261: return L"Description";
    case 61262: return L"Submitted";
    case 61263: return L"Started";
    case 61264: return L"Ended";
    case 157: return L"All jobs (no filter)";
    case 62206: return L"Column chooser";
    default: return L"#" + std::to_wstring(id);
  }
}

const std::vector<ColumnSpec> kColumns = {
    {61256, 140, 13, 0}, {61267, 50, 21, 2},  {61257, 50, 17, 2},  {61247, 70, 33, 0},
    {61258, 80, 9, 0},   {61259, 80, 9, 0},   {61260, 100, 8, 0},  {61261, 120, 8, 0},
    {61262, 100, 64, 0}, {61263, 100, 64, 0}, {61264, 100, 64, 0},
};

constexpr int kMsgQuit = 1050;

}  // namespace

int main(int argc, char** argv) {
  fcplatform::StopControl::BlockStopSignals();
  ui::App app(argc, argv, "monitor-listdemo");
  ui::Frame frame(app);
  ListPane* paneRef = nullptr;
  ListPane pane(frame, Strings, [&](int message, int, int) {
    if (message != kMsgColumnsChanged || paneRef == nullptr) return;
    std::string line = "COLUMNS ";
    for (int h : paneRef->List().ColumnOrder()) line += std::to_string(paneRef->List().ColumnData(h)) + ",";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  paneRef = &pane;
  pane.Caption().Create(L"", kCaptionRaised);
  pane.Caption().SetProperties(4, 0, 0);
  pane.Caption().SetColors(ui::sys::kButtonFace, ui::sys::kButtonShadow, ui::sys::kWindow);
  frame.SetClient(pane.Root());
  pane.SetupColumns(L"JobList", kColumns, 102, nullptr, nullptr);
  pane.SetCaption(Strings(157));
  frame.SetTitle(L"Monitor list demo");
  const wchar_t* rows[][6] = {
      {L"shot_010_lighting", L"1", L"50", L"Active", L"( 045% ) 0045/0100", L"anna"},
      {L"shot_020_comp", L"2", L"50", L"Waiting", L"( 000% ) 0000/0240", L"ben"},
      {L"title_sequence", L"3", L"80", L"Suspended", L"( 012% ) 0012/0100", L"chris"},
      {L"archive_export", L"4", L"10", L"Complete", L"( 100% ) 0010/0010", L"dana"},
  };
  const ui::Rgb colours[] = {{0, 128, 0}, {0, 0, 92}, {0, 0, 92}, {92, 92, 92}};
  pane.List().SetRowCount(4);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) pane.List().SetCell(r, c, rows[r][c]);
    pane.List().SetRowColour(r, colours[r]);
  }
  pane.Ctrl().Header().SetSortColumn(HeaderIndex{1}, 1);
  frame.Place(ui::Placement{220, 40, 900, 360});
  frame.Show();
  frame.ShowControlBar(102, true);

  app.Later(800, [&] {
    const ui::Rect item = pane.ChooserBox().ItemRect(0);
    int x = 0, y = 0;
    pane.ChooserBox().ToScreen(item.x + item.w / 2, item.y + item.h / 2, &x, &y);
    std::printf("CHOOSER %d %d\n", x, y);
    const ui::Rect first = pane.List().HeaderItemRect(pane.List().ColumnOrder()[0]);
    pane.List().HeaderPointToScreen(first.x + first.w - 10, first.h / 2, &x, &y);
    std::printf("HEADER %d %d\n", x, y);
    std::fflush(stdout);
  });
  app.OnMessage(kMsgQuit, [&] {
    if (argc > 1) frame.Grab(argv[1]);
    app.Quit(0);
  });
  fcplatform::StopControl stop([&app] { app.Post(kMsgQuit); });
  stop.Start();
  const int code = app.Run();
  stop.RunEnded();
  frame.Destroy();
  return code;
}
