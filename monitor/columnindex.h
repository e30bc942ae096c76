// The three index spaces of a monitor list's columns, kept apart by type: a header index
// (the list column's own, logical index), a display position (left to right as shown,
// after the user reordered columns) and a record index (the column's place among the
// columns registered with the chooser). A column record is named on the wire and in the
// list's messages by its id (the string id of its caption), a fourth, plain number.
#pragma once

namespace monitor {

struct HeaderIndex {
  int value = -1;
  bool operator==(const HeaderIndex&) const = default;
};
struct DisplayPos {
  int value = -1;
  bool operator==(const DisplayPos&) const = default;
};
struct RecordIndex {
  int value = -1;
  bool operator==(const RecordIndex&) const = default;
  bool valid() const { return value >= 0; }
};

}  // namespace monitor
