// A fake check-box tree, a fake dialog panel and a fake uninstall engine for the uninstall
// tool's logic.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/sweepcore/sweepcore.h"
#include "platform/ui/panel.h"

namespace fakes {

// Item ids count from 1: AddItem returns the new size, so the first item is 1 and sits at index 0.
// Items are only appended, so an id stays valid, but a reference from Named can dangle after the
// next AddItem, which may move the vector's storage.
class Tree : public ui::CheckTree {
 public:
  struct Item {
    int parent = 0;
    std::wstring text;
    int image = -1;
    bool checked = false;
    bool expanded = false;
  };
  int AddItem(int parent, const std::wstring& text, int image) override {
    items.push_back(Item{parent, text, image, false, false});
    return static_cast<int>(items.size());
  }
  std::wstring ItemText(int item) const override { return At(item).text; }
  void SetChecked(int item, bool on) override { At(item).checked = on; }
  bool IsChecked(int item) const override { return At(item).checked; }
  void SetImage(int item, int image) override { At(item).image = image; }
  int Image(int item) const override { return At(item).image; }
  void Expand(int item) override { At(item).expanded = true; }
  void Select(int item) override { selected = item; }
  void ScrollToTop(int item) override { top = item; }
  void Focus() override {}
  // Every request is logged, even a failing one. A path containing "missing" gets -1 and uses up
  // no number; the others take the next number from the counter shared with AddImageXpm, so
  // loading the same file twice gives two different images.
  int AddImageFile(const std::wstring& path, int index) override {
    files.push_back({path, index});
    return path.find(L"missing") != std::wstring::npos ? -1 : images++;
  }
  int AddImageXpm(const char* const* xpm) override { return xpm != nullptr ? images++ : -1; }
  void OnCheckClick(std::function<void(int)> handler) override { onCheck = std::move(handler); }

  // The user clicks the check box of the item with this text.
  void Click(const std::wstring& text) {
    // The check mark is not toggled here: the handler gets the id (index 0 is passed as 1) and
    // must call SetChecked itself. Each item with this text is clicked, and without a handler
    // nothing happens.
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].text == text && onCheck) onCheck(static_cast<int>(i + 1));
    }
  }
  // The first match counts. An unknown text also gives false, so a misspelled name would satisfy a
  // test that expects an unchecked item.
  bool Checked(const std::wstring& text) const {
    for (const Item& i : items) {
      if (i.text == text) return i.checked;
    }
    return false;
  }
  const Item& Named(const std::wstring& text) const {
    for (const Item& i : items) {
      if (i.text == text) return i;
    }
    // Static, so that the returned reference outlives the call; its image is -1 and its parent 0.
    static Item none;
    return none;
  }

  std::vector<Item> items;
  std::vector<std::pair<std::wstring, int>> files;
  int images = 0;
  int selected = 0;
  int top = 0;
  std::function<void(int)> onCheck;

 private:
  // An id of 0 becomes a huge index after the cast, so at() throws instead of reading outside the
  // vector.
  Item& At(int item) { return items.at(static_cast<size_t>(item - 1)); }
  const Item& At(int item) const { return items.at(static_cast<size_t>(item - 1)); }
};

class Panel : public ui::Panel {
 public:
  void SetTitle(const std::wstring& t) override { title = t; }
  void SetIconXpm(const char* const* xpm) override { icon = xpm; }
  void SetText(int id, const std::wstring& text) override { texts[id] = text; }
  std::wstring Text(int id) const override {
    auto it = texts.find(id);
    return it != texts.end() ? it->second : std::wstring();
  }
  // Stored inverted, so a control that was never touched has no entry and counts as enabled; Show
  // and IsShown work the same way.
  void Enable(int id, bool on) override { disabled[id] = !on; }
  bool IsEnabled(int id) const override {
    auto it = disabled.find(id);
    return it == disabled.end() || !it->second;
  }
  void Show(int id, bool on) override { hidden[id] = !on; }
  bool IsShown(int id) const override {
    auto it = hidden.find(id);
    return it == hidden.end() || !it->second;
  }
  // The whole sequence is kept, so a test can compare each step; Progress returns only the latest,
  // or 0 before the first.
  void SetProgress(int id, int position) override { progress[id].push_back(position); }
  int Progress(int id) const override {
    auto it = progress.find(id);
    return it != progress.end() && !it->second.empty() ? it->second.back() : 0;
  }
  ui::CheckTree& Tree(int) override { return tree; }
  // Nothing ticks: the entry only shows that the timer is running, and starting it again replaces
  // the period.
  void StartTimer(int id, int periodMs) override { timers[id] = periodMs; }
  void StopTimer(int id) override { timers.erase(id); }
  // Returns at once with the answer set beforehand, and logs the question as caption, bar, text.
  int Confirm(const std::wstring& text, const std::wstring& caption) override {
    questions.push_back(caption + L"|" + text);
    return answer;
  }
  void End(int code) override { ended = code; }

  fakes::Tree tree;
  std::wstring title;
  const char* const* icon = nullptr;
  std::map<int, std::wstring> texts;
  std::map<int, bool> disabled, hidden;
  std::map<int, std::vector<int>> progress;
  std::map<int, int> timers;
  std::vector<std::wstring> questions;
  int answer = ui::kIdOk;
  int ended = -1;
};

// The entries of subs and depends are product codes, not names.
struct Product {
  std::wstring code, name, group, groupName, icon;
  std::vector<std::wstring> subs, depends;
};

// The provider answers from a product table; sub-products are listed only under their
// parent. The uninstaller records what it was asked.
class Engine : public sweepcore::IProductDataProvider, public sweepcore::IProductUninstaller {
 public:
  std::vector<Product> products;
  std::vector<std::vector<std::wstring>> runs;
  int cancels = 0;
  sweepcore::UninstallCallback callback = nullptr;

  const Product* Find(const std::wstring& code) const {
    for (const Product& p : products) {
      if (p.code == code) return &p;
    }
    return nullptr;
  }
  std::unique_ptr<sweepcore::ProductRecord> Record(const Product& p) const {
    auto r = std::make_unique<sweepcore::ProductRecord>();
    r->groupKey = p.group;
    r->groupName = p.groupName;
    r->productCode = p.code;
    r->productName = p.name;
    r->iconLocation = p.icon;
    r->hasSubProducts = !p.subs.empty();
    return r;
  }
  bool IsSub(const std::wstring& code) const {
    for (const Product& p : products) {
      for (const std::wstring& s : p.subs) {
        if (s == code) return true;
      }
    }
    return false;
  }
  // Appends to the list without clearing it, in table order.
  void GetProducts(sweepcore::ProductList& list) override {
    for (const Product& p : products) {
      if (!IsSub(p.code)) list.push_back(Record(p));
    }
  }
  void GetSubProducts(const std::wstring& code, sweepcore::ProductList& list) override {
    if (const Product* p = Find(code)) {
      // A code without a product in the table is skipped, though Record still reports
      // hasSubProducts for the parent.
      for (const std::wstring& s : p->subs) {
        if (const Product* sub = Find(s)) list.push_back(Record(*sub));
      }
    }
  }
  // Searches the depends lists backwards: if two products name QS-LIB, asking for QS-LIB lists
  // both.
  void GetDependents(const std::wstring& code, sweepcore::ProductList& list) override {
    for (const Product& p : products) {
      for (const std::wstring& d : p.depends) {
        if (d == code) list.push_back(Record(p));
      }
    }
  }
  void GetDependencies(const std::wstring& code, sweepcore::ProductList& list) override {
    if (const Product* p = Find(code)) {
      for (const std::wstring& d : p->depends) {
        if (const Product* dep = Find(d)) list.push_back(Record(*dep));
      }
    }
  }
  void RegisterCallback(sweepcore::UninstallCallback cb) override { callback = cb; }
  // Only logs the codes and accepts the run; no event is sent, so a test must deliver the events
  // itself.
  bool Uninstall(std::vector<std::wstring> codes) override {
    runs.push_back(std::move(codes));
    return true;
  }
  void Cancel() override { ++cancels; }
};

// Returns a reference so that a test can set the pointer. It does not own the engine, so it must
// be reset before that engine is destroyed.
inline Engine*& CurrentEngine() {
  static Engine* engine = nullptr;
  return engine;
}

inline sweepcore::IEngineObject* Factory(const char* name) {
  Engine* e = CurrentEngine();
  if (e == nullptr) return nullptr;
  // Engine has two interface bases, so the cast selects the one that was asked for before the
  // conversion to the return type.
  if (std::string(name) == "IProductDataProvider") return static_cast<sweepcore::IProductDataProvider*>(e);
  if (std::string(name) == "IProductUninstaller") return static_cast<sweepcore::IProductUninstaller*>(e);
  return nullptr;
}

}  // namespace fakes
