// The product tree's logic (producttree.h).
//
// Dependency rules of SetCheck: checking a product also checks each product it depends
// on, when every installed product that uses that one and shows in the tree is checked or
// removed (so a library goes with its last user); clearing a product clears the products
// it depends on and every ancestor. The walk remembers the nodes it has set, so a cycle of
// dependencies ends.
#include "tools/uninstall/producttree.h"

#include <cwchar>

#include "foundation/core/wformat.h"
#include "tools/uninstall/removalkitres.h"

namespace removalkit {

namespace {

// Builds the tree of installed products, keeps its check boxes in step with the products'
// dependencies and turns the checked ones into an ordered removal list. FillTree creates the nodes
// first and then the view items, and fills the map from item handle to node that clicks are
// resolved through. A click goes from OnClick through ConfirmCheck to SetCheck, which writes node
// and box together. UninstallChecked collects the codes and passes them through DependantsFirst to
// the engine, whose events come back through UpdateNode. Both sides share the nodes' checked and
// state fields, and a removed product can't be checked again.
std::wstring TrimBlanks(const std::wstring& s) {
  const size_t a = s.find_first_not_of(L" \t");
  if (a == std::wstring::npos) return {};
  const size_t b = s.find_last_not_of(L" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

// Swaps the item between its own image and the removing icon, one swap per call. UpdateNode shows
// the removing icon first, so the first step brings the product's own image back. Once a result
// has changed the state, a late call does nothing and the result icon stays.
void CTreeNode::Animate() {
  if (state != kStateRemoving || tree == nullptr) return;
  ui::CheckTree& view = tree->View();
  view.SetImage(item, view.Image(item) == image ? tree->IconImage(kIconRemoving) : image);
}

// View, panel and busy flag are kept as references: all three must outlive the tree, and a change
// of the flag is seen at the next click.
CTreeCtrl::CTreeCtrl(ui::CheckTree& view, ui::Panel& panel, const std::atomic<bool>& busy, EngineFactory engine)
    : view_(view), panel_(panel), busy_(busy), engine_(engine) {}

void CTreeCtrl::SubclassWindow() {
  view_.OnCheckClick([this](int item) { OnClick(item); });
  view_.Focus();
}

// Asks the factory anew on each call. The cast gives null when the factory returns null or an
// object without this interface, so callers must test the result.
sweepcore::IProductDataProvider* CTreeCtrl::Provider() const {
  return dynamic_cast<sweepcore::IProductDataProvider*>(engine_("IProductDataProvider"));
}

int CTreeCtrl::IconImage(int iconId) const {
  auto it = icons_.find(iconId);
  return it != icons_.end() ? it->second : -1;
}

void CTreeCtrl::FillTree() {
  sweepcore::IProductDataProvider* provider = Provider();
  if (provider == nullptr) return;
  sweepcore::ProductList products;
  provider->GetProducts(products);
  for (auto& record : products) {
    if (record == nullptr) continue;
    auto node = std::make_unique<CTreeNode>();
    node->tree = this;
    // A linear search by key finds the group; the first product with a new key creates it and
    // supplies its name. Nodes live behind unique_ptr, so the raw parent pointers stay valid while
    // the vectors grow.
    CTreeNode* groupNode = nullptr;
    for (auto& top : top_) {
      if (top->record->groupKey == record->groupKey) {
        groupNode = top.get();
        break;
      }
    }
    if (groupNode == nullptr) {
      auto g = std::make_unique<CTreeNode>();
      g->record = std::make_unique<sweepcore::ProductRecord>();
      g->record->groupKey = record->groupKey;
      g->record->groupName = record->groupName;
      g->group = true;
      g->tree = this;
      groupNode = g.get();
      top_.push_back(std::move(g));
    }
    if (record->hasSubProducts) {
      sweepcore::ProductList subs;
      provider->GetSubProducts(record->productCode, subs);
      for (auto& sub : subs) {
        if (sub == nullptr) continue;
        auto child = std::make_unique<CTreeNode>();
        child->tree = this;
        child->parent = node.get();
        child->record = std::move(sub);
        node->children.push_back(std::move(child));
      }
    }
    // The record is moved only here, after its group key, sub-product flag and product code have
    // been read.
    node->record = std::move(record);
    node->parent = groupNode;
    groupNode->children.push_back(std::move(node));
  }

  // The items.
  for (int id : {kIconProgram, kIconNotRemoved, kIconRemoved, kIconRemoving}) {
    // The icons must be loaded before the Insert calls below, which look up kIconProgram as the
    // default image. An icon without data is stored as -1.
    const char* const* xpm = ResIcon(id);
    icons_[id] = xpm != nullptr ? view_.AddImageXpm(xpm) : -1;
  }
  for (auto& top : top_) {
    Insert(top.get());
    view_.Expand(top->item);
  }
  if (!top_.empty()) view_.ScrollToTop(top_.front()->item);
}

void CTreeCtrl::Insert(CTreeNode* node) {
  int image = IconImage(kIconProgram);
  std::wstring text;
  if (node->group) {
    text = node->record->groupName;
  } else {
    text = node->record->productName;
    const std::wstring location = TrimBlanks(node->record->iconLocation);
    if (!location.empty()) image = AddProductIcon(location);
  }
  // The parent's item handle must exist already, which is why a node is added before its children;
  // a top-level node passes 0.
  node->item = view_.AddItem(node->parent != nullptr ? node->parent->item : 0, text, image);
  // The image is read back from the view, because Animate compares against what the view reports.
  node->image = view_.Image(node->item);
  view_.SetChecked(node->item, node->checked);
  byItem_[node->item] = node;
  for (auto& child : node->children) Insert(child.get());
  view_.Expand(node->item);
}

// Splitting at the last comma keeps earlier commas in the path: "/opt/a,b.png,3" gives
// "/opt/a,b.png" and 3.
void CTreeCtrl::SplitIconLocation(const std::wstring& location, std::wstring* path, int* index) {
  const size_t comma = location.rfind(L',');
  *index = 0;
  if (comma == std::wstring::npos) {
    *path = location;
    return;
  }
  *path = location.substr(0, comma);
  const std::wstring number = TrimBlanks(location.substr(comma + 1));
  wchar_t* end = nullptr;
  const long value = std::wcstol(number.c_str(), &end, 10);
  // The index stays 0 when no digits were read or the number is outside 0 to 65535, so ",x", ",-1"
  // and ",70000" all give 0.
  if (end != number.c_str() && value >= 0 && value <= 0xFFFF) *index = static_cast<int>(value);
}

int CTreeCtrl::AddProductIcon(const std::wstring& location) {
  std::wstring path;
  int index = 0;
  SplitIconLocation(location, &path, &index);
  return view_.AddImageFile(path, index);
}

// Depth-first search with an explicit stack. Pushing in reverse makes nodes pop in tree order, so
// the first match in that order wins if a code occurs twice. Groups are skipped because their
// records carry only a key and a name.
CTreeNode* CTreeCtrl::FindNodeByCode(const std::wstring& code) const {
  std::vector<CTreeNode*> stack;
  for (auto it = top_.rbegin(); it != top_.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    CTreeNode* node = stack.back();
    stack.pop_back();
    if (!node->group && node->record->productCode == code) return node;
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

CTreeNode* CTreeCtrl::FindNodeByItem(int item) const {
  auto it = byItem_.find(item);
  return it != byItem_.end() ? it->second : nullptr;
}

void CTreeCtrl::SetCheck(CTreeNode* node, bool value) {
  std::set<CTreeNode*> visited;
  SetCheckOnce(node, value, visited);
}

void CTreeCtrl::SetCheckOnce(CTreeNode* node, bool value, std::set<CTreeNode*>& visited) {
  if (node == nullptr || node->state == kStateRemoved) return;
  if (!visited.insert(node).second) return;
  // Set before the dependencies are examined: the test of a library's users below reads this flag,
  // and this node is one of those users.
  node->checked = value;
  view_.SetChecked(node->item, value);
  for (auto& child : node->children) SetCheckOnce(child.get(), value, visited);

  sweepcore::IProductDataProvider* provider = Provider();
  if (!node->group && provider != nullptr) {
    sweepcore::ProductList dependencies;
    provider->GetDependencies(node->record->productCode, dependencies);
    for (const auto& dep : dependencies) {
      CTreeNode* depNode = dep != nullptr ? FindNodeByCode(dep->productCode) : nullptr;
      if (depNode == nullptr) continue;
      if (!value) {
        SetCheckOnce(depNode, false, visited);
        continue;
      }
      sweepcore::ProductList users;
      provider->GetDependents(dep->productCode, users);
      // Say A and B both use L. Checking A leaves L clear while B is unchecked; checking B then
      // finds both chosen and checks L. Clearing A later clears L again, though B stays checked.
      // Users that aren't in the tree don't hold L back.
      bool allChosen = true;
      for (const auto& user : users) {
        const CTreeNode* userNode = user != nullptr ? FindNodeByCode(user->productCode) : nullptr;
        if (userNode != nullptr && !userNode->checked && userNode->state != kStateRemoved) allChosen = false;
      }
      if (allChosen) SetCheckOnce(depNode, true, visited);
    }
  }

  if (!value) {
    // Only the ancestors' own boxes are cleared; their other children keep theirs. The climb stops
    // at the first ancestor whose box is already clear.
    for (CTreeNode* up = node->parent; up != nullptr && view_.IsChecked(up->item); up = up->parent) {
      up->checked = false;
      view_.SetChecked(up->item, false);
    }
  }
}

// Lists the users that are in the tree, unchecked and not yet removed. With none there is no
// question and the answer is true; otherwise any reply but kIdCancel counts as consent.
bool CTreeCtrl::ConfirmCheck(CTreeNode* node) {
  if (node == nullptr || node->group || node->record->productCode.empty()) return true;
  sweepcore::IProductDataProvider* provider = Provider();
  if (provider == nullptr) return true;
  sweepcore::ProductList users;
  provider->GetDependents(node->record->productCode, users);
  std::wstring list;
  int n = 0;
  for (const auto& user : users) {
    const CTreeNode* userNode = user != nullptr ? FindNodeByCode(user->productCode) : nullptr;
    if (userNode == nullptr || userNode->checked || userNode->state == kStateRemoved) continue;
    list += fc::WFormat(L"%d. %s\n", ++n, user->productName.c_str());
  }
  if (n == 0) return true;
  const std::wstring& name = node->record->productName;
  // The arguments must match the placeholders of kStrDependents in order: product, list, product.
  const std::wstring text = fc::WFormat(ResString(kStrDependents), name.c_str(), list.c_str(), name.c_str());
  return panel_.Confirm(text, ResString(kStrConfirmTitle)) != ui::kIdCancel;
}

bool CTreeCtrl::AnyCheckedBelow(const CTreeNode& node) {
  if (node.checked) return true;
  for (const auto& child : node.children) {
    if (AnyCheckedBelow(*child)) return true;
  }
  return false;
}

bool CTreeCtrl::AnyChecked() const {
  for (const auto& top : top_) {
    if (AnyCheckedBelow(*top)) return true;
  }
  return false;
}

bool CTreeCtrl::UninstallChecked() {
  std::vector<std::wstring> codes;
  std::vector<const CTreeNode*> stack;
  for (auto it = top_.rbegin(); it != top_.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    const CTreeNode* node = stack.back();
    stack.pop_back();
    // The walk yields codes in tree order, which DependantsFirst keeps wherever dependencies
    // allow. Groups have no product to remove.
    if (node->checked && !node->group) codes.push_back(node->record->productCode);
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(it->get());
  }
  if (codes.empty()) return false;
  codes = DependantsFirst(std::move(codes));
  auto* uninstaller = dynamic_cast<sweepcore::IProductUninstaller*>(engine_("IProductUninstaller"));
  return uninstaller != nullptr && uninstaller->Uninstall(std::move(codes));
}

std::vector<std::wstring> CTreeCtrl::DependantsFirst(std::vector<std::wstring> codes) const {
  // Which of the chosen products each chosen product uses.
  sweepcore::IProductDataProvider* provider = Provider();
  std::map<std::wstring, std::set<std::wstring>> uses;
  const std::set<std::wstring> chosen(codes.begin(), codes.end());
  for (const std::wstring& code : codes) {
    if (provider == nullptr) break;
    sweepcore::ProductList dependencies;
    provider->GetDependencies(code, dependencies);
    for (const auto& dep : dependencies) {
      // Only links between two chosen products count, so a library outside the list can't affect
      // the order. Without a provider there are no links and the list comes back unchanged.
      if (dep != nullptr && dep->productCode != code && chosen.count(dep->productCode) != 0) {
        uses[code].insert(dep->productCode);
      }
    }
  }
  // Repeatedly take the first product (in tree order) that no product still waiting uses,
  // so a library follows every chosen product that uses it and a run stopped half-way never
  // leaves a product without its library. Products that use each other go in tree order.
  std::vector<std::wstring> ordered;
  std::vector<std::wstring> waiting = std::move(codes);
  while (!waiting.empty()) {
    // With L, A, B where A uses L and B uses A, the rounds pick B, then A, then L. If every
    // waiting product is used by another, index 0 stays the pick, so each round still removes one
    // and the loop ends.
    size_t pick = 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
      bool used = false;
      for (size_t j = 0; j < waiting.size() && !used; ++j) {
        used = j != i && uses[waiting[j]].count(waiting[i]) != 0;
      }
      if (!used) {
        pick = i;
        break;
      }
    }
    ordered.push_back(waiting[pick]);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return ordered;
}

void CTreeCtrl::UpdateNode(const sweepcore::UninstallEvent& event) {
  // Only the removing event is matched by code; the result that follows applies to the remembered
  // node. If the code isn't in the tree, removing_ is null and that result is ignored too.
  if (event.type == sweepcore::kEventRemoving) removing_ = FindNodeByCode(event.code);
  if (removing_ == nullptr) return;
  switch (event.type) {
    case sweepcore::kEventRemoving:
      removing_->state = kStateRemoving;
      view_.SetImage(removing_->item, IconImage(kIconRemoving));
      break;
    case sweepcore::kEventNotRemoved:
    case sweepcore::kEventRemoved: {
      const bool removed = event.type == sweepcore::kEventRemoved;
      removing_->state = removed ? kStateRemoved : kStateNotRemoved;
      view_.SetImage(removing_->item, IconImage(removed ? kIconRemoved : kIconNotRemoved));
      // Cleared directly rather than through SetCheck, which would also clear the children and the
      // products this one depends on.
      removing_->checked = false;
      view_.SetChecked(removing_->item, false);
      removing_ = nullptr;
      break;
    }
    default:
      break;
  }
}

void CTreeCtrl::OnClick(int item) {
  if (busy_.load()) return;
  OnCheckClick(item);
}

void CTreeCtrl::OnCheckClick(int item) {
  CTreeNode* node = FindNodeByItem(item);
  if (node == nullptr) return;
  if (node->state == kStateRemoved) {
    // SetCheck returns early for a removed node without touching its box, so the box is cleared
    // here.
    view_.SetChecked(item, false);
    view_.Select(item);
    return;
  }
  // The new value comes from the node, not from the view's box. After a refusal SetCheck writes
  // false, which leaves the box clear whatever the click did to it.
  const bool value = node->checked ? false : ConfirmCheck(node);
  SetCheck(node, value);
  view_.Select(item);
  view_.Expand(item);
  // Must follow SetCheck, since AnyChecked reads the flags it has just written.
  panel_.Enable(kIdUninstall, AnyChecked());
}

}  // namespace removalkit
