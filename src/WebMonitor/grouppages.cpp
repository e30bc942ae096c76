// The server group pages: the groups list with the create form, and the group page that
// shows one group and lets administrators rename, change, fill or delete it. Every change
// needs an administrator and the form's request token; the other users' posts change
// nothing, are logged and are answered with "Authentication needed". A group name is
// checked where it is taken (create and rename): at most 255 characters, UTF-8, no control
// character. ServerGroupPage answers the group page in four steps: read (the
// buttons, the group and the member lists), check (administrator and token; a create, save
// or delete without a valid token is answered with "Authentication needed"), apply (create,
// delete, move or save) and render.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwctype>

#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"
#include "datamodel/records/recordlists.h"
#include "foundation/core/textcodec.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/uitexts.h"
#include "src/WebMonitor/valuelists.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

constexpr char kNewGroup[] = "__NEWGROUP__";

std::string weightText(float weight) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(weight));
  return text;
}

float weightFrom(const std::string& value) {
  if (value == "high") return 2.0f;
  if (value == "normal") return 1.0f;
  if (value == "low") return 0.1f;
  return static_cast<float>(std::strtod(value.c_str(), nullptr));
}

std::string groupDigest(const nrCServerGroup& g) {
  // The identifier is left out (0): the collection numbers its groups anew on every load, so
  // it would differ between the form and its save without any change.
  const std::string text = serverGroupFingerprint(utf8(g.GetGroupName()), 0, g.CanMigrate(),
                                                  static_cast<int>(g.Count()), g.GetWeight(), g.CanSuspendExisting());
  Md5Digest digest(nullptr);
  digest.DigestUpdate(text.data(), text.size());
  return digest.GetDigestString();
}

// The longest group name the manager keeps whole.
constexpr size_t kGroupNameLimit = 255;

// Why a group name typed for a create or a rename cannot be taken: longer than the manager
// keeps, a control character (a line break would be stored), or bytes that are not UTF-8 (they
// would become U+FFFD).
enum class NameFault { kNone, kTooLong, kControl, kNotUtf8 };

NameFault groupNameFault(const std::string& name) {
  const std::wstring wide = fc::Utf8ToWide(name);
  if (wide.size() > kGroupNameLimit) return NameFault::kTooLong;
  if (hasControl(name)) return NameFault::kControl;
  if (fc::WideToUtf8(wide) != name) return NameFault::kNotUtf8;
  return NameFault::kNone;
}

}  // namespace

void monitorApp::printServerGroupsPage(bool writeHead) {
  if (writeHead) printPageHead(ui(txt::kTabServerGroups));
  const bool admin = isUserAdministratorCached();
  if (admin) {
    out_.markup("<form name=\"AddServerGroup\" method=\"post\" action=\"/cgi-bin/%s\"%s>", programName_, formCharset());
    out_.markup("<input type=\"hidden\" name=\"GETSERVERGROUP\" value=\"%s\"><input type=\"hidden\" name=\"md5\" "
                "value=\"%s\"><input type=\"hidden\" name=\"t\" value=\"%s\">",
                kNewGroup, kNewGroupDigest, requestToken(OP_GETSERVERGROUP, kNewGroup));
    printConnectionInputs();
    out_.markup("<table class=\"noLinkTitle\" width=\"100%%\"><tr><td>%s</td><td align=\"right\"><input "
                "type=\"submit\" class=\"aButton\" name=\"save\" value=\"%s\"></td></tr></table><table><tr "
                "class=\"jobInfoTitle\"><td>%s</td></tr><tr><td><input type=\"text\" name=\"group\" class=\"tField\" "
                "id=\"newGroupName\" value=\"\" size=\"50\" maxlength=\"%zu\"></td></tr></table></form>\n",
                ui(txt::kCreateGroup), ui(txt::kAddGroup), ui(txt::kGroupName), kGroupNameLimit);
  }
  nrCServerGroupCollection groups;
  unsigned count = 0;
  nrCServerGroup* list = api_->GetServerGroups(groups) ? groups.GetServerGroups(count) : nullptr;
  if (list == nullptr || count == 0) {
    out_.markup("<h2>%s</h2>", ui(txt::kNoGroupsOnManager));
    printPageEnd();
    return;
  }
  std::vector<const nrCServerGroup*> sorted;
  for (unsigned i = 0; i < count; ++i) sorted.push_back(&list[i]);
  std::stable_sort(sorted.begin(), sorted.end(), [](const nrCServerGroup* a, const nrCServerGroup* b) {
    return compareWideNoCase(a->GetGroupName(), b->GetGroupName()) < 0;
  });
  out_.markup("<div class=\"jobInfo\"><table class=\"jobInfo\" summary=\"Server Group List\" cellpadding=\"1\" "
              "cellspacing=\"1\" width=\"100%%\"><tr class=\"jobInfoTitle\">");
  const struct {
    int text;
    int width;
  } titles[] = {{txt::kGroupListName, 25},  {txt::kGroupServerCount, 15}, {txt::kUseIdleServers, 20},
                {txt::kSuspendOtherJobs, 20}, {txt::kWeight, 10},          {txt::kGroupControls, 10}};
  // The titles break between their words: the German ones are wider than the page on one line.
  for (const auto& t : titles) out_.markup("<td align=\"center\" width=\"%d%%\">%s</td>", t.width, ui(t.text));
  out_.markup("</tr>\n");
  for (size_t i = 0; i < sorted.size(); ++i) {
    const nrCServerGroup& g = *sorted[i];
    const std::string name = utf8(g.GetGroupName());
    const std::string link = buildPageUrl(OP_GETSERVERGROUP, name);
    const float w = g.GetWeight();
    const Markup weight{w == 1.0f   ? std::string(ui(txt::kWeightNormal))
                        : w == 2.0f ? std::string(ui(txt::kWeightHigh))
                        : w == 0.1f ? std::string(ui(txt::kWeightLow))
                                    : weightText(w)};
    // A name too long for its column breaks inside its words.
    out_.markup("<tr class=\"%s\"><td style=\"overflow-wrap: anywhere\"><a href=\"%s\" class=\"jobLink\" "
                "target=\"_self\">%s</a></td><td>%u</td>"
                "<td>%s</td><td>%s</td><td>%s</td><td width=\"28%%\" align=\"right\"><table class=\"jNav\"><tr><td>"
                "<a href=\"%s\" target=\"_self\">%s</a></td>",
                i % 2 == 0 ? "EVEN" : "ODD", link, name, g.Count(),
                ui(g.CanMigrate() ? txt::kMigrateYes : txt::kMigrateNo),
                ui(g.CanSuspendExisting() ? txt::kSuspendYes : txt::kSuspendNo), weight, link, ui(txt::kSettings));
    if (admin) {
      const std::string remove = link + "&deleteGroup=Delete&t=" + requestToken(OP_GETSERVERGROUP, name);
      out_.markup("<td><a href=\"%s\" target=\"_self\" onclick=\"return confirm( '%s' );\">%s</a></td>", remove,
                  asMarkup(js(ui(txt::kDeleteGroupQuestion).text)), ui(txt::kDeleteGroup));
    }
    out_.markup("</tr></table></td></tr>\n");
  }
  nrCServerGroupCollection::ReleaseServerGroups(list);
  out_.markup("</table></div>");
  printPageEnd();
}

class ServerGroupPage {
 public:
  ServerGroupPage(monitorApp& app, const std::string& requested) : app_(app), requested_(requested) {}

  void run() {
    readRequest();
    app_.printPageHead(app_.ui(txt::kTabServerGroups));
    std::string status;
    if (apply(status)) return;  // the groups list was written
    if (!status.empty()) {
      app_.printStatusBlock(status);
      app_.printServerGroupsPage(false);
      return;
    }
    render();
  }

 private:
  // ---- Read and check ----
  // The buttons, the group asked for and the member lists; a change needs an administrator
  // and the token of this program's own form or link.
  void readRequest() {
    admin_ = app_.isUserAdministratorCached();
    newGroup_ = requested_ == kNewGroup && admin_;
    add_ = !app_.variable("addServerToGroup").empty();
    remove_ = !app_.variable("removeServerFromGroup").empty();
    save_ = !app_.variable("save").empty();
    removeGroup_ = !app_.variable("deleteGroup").empty() && admin_;
    const bool posted = add_ || remove_ || save_ || !app_.variable("deleteGroup").empty();
    changes_ = admin_;
    if (posted && !admin_) {
      std::fprintf(stderr, "farmview: server group change refused for %s: not an administrator\n",
                   app_.remoteUser_.c_str());
      refusal_ = txt::kAuthenticationNeeded;
    }
    if (changes_ && (save_ || removeGroup_)) {
      refusal_ = app_.checkChangeRequest(OP_GETSERVERGROUP, requested_);
      if (refusal_ != 0) {
        changes_ = false;
        removeGroup_ = false;
      }
    }
    name_ = newGroup_ ? app_.variable("group") : requested_;
    wideName_ = fc::Utf8ToWide(name_);
    found_ = app_.api_->GetServerGroups(groups_) && groups_.GetServerGroup(wideName_.c_str(), group_);
    members_ = app_.variable("gServersInList");
    available_ = app_.variable("gServersAvailList");
    std::vector<std::string> in;
    std::vector<std::string> out;
    for (const monitorApp::ServerEntry& e : app_.collectServerEntries()) {
      (found_ && group_.HasServer(e.mac) ? in : out).push_back(e.key);
    }
    addListItems(computedMembers_, in);
    addListItems(computedAvailable_, out);
    if (members_.empty() && available_.empty()) {
      members_ = computedMembers_;
      available_ = computedAvailable_;
    }
  }

  // ---- Apply ----
  // True when the request ended with the groups list; otherwise status names a refusal or
  // is empty and the form follows.
  bool apply(std::string& status) {
    // A create, save or delete without this program's token: the refusal, nothing changed.
    if (refusal_ != 0) {
      app_.answerStatus(refusal_);
      status = app_.ui(refusal_);
      return false;
    }
    if (found_ && newGroup_) {
      app_.answerStatus(txt::kGroupExists);
      status = app_.ui(txt::kGroupExists);
      return false;
    }
    if (found_ && removeGroup_) {
      int result = txt::kQueueControlNeeded;
      if (app_.api_->RequestQueueControl(false)) {
        result = groups_.DeleteGroup(wideName_.c_str()) && app_.api_->SetServerGroups(groups_) ? 0 : txt::kDeleteGroupFailed;
      }
      if (result == 0) {
        app_.printServerGroupsPage(false);
        return true;
      }
      app_.answerStatus(result);
      status = app_.ui(result);
      return false;
    }
    if (!found_ && newGroup_ && changes_ && save_) {
      if (const NameFault fault = groupNameFault(name_); fault != NameFault::kNone) {
        refuseName(txt::kCreateGroupFailed, fault);
        app_.printStatusBlock(status_);
        app_.printServerGroupsPage(false);
        return true;
      }
      if (name_.empty() || !groups_.AddServerGroup(wideName_.c_str(), group_)) {
        app_.answerStatus(name_.empty() ? txt::kNameRequired : txt::kCreateGroupFailed);
        app_.printStatusBlock(app_.ui(name_.empty() ? txt::kNameRequired : txt::kCreateGroupFailed).text);
        app_.printServerGroupsPage(false);
        return true;
      }
      found_ = true;
    }
    if (!changes_ || !found_) return false;
    if (add_ || remove_) {
      moveListItems();
    } else if (save_ && newGroup_) {
      const int result = sendGroups();
      if (result == txt::kQueueControlNeeded) status = app_.ui(txt::kQueueControlNeeded);
      if (result < 0) status = app_.ui(txt::kCreateGroupFailed);
      if (result != 0) app_.answerStatus(result < 0 ? txt::kCreateGroupFailed : result);
    } else if (save_) {
      return saveGroup(status);
    }
    return false;
  }

  void moveListItems() {
    const auto items = splitValueList(app_.variable("gServersOpList"), ':');
    addListItems(add_ ? members_ : available_, items);
    removeListItems(add_ ? available_ : members_, items);
  }

  bool saveGroup(std::string& status) {
    if (app_.variable("md5") != groupDigest(group_)) {
      app_.answerStatus(txt::kGroupModifiedElsewhere);
      app_.printStatusBlock(app_.ui(txt::kGroupModifiedElsewhere).text);
      members_ = computedMembers_;
      available_ = computedAvailable_;
      return false;
    }
    const std::string wanted = app_.variable("group");
    // A new name that cannot be taken refuses the whole save: nothing is changed.
    if (const NameFault fault = wanted == name_ ? NameFault::kNone : groupNameFault(wanted); fault != NameFault::kNone) {
      refuseName(txt::kRenameGroup, fault);
      status = status_;
      return false;
    }
    const std::wstring wideWanted = fc::Utf8ToWide(wanted);
    std::string renameRefusal;
    if (wanted.empty()) {
      app_.answerStatus(txt::kNameRequired);
      renameRefusal = app_.ui(txt::kNameRequired);
    } else if (wanted != name_) {
      if (groups_.HasServerGroup(wideWanted.c_str())) {
        app_.answerStatus(txt::kRenameTargetExists);
        renameRefusal = app_.ui(txt::kRenameTargetExists);
      } else {
        group_.SetGroupName(wideWanted.c_str());
        name_ = wanted;
      }
    }
    for (const std::string& key : splitValueList(available_, ':')) {
      tag_GMAC mac{};
      if (parseServerKey(key, mac) && group_.HasServer(mac)) group_.DeleteServer(mac);
    }
    for (const std::string& key : splitValueList(members_, ':')) {
      tag_GMAC mac{};
      if (parseServerKey(key, mac) && !group_.HasServer(mac)) group_.AddServer(mac, L"");
    }
    group_.SetMigrate(app_.variable("migrate") == "1");
    group_.SetSuspendExisting(app_.variable("suspend") == "1");
    group_.SetWeight(weightFrom(app_.variable("weight")));
    const int result = sendGroups();
    if (result != 0) app_.answerStatus(result < 0 ? txt::kCreateGroupFailed : result);
    // The other changes are applied even when the new name is refused; the refusal is
    // still reported.
    status = result == txt::kQueueControlNeeded ? std::string(app_.ui(txt::kQueueControlNeeded))
             : result < 0                       ? std::string(app_.ui(txt::kCreateGroupFailed))
                                                : renameRefusal;
    if (!status.empty()) return false;
    app_.printServerGroupsPage(false);
    return true;
  }

  // The refusal of a group name (status_), named with its field and the reason in the page's
  // language, and its log line.
  void refuseName(int action, NameFault fault) {
    app_.answerRefusal(monitorApp::Refusal::Value);
    const std::string limit = " > " + std::to_string(kGroupNameLimit);
    const std::string reason = fault == NameFault::kTooLong ? html(limit)
                               : fault == NameFault::kControl ? ": " + std::string(app_.ui(txt::kControlCharacter))
                                                              : ": " + std::string(app_.ui(txt::kNotUtf8));
    status_ = std::string(app_.ui(action)) + " (" + app_.ui(txt::kGroupName).text + reason + ")";
    const char* logged = fault == NameFault::kTooLong ? limit.c_str()
                         : fault == NameFault::kControl ? ": control character"
                                                        : ": not UTF-8";
    std::fprintf(stderr, "farmview: server group name refused for %s:%s\n", app_.remoteUser_.c_str(), logged);
  }

  // 0 when the collection was stored, the queue-control text when control was refused, -1
  // when the manager did not store it.
  int sendGroups() {
    if (!app_.api_->RequestQueueControl(false)) return txt::kQueueControlNeeded;
    if (!app_.api_->SetServerGroups(groups_)) {
      std::fprintf(stderr, "farmview: server groups not stored: %s\n",
                   fc::WideToUtf8(app_.api_->GetResponseText() != nullptr ? app_.api_->GetResponseText() : L"").c_str());
      return -1;
    }
    return 0;
  }

  // ---- Render ----
  void render() {
    HtmlWriter& out = app_.out_;
    const Markup readOnly{admin_ ? "" : " readonly=\"readonly\" disabled=\"disabled\""};
    out.markup("<form name=\"serverGroup\" method=\"post\" action=\"/cgi-bin/%s\"%s>", app_.programName_,
               monitorApp::formCharset());
    app_.printConnectionInputs();
    // A group that is not found shows no name; the form still posts back to the name asked for.
    const std::string shownName = found_ ? utf8(group_.GetGroupName()) : "";
    const std::string formName = found_ ? shownName : name_;
    out.markup("<input type=\"hidden\" name=\"GETSERVERGROUP\" value=\"%s\"><input type=\"hidden\" name=\"md5\" "
               "value=\"%s\"><input type=\"hidden\" name=\"t\" value=\"%s\"><input type=\"hidden\" "
               "name=\"gServersInList\" value=\"%s\"><input type=\"hidden\" name=\"gServersAvailList\" value=\"%s\">",
               formName, found_ ? groupDigest(group_) : "", app_.requestToken(OP_GETSERVERGROUP, formName), members_,
               available_);
    out.markup("<table class=\"noLinkTitle\" width=\"100%%\"><tr><td>%s</td>", shownName);
    if (admin_) {
      out.markup("<td align=\"right\"><table class=\"jNav\"><tr><td><input type=\"submit\" name=\"save\" "
                 "class=\"aButton\" value=\"%s\"></td><td><a href=\"%s\" target=\"_self\">%s</a></td></tr></table></td>",
                 app_.ui(txt::kApplyButton), app_.buildPageUrl(OP_GETSERVERGROUPS, "1"), app_.ui(txt::kCancel));
    }
    const bool migrate = found_ && group_.CanMigrate();
    const bool suspend = found_ && group_.CanSuspendExisting();
    const float weight = found_ ? group_.GetWeight() : 1.0f;
    out.markup("</tr></table><table width=\"100%%\"><tr class=\"jobInfoTitle\"><td width=\"40%%\">%s</td><td "
               "width=\"20%%\">%s</td><td width=\"25%%\">%s</td><td width=\"15%%\">%s</td></tr><tr class=\"jobInfo\"><td>"
               "<input type=\"hidden\" name=\"originalGroup\" value=\"%s\"><input type=\"text\" name=\"group\" "
               "id=\"newGroupName\" size=\"50\" maxlength=\"%zu\" class=\"tField\" value=\"%s\"%s></td>",
               app_.ui(admin_ ? txt::kRenameGroup : txt::kGroupName), app_.ui(txt::kUseIdleServers),
               app_.ui(txt::kSuspendOtherJobs), app_.ui(txt::kWeight), shownName, kGroupNameLimit, shownName, readOnly);
    const auto yesNo = [&](const char* field, bool on, int yes, int no) {
      out.markup("<td><select name=\"%s\" class=\"tField\"%s><option value=\"1\"%s>%s</option><option value=\"0\"%s>%s"
                 "</option></select></td>",
                 field, readOnly, Markup{on ? " selected" : ""}, app_.ui(yes), Markup{on ? "" : " selected"}, app_.ui(no));
    };
    yesNo("migrate", migrate, txt::kMigrateYes, txt::kMigrateNo);
    yesNo("suspend", suspend, txt::kSuspendYes, txt::kSuspendNo);
    out.markup("<td><select name=\"weight\" class=\"tField\"%s>", readOnly);
    const struct {
      const char* value;
      float weight;
      int label;
    } weights[] = {{"high", 2.0f, txt::kWeightHigh}, {"normal", 1.0f, txt::kWeightNormal}, {"low", 0.1f, txt::kWeightLow}};
    bool named = false;
    for (const auto& w : weights) {
      const bool selected = w.weight == weight;
      named = named || selected;
      out.markup("<option value=\"%s\"%s>%s</option>", w.value, Markup{selected ? " selected" : ""}, app_.ui(w.label));
    }
    if (!named) {
      const std::string text = weightText(weight);
      out.markup("<option value=\"%s\" selected>%s</option>", text, text);
    }
    out.markup("</select></td></tr></table>\n");
    if (!members_.empty() || !available_.empty()) {
      out.markup("<table width=\"100%%\"><tr class=\"jobInfoTitle\"><td width=\"50%%\">%s</td><td width=\"50%%\">%s</td></tr><tr>",
                 app_.ui(txt::kGroupAvailableServers), app_.ui(txt::kServersInGroup));
      column(available_, "addList", "addServerToGroup", txt::kAddGroupServer, readOnly);
      column(members_, "removeList", "removeServerFromGroup", txt::kRemoveGroupServer, readOnly);
      out.markup("</tr></table>\n");
    }
    out.markup("</form>");
    app_.printPageEnd();
  }

  void column(const std::string& list, const char* id, const char* button, int label, const Markup& readOnly) {
    HtmlWriter& out = app_.out_;
    out.markup("<td><select name=\"gServersOpList\" id=\"%s\" multiple size=\"7\" class=\"tField\"%s>", id, readOnly);
    for (const std::string& key : splitValueList(list, ':')) {
      tag_GMAC mac{};
      nrCServer server(nullptr);
      if (!parseServerKey(key, mac) || !app_.api_->GetServer(mac, server)) continue;
      out.markup("<option value=\"%s\">%s</option>", key, utf8(server.Name()));
    }
    out.markup("</select>");
    if (admin_) {
      out.markup("<table class=\"bNav\"><tr><td><input type=\"submit\" name=\"%s\" value=\"%s\"></td></tr></table>", button,
                 app_.ui(label));
    }
    out.markup("</td>");
  }

  monitorApp& app_;
  const std::string& requested_;
  bool admin_ = false;
  bool newGroup_ = false;
  bool add_ = false;
  bool remove_ = false;
  bool save_ = false;
  bool removeGroup_ = false;
  bool changes_ = false;
  int refusal_ = 0;  // the UI text of a change refused by the request checks
  std::string status_;  // a refused group name
  std::string name_;
  std::wstring wideName_;
  nrCServerGroupCollection groups_;
  nrCServerGroup group_;
  bool found_ = false;
  std::string members_, available_, computedMembers_, computedAvailable_;
};

void monitorApp::printServerGroupPage(const std::string& requested) { ServerGroupPage(*this, requested).run(); }

}  // namespace webmon
