// The message table and the usage text of tasksubmit.
#include "tools/submit/submit_messages.h"

#include <map>
#include <vector>

namespace tasksubmit {

// Supplies the program's fixed texts: messages looked up by number, and a usage page put together
// from tables. Many messages are printf formats that callers such as submission.cpp pass to Out or
// Err with the arguments, so the kind and order of the placeholders must change together with
// those calls. The usage page is built in one go from rows of options and their description lines,
// which small helpers centre, indent and align. Both the message table and the page are
// function-local statics, made on first use and kept from then on.
const char* Message(int code) {
  // Being static, the map is filled once, on the first call, and C++ makes that initialisation
  // safe when several threads arrive together. The keys need not be contiguous. They must be
  // unique, though: a map keeps just one of two rows with the same number, and the compiler does
  // not complain about the other.
  static const std::map<int, const char*> table = {
      {3, "Error: Missing valid parameter for : %s\n"},
      {4, "Error: Option file '%s' could not be opened.\n"},
      {5, "Using options from file: '%s'\n"},
      {6, "Done parsing cmd line.\n"},
      {7, "Error: Failed parsing cmd line. Unknown error.\n"},
      {50, "Error: Job name '%s' contains invalid characters (%c)\n"},
      {51, "Error: Unrecognized option '%s'\n"},
      {52, "Error: Missing executable in options list\n"},
      {55, "Calling attached executable: "},
      {56, "Calling: "},
      {57, "Error: Could not set working folder '%s'\n"},
      {59, "Error: Unable to open task list file '%s'\n"},
      {60, "Task file error : Task Name Index is bigger than column count. %d column(s) in file\n"},
      {61, "Task file error : Line %d does not have %d columns\n"},
      {62, "The job will trigger %d task(s)\n"},
      {63, "Error: Job can not trigger %d tasks. Make sure the task list file is not empty or that -numTasks is "
           "valid\n"},
      {64, "Task file error: Task name '%s' on line %d contains invalid characters (%c)\n"},
      {65, "Task file error: Task name on line %d can not be empty\n"},
      {66, "Monitoring job progress... (press Ctrl-C to cancel)\n"},
      {67, "Task progress: %u of %u\n"},
      {68, "Cancelling job '%s'...\n"},
      {69, "Job '%s' successfully cancelled\n"},
      {70, "Error: Job '%s' could not be cancelled: %s\nThe job is still in the queue, handle %s.\n"},
      {71, "Error: Unable to open job parameter file\n"},
      {72, "Job parameter file error : Line %d does not have 2 columns\n"},
      {73, "%d parameter(s) read from job parameter file\n"},
      {74, "Job attachement : Unable to find executable\n"},
      {76, "Error: Unable to create a valid file attachment. Please check your disk space\n"},
      {85, "Error: Job '%s' ended prematurely\n"},
      {86, "Task file error : Line %d is longer than 255 characters\n"},
      {87, "Job parameter file error : Line %d has an empty name or value\n"},
      {88, "Job parameter file error : Line %d has a name or value longer than 255 characters\n"},
      {89, "Error: Lost the progress of job '%s': the manager did not answer for %lld s; the job was left as it "
           "is\n"},
      {90, "No job was created: no server to submit to\n"},
      {91, "Job '%s' was archived\n"},
      {92, "Error: -numTasks %d is more than %d, the most tasks of one job\n"},
      {93, "Error: The description is longer than %u characters\n"},
      {94, "Tried the manager's Conduit gateway at %s, port %s.\n"},
      {95, "Tried the manager's Conduit gateway at %s, its port to be found by discovery (none answered; "
           "-port names it).\n"},
      {96, "Task %d failed on %s: %s\n"},
      {97, "Error: Job '%s' can no longer progress: %s\n"},
      {98, "every task left has failed"},
      {99, "every server of the job has failed on it"},
      {100, "Another client holds queue control (an open desktop monitor, for one): delete the job there.\n"},
      {101, "Waiting up to %lld s for the manager to answer again (it may be restarting)\n"},
      {102, "The manager answers again; following job '%s'\n"},
      {103, "Error: Job '%s' was left half made in the queue, handle %s: removing it failed: %s\n"},
      {104, "Task file error : The file has more than %d tasks, the most of one job\n"},
      {105, "Task file error : The task rows make a job document of %llu bytes; the manager reads at most %llu "
            "(%d tasks with rows of %d bytes)\n"},
  };
  auto found = table.find(code);
  // A number without a row gives an empty text rather than null, so the result can be used as a
  // format and prints nothing. The pointers refer to string literals, so callers may keep them and
  // must not free them.
  return found == table.end() ? "" : found->second;
}

namespace {

// One row of the usage page: the option as the user types it and its description, already broken
// into lines by hand, since no code here wraps text. The option text "OR" is a marker and not an
// option; OptionLines turns it into a separator between two alternative forms.
struct OptionHelp {
  const char* option;
  std::vector<const char*> lines;
};

// A titled block of rows. Sections and their rows are printed in the order in which they are
// listed.
struct Section {
  const char* title;
  std::vector<OptionHelp> options;
};

// Used for centring titles only; longer description lines are neither cut nor wrapped to it.
constexpr size_t kUsageWidth = 78;
// Width of the option column, without the margin of 3 before it and the "- " after it. Keep it
// greater than the longest option text: "-dependencies:<job handles>" has 27 characters and so
// gets 3 spaces, while a text of 30 or more would run straight into the dash.
constexpr size_t kOptionWidth = 30;

// Pads on the left only, with half of the free width rounded down: "-OPTIONS-" has 9 characters,
// so it gets (78 - 9) / 2 = 34 spaces. The size test keeps the unsigned subtraction from wrapping
// round for a title wider than the page, which then starts at the left edge.
std::string Centred(const std::string& title) {
  const size_t pad = title.size() < kUsageWidth ? (kUsageWidth - title.size()) / 2 : 0;
  return std::string(pad, ' ') + title;
}

// Lays out one row as text ending in a newline: the first description line goes beside the option,
// the others go below it in the same column.
std::string OptionLines(const OptionHelp& help) {
  std::string text;
  std::string head = help.option;
  // Compared before the padding below, which would make the marker unequal to "OR". Its
  // description lines are ignored, and it is indented by 5, two columns deeper than an option.
  if (head == "OR") {
    return std::string(3 + 2, ' ') + "OR\n";
  }
  // The test also protects the subtraction, which is unsigned. A longer option is kept whole and
  // pushes its description to the right.
  if (head.size() < kOptionWidth) head.append(kOptionWidth - head.size(), ' ');
  bool first = true;
  for (const char* line : help.lines) {
    if (first) {
      text += "   " + head + "- " + line + "\n";
      first = false;
    } else {
      // 3 + 30 + 2 = 35 spaces, the margin, the option column and the width of "- ", so that the
      // text lines up with the first line. A change to the layout above must be made here as well.
      text += std::string(3 + kOptionWidth + 2, ' ') + line + "\n";
    }
  }
  // Still true only when the row had no description lines; the option is then printed without a
  // dash instead of vanishing.
  if (first) text += "   " + head + "\n";
  return text;
}

// Joins the introduction, the option sections, the fill-in tokens and the notes. The result is
// plain text and not a printf format: it contains %tn, %% and single percent signs meant for the
// reader, so it has to be printed as an argument or a string, never as the format itself.
std::string BuildUsage() {
  // The defaults and limits named in these rows are only text, so a change in the option handling
  // has to be repeated here by hand. Mind the commas between description lines: C++ joins
  // neighbouring literals, so a forgotten comma merges two lines into one without an error.
  const std::vector<Section> sections = {
      {"-OPTIONS-",
       {{"-?", {"Shows this help."}},
        {"-cmdFile:<files>", {"Reads options from files (separated by ';')."}},
        {"OR", {}},
        {"@<files>", {"Same as -cmdFile."}}}},
      {"-JOB OPTIONS-",
       {{"-jobName:<name>", {"Name of the job, default is taskSubmit."}},
        {"-description:<string>", {"Description of the job, default is the", "command line."}},
        {"-priority:<number>", {"Priority of the job, default is 50."}},
        {"-workPath:<folder>",
         {"Working folder for tasksubmit and servers.", "Used to resolve relative paths for running",
          "the executable.", "Default for tasksubmit is the current path.",
          "Default for the Servers is Quillstone's."}},
        {"-logPath:<folder>", {"Folder of the task logs on the servers."}},
        {"-showOutput:<files>", {"Outputs shown by the monitors", "(separated by ';')."}}}},
      {"-SUBMIT OPTIONS-",
       {{"-dependencies:<job handles>", {"Jobs this job depends on", "(separated by ',')."}},
        {"-timeout:<minutes>", {"Task time-out, default is 60 minutes."}},
        {"-attach", {"Zips the executable and sends it with the job."}},
        {"-progress", {"Follows the job's progress until it ends."}},
        {"-suspended", {"Submits the job suspended."}},
        {"-leaveInQueue", {"Leaves the job in the queue when complete."}},
        {"-archive", {"Archives the job on completion."}},
        {"OR", {}},
        {"-archive:<days>",
         {"Archives the job so many days", "(1 or more) after job completion.", "Default is to use manager settings.",
          "(Ignored when -leaveInQueue is used)"}},
        {"-delete", {"Deletes the job on completion."}},
        {"OR", {}},
        {"-delete:<days>",
         {"Deletes the job so many days", "(1 or more) after job completion.", "Default is to use manager settings.",
          "(Ignored when -leaveInQueue is used)", "(Ignored when -archive is used)"}},
        {"-dontBlockTasks", {"Turns task blocking off."}},
        {"OR", {}},
        {"-blockTasks", {"Forces task blocking."}},
        {"-userRights", {"Runs the tasks with the submitter's rights."}},
        {"-perServer",
         {"Creates separate jobs that are identical", "to this job, and assigns one to each",
          "server assigned to this job.  Each server", "will perform the same tasks as the others."}}}},
      {"-NETWORK OPTIONS-",
       {{"-manager:<name>", {"Manager name, default is automatic search."}},
        {"-port:<number>", {"Conduit port of the manager."}},
        {"-servers:<servers>", {"Servers of the job (separated by ',').", "(Ignored if a group is used)"}},
        {"-serverCount:<number>", {"Most servers working on the job at once."}},
        {"-group:<group>", {"Server group of the job."}}}},
      {"-PARAMETERS-",
       {{"-taskList:<file>", {"Task table file (columns separated by tabs)."}},
        {"-taskName:<index>", {"Task name column of the task table.", "0=Unnamed, 1-X=column index in the file"}},
        {"-numTasks:<number>", {"Number of tasks, default is 1.", "(Ignored if -taskList is used)"}},
        {"-tp_start:<number>", {"First value of the tasks, default is 1.", "(Ignored if -taskList is used)"}},
        {"-tp_jump:<number>", {"Increment of the tasks, default is 1.", "(Ignored if -taskList is used)"}},
        {"-jobParamFile:<file>",
         {"Job parameter file (two columns, tab).", "The first colum is the parameter's name.",
          "The second column is the parameter's value."}}}},
      {"-NOTIFICATION OPTIONS-",
       {{"-emailFrom:<address>", {"Sender of the mails."}},
        {"-emailTo:<address>", {"Recipient of the mails."}},
        {"-emailServer:<server>", {"Mail server."}},
        {"-emailCompletion", {"Sends a mail on job completion."}},
        {"-emailFailure", {"Sends a mail on task failure."}},
        {"-emailProgress:<number>", {"Sends a mail after every Nth completed task."}}}},
  };

  std::string text = "\nTASKSUBMIT <options> executable_to_run <executable parameters>\n\n";
  text += "Submits a command line job to Quillstone.\n\n\n";
  for (const Section& section : sections) {
    text += "\n" + Centred(section.title) + "\n\n";
    for (const OptionHelp& option : section.options) text += OptionLines(option);
  }
  text += "\n" + Centred("-FILL-IN TOKENS-") + "\n\n";
  text += "   Placeholder tokens that are replaced while calling executable.\n";
  text += "   These are evaluated on a per server basis.\n";
  text += "   These are not recursive.  For example, %tp1 cannot evaluate to\n";
  text += "   contain a fill-in token itself.\n\n";
  // Kept apart from the sections because an explanation is printed between the title and the rows.
  // The tokens reuse the option row type, which puts their descriptions in the same column.
  const std::vector<OptionHelp> tokens = {
      {"%tpX", {"Task parameter X from the task list.", "X, column index in the task list file.",
                "Rows correspond to the current task #."}},
      {"%*tpX", {"Same as %tpX.", "*, number of 0 padded digits to use."}},
      {"%tn", {"Task number of the assigned task."}},
      {"%*tn", {"Same as %tn.", "*, number of 0 padded digits to use."}},
      {"%jpX", {"Parameter X from the job parameter file.", "X, row index in the job parameter file."}},
      {"%*jpX", {"Same as %jpX.", "*, number of 0 padded digits to use."}},
      {"%%", {"A single %, where the text after it would", "otherwise make a token (100%%tn)."}},
  };
  for (const OptionHelp& token : tokens) text += OptionLines(token);
  text += "\n   Any other % is passed on as it stands (100%, %T).\n";
  text += "   The command and its parameters reach the servers as typed.\n";
  text += "\n" + Centred("-NOTES-") + "\n\n";
  text += "   Options are not case-sensitive.\n";
  text += "   Only the FIRST occurrence of cmdFile/@ is used, the others are ignored.\n";
  text += "   Only the LAST occurrence of each other option is used.\n\n";
  return text;
}

}  // namespace

// Matches these two spellings exactly, including case: "-H" gives false, and so does the "-?" that
// the usage page lists.
bool IsHelpOption(const std::string& token) { return token == "--help" || token == "-h"; }

// Returns a reference to the one stored page, so repeated calls neither rebuild nor copy it, and
// callers may hold on to it while the program runs.
const std::string& Usage() {
  static const std::string text = BuildUsage();
  return text;
}

}  // namespace tasksubmit
