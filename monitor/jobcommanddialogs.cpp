// The job commands' message boxes and small dialogs on the ui layer.
#include "monitor/jobcommanddialogs.h"

#include "monitor/jobsettingsdlg.h"
#include "monitor/mainframe.h"
#include "monitor/monitordialogs.h"

namespace monitor {

namespace {

// Puts the job commands' questions on the screen and hands the answers back as a bool plus, where
// needed, an output value. Message boxes take their text from the string lookup or directly from
// the caller. The dependents warning and the priority question first look for a hook set by the
// window and build their own box or dialog only without one. The report and settings dialogs are
// run by other modules, for which the code here converts or passes on the data.
constexpr int kStrCriticalChoice = 61312;
constexpr int kIdCritical = 1100, kIdPriority = 1101;

}  // namespace

// Gives "Priority" for "&Priority...". Every "&" goes, a doubled one too. The length test must
// come first, since size() - 3 would wrap around for a shorter text.
std::wstring TitleOfMenuText(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text)
    if (c != L'&') out += c;
  if (out.size() >= 3 && out.compare(out.size() - 3, 3, L"...") == 0) out.resize(out.size() - 3);
  return out;
}

bool JobCommandDialogs::Confirm(int stringId) {
  return ui::MessageBox(owner_, strings_(stringId), strings_(kStrTitle), ui::BoxIcon::Question, ui::BoxButtons::YesNo) == ui::kIdYes;
}

bool JobCommandDialogs::RetryOrCancel(int stringId) { return Confirm(stringId); }

void JobCommandDialogs::Error(int stringId) {
  ui::MessageBox(owner_, strings_(stringId), strings_(kStrTitle), ui::BoxIcon::Error, ui::BoxButtons::Ok);
}

void JobCommandDialogs::ErrorText(const std::wstring& text) {
  ui::MessageBox(owner_, text, strings_(kStrTitle), ui::BoxIcon::Error, ui::BoxButtons::Ok);
}

// A stand-in for the dependents warning window (templates 139 and 140): its question and
// its two answers.
bool JobCommandDialogs::DependentsWarning(int templateId) {
  if (dependentsWarning) return dependentsWarning(templateId);
  const std::wstring text = templateId == kDlgArchiveDependent
                                ? L"Other jobs depend on a job to be archived. Archive it all the same?"
                                : L"Other jobs depend on a job to be deleted. Delete it all the same?";
  return ui::MessageBox(owner_, text, strings_(kStrTitle), ui::BoxIcon::Warning, ui::BoxButtons::YesNo) == ui::kIdYes;
}

// Priority 0 stands for critical in both start and chosen. The caller may use chosen only after a
// true result.
bool JobCommandDialogs::AskPriority(int start, int& chosen) {
  if (priority) return priority(start, chosen);
  ui::Dialog dialog(owner_, TitleOfMenuText(strings_(kCmdPriority)));
  dialog.AddCheck(kIdCritical, strings_(kStrCriticalChoice));
  dialog.AddEdit(kIdPriority, strings_(61257), 3, kIdPriority + 100, 1, 100);
  dialog.SetCheck(kIdCritical, start == 0);
  // A critical job has no number to show, so the field starts at 50, a valid value should the user
  // clear the box.
  dialog.SetInt(kIdPriority, start == 0 ? 50 : start);
  dialog.OnOk([&] {
    int value = 0;
    if (dialog.Checked(kIdCritical)) {
      chosen = 0;
      return true;
    }
    // A typed 0 is refused because 0 means critical and is reached through the check box alone.
    // The value is looked at only when the field could be read, and chosen stays untouched on
    // refusal.
    if (!dialog.Int(kIdPriority, &value) || value < 1 || value > 100) return false;
    chosen = value;
    return true;
  });
  return dialog.RunModal();
}

// The report dialog (template 150) that the module report uses too, titled with the
// command; its header choice is the job report's summary choice.
bool JobCommandDialogs::ReportDialog(ReportOptions& options) {
  ReportChoice choice;
  choice.path = options.path;
  choice.header = options.summary;
  choice.quote = options.quote;
  choice.separator = options.separator;
  // Cancel returns before the copy back, so the caller's options keep their old values.
  if (!RunReportDialog(owner_, strings_, TitleOfMenuText(strings_(kCmdJobReport)), choice, onReportShown)) return false;
  options.path = choice.path;
  options.summary = choice.header;
  options.quote = choice.quote;
  options.separator = choice.separator;
  return true;
}

void JobCommandDialogs::JobSettings(nrCJob& job) {
  JobSettingsDialog dialog(owner_, job, api_, *this, strings_, fontPixels);
  // The placement store is handed over before Run, which shows the window; settings may be null
  // here.
  dialog.SetPlacement(settings);
  dialog.Run();
}

}  // namespace monitor
