// A report list's columns without a window: header items laid out left to right in
// display order, each as wide as its column, 20 pixels high.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/ui/painter.h"

struct FakeColumns : ui::ReportColumns {
  struct Col {
    std::wstring text;
    int format = 0, width = 0;
    int64_t data = 0;
  };
  std::vector<Col> cols;   // by header index
  std::vector<int> order;  // display position -> header index

  int ColumnCount() const override { return static_cast<int>(cols.size()); }
  int InsertColumn(int at, const std::wstring& text, int format, int width) override {
    at = std::clamp(at, 0, ColumnCount());
    cols.insert(cols.begin() + at, Col{text, format, width, 0});
    for (int& h : order) h += h >= at ? 1 : 0;
    // A new column shows at the display position of its header index.
    order.insert(order.begin() + std::min<size_t>(static_cast<size_t>(at), order.size()), at);
    return at;
  }
  void DeleteColumn(int index) override {
    cols.erase(cols.begin() + index);
    order.erase(std::find(order.begin(), order.end(), index));
    for (int& h : order) h -= h > index ? 1 : 0;
  }
  std::wstring ColumnText(int i) const override { return cols[static_cast<size_t>(i)].text; }
  int ColumnFormat(int i) const override { return cols[static_cast<size_t>(i)].format; }
  void SetColumnFormat(int i, int f) override { cols[static_cast<size_t>(i)].format = f; }
  int ColumnWidth(int i) const override { return cols[static_cast<size_t>(i)].width; }
  int64_t ColumnData(int i) const override { return cols[static_cast<size_t>(i)].data; }
  void SetColumnData(int i, int64_t d) override { cols[static_cast<size_t>(i)].data = d; }
  std::vector<int> ColumnOrder() const override { return order; }
  ui::Rect HeaderItemRect(int index) const override {
    int x = 0;
    for (int h : order) {
      if (h == index) return ui::Rect{x, 0, cols[static_cast<size_t>(h)].width, 20};
      x += cols[static_cast<size_t>(h)].width;
    }
    return ui::Rect{};
  }
  int HeaderHeight() const override { return 20; }
  // Moves the column shown at display position from to position to (a header drag).
  void Move(int from, int to) {
    const int h = order[static_cast<size_t>(from)];
    order.erase(order.begin() + from);
    order.insert(order.begin() + to, h);
  }
};
