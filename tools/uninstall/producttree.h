// The uninstall tool's product tree: the installed products of the family, grouped by
// their group key, with check boxes kept consistent with the products' dependencies.
//
// CTreeCtrl holds the nodes and drives a ui::CheckTree; it reads the products once, from
// the engine's provider, when the dialog starts (FillTree), hands the checked products'
// codes to the engine's uninstaller and marks the products as the engine reports them.
// The engine is reached through an injectable factory, so the logic is tested with a fake
// engine and a fake tree. Every call runs on the user-interface thread.
//
// Ownership: the tree owns its top-level nodes, each node its children and its record.
// The records are copies the provider handed over; the tree deletes nothing of the
// engine's.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sweepcore/sweepcore.h"
#include "platform/ui/panel.h"

namespace removalkit {

using EngineFactory = sweepcore::IEngineObject* (*)(const char* name);

enum NodeState { kStateNormal = 0, kStateRemoving = 4, kStateNotRemoved = 5, kStateRemoved = 6 };

class CTreeCtrl;

struct CTreeNode {
  CTreeNode() = default;
  CTreeNode(const CTreeNode&) = delete;
  CTreeNode& operator=(const CTreeNode&) = delete;

  // One step of the being-removed animation (the dialog's timer calls it).
  void Animate();

  bool checked = false;
  std::unique_ptr<sweepcore::ProductRecord> record;
  int item = 0;  // the tree item's handle
  CTreeCtrl* tree = nullptr;
  CTreeNode* parent = nullptr;
  std::vector<std::unique_ptr<CTreeNode>> children;
  bool group = false;
  int image = -1;
  int state = kStateNormal;
};

class CTreeCtrl {
 public:
  // view: the tree control; panel: the dialog (its Uninstall button and the question
  // box); busy: the dialog's flag, set while a removal runs.
  CTreeCtrl(ui::CheckTree& view, ui::Panel& panel, const std::atomic<bool>& busy, EngineFactory engine);
  CTreeCtrl(const CTreeCtrl&) = delete;
  CTreeCtrl& operator=(const CTreeCtrl&) = delete;

  // Gives the control the focus and routes its check-box clicks to OnClick.
  void SubclassWindow();
  // Reads the products and builds the nodes and the items.
  void FillTree();

  CTreeNode* FindNodeByCode(const std::wstring& code) const;
  CTreeNode* FindNodeByItem(int item) const;
  // Sets or clears the node, its children and the products it depends on (see the
  // dependency rules in the .cpp); each node is visited once per call, so products that
  // depend on each other end the walk.
  void SetCheck(CTreeNode* node, bool value);
  // Asks before a product that unchecked products use is checked; false when the user
  // cancelled.
  bool ConfirmCheck(CTreeNode* node);
  bool AnyChecked() const;
  // Starts the removal of every checked product, the products that use another chosen
  // product before it (libraries last); false when none is checked (or the engine refused).
  bool UninstallChecked();
  // The codes reordered so that each comes after every code in the list that depends on it;
  // tree order otherwise, and for products that depend on each other.
  std::vector<std::wstring> DependantsFirst(std::vector<std::wstring> codes) const;
  void UpdateNode(const sweepcore::UninstallEvent& event);
  // The node being removed, or null.
  CTreeNode* Removing() const { return removing_; }

  // A click on an item's check box: ignored while busy, else OnCheckClick.
  void OnClick(int item);
  void OnCheckClick(int item);

  const std::vector<std::unique_ptr<CTreeNode>>& TopLevel() const { return top_; }
  ui::CheckTree& View() { return view_; }
  int IconImage(int iconId) const;

  // The image of an icon location "path,index" (split at the last comma; no comma: index
  // 0); -1 when the file gives none.
  int AddProductIcon(const std::wstring& location);
  static void SplitIconLocation(const std::wstring& location, std::wstring* path, int* index);

 private:
  sweepcore::IProductDataProvider* Provider() const;
  void SetCheckOnce(CTreeNode* node, bool value, std::set<CTreeNode*>& visited);
  void Insert(CTreeNode* node);
  static bool AnyCheckedBelow(const CTreeNode& node);

  ui::CheckTree& view_;
  ui::Panel& panel_;
  const std::atomic<bool>& busy_;
  EngineFactory engine_;
  std::map<int, int> icons_;  // icon id -> image index
  std::vector<std::unique_ptr<CTreeNode>> top_;
  std::map<int, CTreeNode*> byItem_;
  CTreeNode* removing_ = nullptr;
};

}  // namespace removalkit
