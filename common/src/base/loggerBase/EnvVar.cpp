// EnvVar: reading the typed library settings from the environment, once, with their defaults.
#include "loggerBase/EnvVar.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "osal/CoCheck.h"

namespace Conduit {

namespace EnvVarText {

// Whatever is not listed here counts as true, so even "off" and "no" switch a setting on.
bool readBool(const char* text, bool def) {
  if (text == nullptr) return def;
  return !(std::strcmp(text, "false") == 0 || std::strcmp(text, "FALSE") == 0 ||
           std::strcmp(text, "0") == 0);
}

int readInt(const char* text, int def) {
  if (text == nullptr) return def;
  // The default applies only to an unset variable: "12ms" gives 12, while "ms" gives 0 and not
  // def.
  return std::atoi(text);
}

// The text must not be null; EnvVar<std::string> replaces null before calling. The extra byte
// carries the terminator, so "on" takes 3 bytes.
char* copy(const char* text) {
  size_t n = std::strlen(text);
  char* c = static_cast<char*>(std::malloc(n + 1));
  CO_CHECK(c != nullptr);
  std::memcpy(c, text, n + 1);
  return c;
}

}  // namespace EnvVarText

namespace {

std::string upper(std::string s) {
  // The cast to unsigned char matters for bytes above 127, because toupper is undefined for
  // negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Holds plain pointers and owns none of them: handles add and remove themselves. The mutex is not
// recursive, so a handle method called under it must not call back into the registry.
class EnvVarRegistryImp : public EnvVarRegistry {
 public:
  // The lock ends on return, so the caller must be sure the handle outlives its use. An index is
  // valid only until a handle is unregistered.
  BaseRegEnvVar* getVar(int index) override {
    std::lock_guard<std::mutex> hold(mutex_);
    CO_CHECK(index < static_cast<int>(vars_.size()) && index >= 0);
    return vars_[static_cast<size_t>(index)];
  }

  std::vector<int>& find(std::vector<int>& out, const std::string& text, int field,
                         bool caseSensitive) override {
    CO_CHECK(field >= NAME && field <= FILE);
    // Matches are appended to out, which is not cleared first.
    if (text.empty()) return out;
    const std::string wanted = caseSensitive ? text : upper(text);
    std::lock_guard<std::mutex> hold(mutex_);
    for (size_t i = 0; i < vars_.size(); ++i) {
      std::string candidate = fieldText(*vars_[i], field);
      // Without case, "msg" finds ZT_MSG_LEVEL as a substring; with case, only the entire text
      // matches.
      bool match = caseSensitive ? candidate == wanted
                                 : upper(candidate).find(wanted) != std::string::npos;
      if (match) out.push_back(static_cast<int>(i));
    }
    return out;
  }

  int size() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(vars_.size());
  }

  void registerVar(BaseRegEnvVar* var) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // Several handles of one name may be listed side by side; setRegisteredBool relies on finding
    // them all.
    vars_.push_back(var);
  }

  void unregisterVar(BaseRegEnvVar* var) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = std::find(vars_.begin(), vars_.end(), var);
    // An unknown handle is ignored. Erasing moves the later handles down by one index.
    if (it != vars_.end()) vars_.erase(it);
  }

  void dump(std::ostream& out) override {
    std::lock_guard<std::mutex> hold(mutex_);
    for (BaseRegEnvVar* var : vars_) {
      out << "\n";
      var->print(out);
    }
  }

  void dumpHtml(std::ostream& out) override {
    std::lock_guard<std::mutex> hold(mutex_);
    out << "<html>\n<body>\n<table border=1>\n<tr>\n"
        << "<th colspan=3>Environnement Variables</th>\n"
        << "</tr>\n<tr>\n";
    for (const char* title : {"Name", "Value", "File"})
      out << "<td align=center><font size=+1>" << title << "</font></td>";
    out << "\n</tr>\n";
    for (BaseRegEnvVar* var : vars_) {
      char value[128];
      // Remains as the shown value if a handle writes nothing into the buffer.
      std::strcpy(value, "(null)");
      var->getValueString(value, sizeof(value));
      out << "<tr>\n"
          << "<td align=left>" << var->getName() << "</td>"
          << "<td align=center>" << value << "</td>"
          << "<td align=left>" << var->getFile() << "</td>\n"
          << "</tr>\n";
    }
    out << "</table>\n</body>\n</html>";
  }

 private:
  // Values and defaults pass through a 128-byte buffer, so find compares at most their first 127
  // characters.
  static std::string fieldText(const BaseRegEnvVar& var, int field) {
    char buffer[128];
    buffer[0] = '\0';
    switch (field) {
      case NAME: return var.getName();
      case VALUE: var.getValueString(buffer, sizeof(buffer)); return buffer;
      case DEFAULT: var.getDefaultString(buffer, sizeof(buffer)); return buffer;
      default: return var.getFile();
    }
  }

  std::mutex mutex_;  // guards vars_
  std::vector<BaseRegEnvVar*> vars_;
};

}  // namespace

EnvVarRegistry& EnvVarRegistry::getInstance() {
  // Built on first use and never deleted: settings register from static initialisers of
  // any unit, in any order, and unregister from static destructors.
  static EnvVarRegistry* instance = new EnvVarRegistryImp();
  return *instance;
}

EnvVarRegistry::~EnvVarRegistry() = default;

BaseRegEnvVar::~BaseRegEnvVar() = default;

// The argument's type picks the overload, so setValue(1) on a bool handle lands in the int version
// and fails. A string literal converts to bool before std::string, so text needs an explicit
// std::string.
void BaseRegEnvVar::setValue(std::string) { CO_CHECK(0); }
void BaseRegEnvVar::setValue(float) { CO_CHECK(0); }
void BaseRegEnvVar::setValue(int) { CO_CHECK(0); }
void BaseRegEnvVar::setValue(bool) { CO_CHECK(0); }

void BaseRegEnvVar::copyText(char* buffer, int size, const char* text) {
  if (buffer == nullptr || size <= 0) return;
  size_t n = std::strlen(text);
  // Cuts the text to leave room for the terminator: "false" with size 4 becomes "fal".
  if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

void BaseRegEnvVar::addToRegistry() { EnvVarRegistry::getInstance().registerVar(this); }

void BaseRegEnvVar::removeFromRegistry() { EnvVarRegistry::getInstance().unregisterVar(this); }

void setRegisteredBool(const char* name, bool value) {
  EnvVarRegistry& registry = EnvVarRegistry::getInstance();
  // Collects the handles first and sets them afterwards, because a change callback may register or
  // unregister settings and so shift the indexes. No registry lock is held while the callbacks
  // run.
  std::vector<BaseRegEnvVar*> named;
  for (int i = 0, n = registry.size(); i < n; ++i) {
    BaseRegEnvVar* ev = registry.getVar(i);
    if (std::strcmp(ev->getName(), name) == 0) named.push_back(ev);
  }
  for (BaseRegEnvVar* ev : named) {
    // A setting of the same name but another type fails here, before its value is touched. Locked
    // records pass the check but keep their value.
    CO_CHECK(ev->getType() == EnvVarTypeCode<bool>::value);
    ev->setValue(value);
  }
}

}  // namespace Conduit
