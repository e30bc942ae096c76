// A scripted plug-in manager for the server-record tests: it hands out plug-ins by name,
// each with or without a server-side handler that keeps a small PlugSpecific subtree, and
// records every creation and release in order.
#pragma once

#include <cwchar>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/servers/server.h"

// Backs the plug-in side of nrCServer with objects whose behaviour a test picks by name. The test
// fills the manager's table, each plug-in made from it carries its mode on to the handler it
// creates, and the handler acts on that mode when the server calls it. Plug-ins and handlers hold
// a reference to the manager's event log, so the manager must outlive the servers that use it.
enum class HandlerMode { None, Normal, FailSave, ThrowSave, FailLoad, ThrowLoad, Refuse, ThrowAssign };

struct PluginEvents {
  std::vector<std::wstring> log;
  void Add(const std::wstring& what, const wchar_t* name) { log.push_back(what + L" " + name); }
};

// Writes <Slots> and <Pool> under PlugSpecific and reads Slots back.
class ScriptedHandler : public nrCSrvPlug {
 public:
  ScriptedHandler(HandlerMode mode, PluginEvents& events, const wchar_t* name)
      : mode_(mode), events_(events), name_(name) {}
  void Init() override { events_.Add(L"init", name_.c_str()); }
  // A missing Slots value is no failure: loadedSlots keeps what it had, -1 on a handler that has
  // read nothing, and the result is still true. A second call overwrites the first one's value.
  bool Load(TiXmlNode* node, nrCServer& server) override {
    if (mode_ == HandlerMode::ThrowLoad) throw std::runtime_error("load");
    if (mode_ == HandlerMode::FailLoad) return false;
    int slots = 0;
    if (server.GetValue(node, L"Slots", &slots)) loadedSlots = slots;
    return true;
  }
  // Both failure modes leave before a value is added, so the node stays as it was passed in.
  bool Save(TiXmlNode* node, nrCServer& server) override {
    if (mode_ == HandlerMode::ThrowSave) throw std::runtime_error("save");
    if (mode_ == HandlerMode::FailSave) return false;
    return server.AddValue(node, L"Slots", slots) && server.AddValue(node, L"Pool", L"lighting");
  }
  bool CanAssign(nrCJobManager*) override {
    // Throws an int, so a caller that catches only std::exception would not stop it.
    if (mode_ == HandlerMode::ThrowAssign) throw 7;
    return mode_ != HandlerMode::Refuse;
  }
  int slots = 4;
  int loadedSlots = -1;

 private:
  HandlerMode mode_;
  PluginEvents& events_;
  std::wstring name_;
};

class ScriptedPlugin : public nrPlugin {
 public:
  ScriptedPlugin(HandlerMode mode, PluginEvents& events, const wchar_t* name)
      : mode_(mode), events_(events), name_(name) {}
  nrCSrvPlug* CreateServerPlugHandler() override {
    if (mode_ == HandlerMode::None) return nullptr;
    return new ScriptedHandler(mode_, events_, name_.c_str());
  }
  // The log entry takes its name from the plug-in, so a handler has to come back before its
  // plug-in is destroyed.
  void DestroyServerPlugHandler(nrCSrvPlug* handler) override {
    events_.Add(L"handler released", name_.c_str());
    delete handler;
  }
  const std::wstring& name() const { return name_; }

 private:
  HandlerMode mode_;
  PluginEvents& events_;
  std::wstring name_;
};

class FakePluginManager : public nrPluginManager {
 public:
  // Plug-ins the manager knows, by name; a name not listed cannot be created.
  std::map<std::wstring, HandlerMode> known;
  PluginEvents events;
  int live = 0;  // instances handed out and not returned

  bool Init(nrSystemPath*) override { return true; }
  void SetServerType(int) override {}
  // The mode is copied into the plug-in, so a later change to the table affects new instances
  // only. An unknown name gives null and leaves the log and the live count alone.
  nrPlugin* CreateInstance(FARMCORE_DESCRIPTOR* d) override {
    auto it = known.find(d->Name);
    if (it == known.end()) return nullptr;
    events.Add(L"instance created", d->Name);
    ++live;
    return new ScriptedPlugin(it->second, events, d->Name);
  }
  void DestroyInstance(nrPlugin* plugin) override {
    if (plugin == nullptr) return;
    // The cast holds because CreateInstance makes nothing but ScriptedPlugin objects. The name
    // must be read before the delete.
    events.Add(L"instance released", static_cast<ScriptedPlugin*>(plugin)->name().c_str());
    --live;
    delete plugin;
  }
};

inline FARMCORE_DESCRIPTOR Descriptor(const wchar_t* name, int32_t version, const wchar_t* description = L"",
                                      const wchar_t* extra = nullptr) {
  FARMCORE_DESCRIPTOR d;
  d.Version = version;
  d.SetName(name);
  d.SetDescription(description);
  if (extra != nullptr) d.Extra = extra;
  return d;
}
