// The uninstall tool's texts (English) and its four small icons, drawn as XPM.
#include "tools/uninstall/removalkitres.h"

namespace removalkit {

// Maps the tool's numeric ids to its fixed texts and to icons held as XPM string tables. Both
// lookups return pointers to static data, so callers free nothing and may keep them. An unknown id
// gives an empty text from ResString but null from ResIcon, which callers have to test for.
const wchar_t* ResString(int id) {
  switch (id) {
    case kStrStarting: return L"Removing the selected products...";
    case kStrTitle: return L"Uninstall Products";
    case kStrStop: return L"Stop";
    // A format for two ints, the handled count first: 3 and 8 give "3 of 8 products handled".
    case kStrProgress: return L"%d of %d products handled";
    case kStrRemoving: return L"Removing %s...";
    case kStrClose: return L"Close";
    case kStrFailed: return L"The removal failed or was cancelled: not every product was removed.";
    case kStrDependents:
      // ConfirmCheck ends each list entry with a newline, so the single one after the list is
      // enough to leave a blank line before the closing question.
      return L"These installed products use %s:\n\n%s\nThey may stop working once %s is removed. Remove it anyway?";
    case kStrNeedAdmin: return L"Removing products needs administrator rights: run the uninstall tool as root.";
    case kStrConfirmTitle: return L"Confirm Removal";
    case kStrUninstallButton: return L"&Uninstall";
    case kStrCancelButton: return L"Cancel";
    default: return L"";
  }
}

namespace {

// A product: a blue frame holding three yellow bars, made of three kinds of row.
const char kProgramEdge[] = "................";
// Each pixel row must be exactly 16 characters, the width given in the header "16 16 3 1": width,
// height, colours, characters per pixel.
const char kProgramFrame[] = ".bbbbbbbbbbbbbb.";
const char kProgramBar[] = ".bbyyyyyyyyyybb.";

// One header, three colour lines and 16 rows: two edges, two closing frame rows and three groups
// of four. Adding a row or a colour means changing the header too. The colour None makes a pixel
// transparent.
const char* const kProgram[] = {
    "16 16 3 1",
    ". c None",
    "b c #284678",
    "y c #E6C850",
    kProgramEdge,
    kProgramFrame, kProgramFrame, kProgramBar, kProgramBar,
    kProgramFrame, kProgramFrame, kProgramBar, kProgramBar,
    kProgramFrame, kProgramFrame, kProgramBar, kProgramBar,
    kProgramFrame, kProgramFrame,
    kProgramEdge,
};

// Not removed: a red cross.
const char* const kNotRemoved[] = {
    "16 16 2 1",
    ". c None",
    "r c #C81E1E",
    "................",
    ".rr..........rr.",
    ".rrr........rrr.",
    "..rrr......rrr..",
    "...rrr....rrr...",
    "....rrr..rrr....",
    ".....rrrrrr.....",
    "......rrrr......",
    "......rrrr......",
    ".....rrrrrr.....",
    "....rrr..rrr....",
    "...rrr....rrr...",
    "..rrr......rrr..",
    ".rrr........rrr.",
    ".rr..........rr.",
    "................",
};

// Removed: a green tick.
const char* const kRemoved[] = {
    "16 16 2 1",
    ". c None",
    "g c #1E9628",
    "................",
    "..............gg",
    ".............ggg",
    "............ggg.",
    "...........ggg..",
    "..........ggg...",
    ".........ggg....",
    "gg......ggg.....",
    "ggg....ggg......",
    ".ggg..ggg.......",
    "..gggggg........",
    "...gggg.........",
    "....gg..........",
    "................",
    "................",
    "................",
};

// Being removed: an orange hourglass.
const char* const kRemoving[] = {
    "16 16 2 1",
    ". c None",
    "o c #E68214",
    "................",
    "..oooooooooooo..",
    "..oooooooooooo..",
    "...oooooooooo...",
    "....oooooooo....",
    ".....oooooo.....",
    "......oooo......",
    ".......oo.......",
    ".......oo.......",
    "......oooo......",
    ".....oooooo.....",
    "....oooooooo....",
    "...oooooooooo...",
    "..oooooooooooo..",
    "..oooooooooooo..",
    "................",
};

}  // namespace

// The returned pointer carries no length; a reader learns the number of strings from the table's
// own header. FillTree turns a null result into image -1.
const char* const* ResIcon(int id) {
  switch (id) {
    case kIconProgram: return kProgram;
    case kIconNotRemoved: return kNotRemoved;
    case kIconRemoved: return kRemoved;
    case kIconRemoving: return kRemoving;
    default: return nullptr;
  }
}

}  // namespace removalkit
