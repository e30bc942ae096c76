// The uninstall engine's interface as the uninstall tool uses it: a product-data provider
// and an uninstaller, both reached by interface name through one factory.
//
// Our engine reads a product catalogue: one "*.product" file per installed product in the
// catalogue folder (SWEEPCORE_ROOT, default /var/lib/renderqueue/products/). See
// catalogue.h for the file format and the removal rules.
//
// Ownership: the engine objects are process-lifetime singletons; every request for one
// interface name returns the same object, and nobody deletes them. Lists are returned as
// owning containers, so a caller deletes nothing of the engine's.
//
// Threads: the provider may be called from any thread. Uninstall starts the removal on the
// engine's own thread ("sweepcore") and returns at once; every event reaches the
// registered callback on that thread, in the order 1, then for each product 4 followed by
// 6 or 5, then 2 (all removed) or 3 (a product not removed, or cancelled). A new run may
// start as soon as the last event is on its way; the callback itself must not call
// Uninstall (that would wait for the engine's own thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sweepcore {

struct ProductRecord {
  std::wstring groupKey;
  std::wstring groupName;
  std::wstring productCode;
  std::wstring productName;
  std::wstring iconLocation;  // "path,index"; empty for none
  bool hasSubProducts = false;
};
using ProductList = std::vector<std::unique_ptr<ProductRecord>>;

enum UninstallEventType : int32_t {
  kEventStarted = 1,
  kEventFinished = 2,
  kEventFailed = 3,  // failed or cancelled
  kEventRemoving = 4,
  kEventNotRemoved = 5,
  kEventRemoved = 6,
};

struct UninstallEvent {
  int32_t type = 0;
  std::wstring code;
  std::wstring name;
  int32_t total = 0;  // products in the run
  int32_t done = 0;   // products handled so far (removed or not)
};

using UninstallCallback = void (*)(UninstallEvent);

// Base of every engine object.
class IEngineObject {
 public:
  virtual ~IEngineObject() = default;
};

class IProductDataProvider : public IEngineObject {
 public:
  // The installed products that are not a sub-product of another, in code order.
  virtual void GetProducts(ProductList& list) = 0;
  virtual void GetSubProducts(const std::wstring& code, ProductList& list) = 0;
  // The installed products that depend on the code.
  virtual void GetDependents(const std::wstring& code, ProductList& list) = 0;
  // The installed products the code depends on.
  virtual void GetDependencies(const std::wstring& code, ProductList& list) = 0;
};

class IProductUninstaller : public IEngineObject {
 public:
  virtual void RegisterCallback(UninstallCallback callback) = 0;
  // Starts removing the products and returns at once. False (and no event) while a run is
  // still going on.
  virtual bool Uninstall(std::vector<std::wstring> codes) = 0;
  // Stops the run before its next product; the run then ends with event 3.
  virtual void Cancel() = 0;
};

class CUninstallFactory {
 public:
  // "IProductDataProvider" or "IProductUninstaller"; null for any other name.
  static IEngineObject* CreateObjectByInterface(const char* name);
};

}  // namespace sweepcore
