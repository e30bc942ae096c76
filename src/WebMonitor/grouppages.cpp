// The server group pages: the groups list with the create form, and the group page that
// shows one group and lets administrators rename, change, fill or delete it. Every change
// needs an administrator and the form's request token; the other users' posts change
// nothing and are logged.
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

}  // namespace

void monitorApp::printServerGroupsPage(bool writeHead) {
  if (writeHead) printPageHead(ui(3));
  const bool admin = isUserAdministratorCached();
  if (admin) {
    std::fprintf(out_, "<form name=\"AddServerGroup\" method=\"post\" action=\"/cgi-bin/%s\"%s>",
                 html(programName_).c_str(), formCharset());
    std::fprintf(out_,
                 "<input type=\"hidden\" name=\"GETSERVERGROUP\" value=\"%s\"><input type=\"hidden\" name=\"md5\" "
                 "value=\"%s\"><input type=\"hidden\" name=\"t\" value=\"%s\">",
                 kNewGroup, kNewGroupDigest, requestToken(OP_GETSERVERGROUP, kNewGroup).c_str());
    printConnectionInputs();
    std::fprintf(out_,
                 "<table class=\"noLinkTitle\" width=\"100%%\"><tr><td>%s</td><td align=\"right\"><input "
                 "type=\"submit\" class=\"aButton\" name=\"save\" value=\"%s\"></td></tr></table><table><tr "
                 "class=\"jobInfoTitle\"><td>%s</td></tr><tr><td><input type=\"text\" name=\"group\" class=\"tField\" "
                 "id=\"newGroupName\" value=\"\" size=\"50\" maxlength=\"50\"></td></tr></table></form>\n",
                 ui(181), ui(182), ui(183));
  }
  nrCServerGroupCollection groups;
  unsigned count = 0;
  nrCServerGroup* list = api_->GetServerGroups(groups) ? groups.GetServerGroups(count) : nullptr;
  if (list == nullptr || count == 0) {
    std::fprintf(out_, "<h2>%s</h2>", ui(196));
    printPageEnd();
    return;
  }
  std::vector<const nrCServerGroup*> sorted;
  for (unsigned i = 0; i < count; ++i) sorted.push_back(&list[i]);
  std::stable_sort(sorted.begin(), sorted.end(), [](const nrCServerGroup* a, const nrCServerGroup* b) {
    return compareWideNoCase(a->GetGroupName(), b->GetGroupName()) < 0;
  });
  std::fputs("<div class=\"jobInfo\"><table class=\"jobInfo\" summary=\"Server Group List\" cellpadding=\"1\" "
             "cellspacing=\"1\" width=\"100%\"><tr class=\"jobInfoTitle\">",
             out_);
  const struct {
    int text;
    int width;
  } titles[] = {{201, 25}, {203, 15}, {185, 20}, {186, 20}, {187, 10}, {202, 10}};
  for (const auto& t : titles) std::fprintf(out_, "<td align=\"center\" nowrap width=\"%d%%\">%s</td>", t.width, ui(t.text));
  std::fputs("</tr>\n", out_);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const nrCServerGroup& g = *sorted[i];
    const std::string name = utf8(g.GetGroupName());
    const std::string link = buildPageUrl(OP_GETSERVERGROUP, name);
    const float w = g.GetWeight();
    const std::string weight = w == 1.0f ? ui(194) : w == 2.0f ? ui(193) : w == 0.1f ? ui(195) : weightText(w);
    std::fprintf(out_,
                 "<tr class=\"%s\"><td><a href=\"%s\" class=\"jobLink\" target=\"_self\">%s</a></td><td>%u</td>"
                 "<td>%s</td><td>%s</td><td>%s</td><td width=\"28%%\" align=\"right\"><table class=\"jNav\"><tr><td>"
                 "<a href=\"%s\" target=\"_self\">%s</a></td>",
                 i % 2 == 0 ? "EVEN" : "ODD", html(link).c_str(), html(name).c_str(), g.Count(),
                 ui(g.CanMigrate() ? 189 : 190), ui(g.CanSuspendExisting() ? 191 : 192), weight.c_str(),
                 html(link).c_str(), ui(197));
    if (admin) {
      const std::string remove = link + "&deleteGroup=Delete&t=" + requestToken(OP_GETSERVERGROUP, name);
      std::fprintf(out_, "<td><a href=\"%s\" target=\"_self\" onclick=\"return confirm( '%s' );\">%s</a></td>",
                   html(remove).c_str(), js(ui(219)).c_str(), ui(218));
    }
    std::fputs("</tr></table></td></tr>\n", out_);
  }
  nrCServerGroupCollection::ReleaseServerGroups(list);
  std::fputs("</table></div>", out_);
  printPageEnd();
}

void monitorApp::printServerGroupPage(const std::string& requested) {
  const bool admin = isUserAdministratorCached();
  const bool newGroup = requested == kNewGroup && admin;
  const bool add = !variable("addServerToGroup").empty();
  const bool remove = !variable("removeServerFromGroup").empty();
  const bool save = !variable("save").empty();
  bool remove_group = !variable("deleteGroup").empty() && admin;
  const bool posted = add || remove || save || !variable("deleteGroup").empty();
  // A change needs an administrator and the token of this program's own form or link.
  bool changes = admin;
  if (posted && !admin) {
    std::fprintf(stderr, "farmview: server group change refused for %s: not an administrator\n", remoteUser_.c_str());
  }
  if (changes && (save || remove_group) && checkChangeRequest(OP_GETSERVERGROUP, requested) != 0) {
    changes = false;
    remove_group = false;
  }
  std::string name = newGroup ? variable("group") : requested;
  const std::wstring wideName = fc::Utf8ToWide(name);

  nrCServerGroupCollection groups;
  const bool read = api_->GetServerGroups(groups);
  nrCServerGroup group;
  bool found = read && groups.GetServerGroup(wideName.c_str(), group);

  std::string members = variable("gServersInList");
  std::string available = variable("gServersAvailList");
  std::string computedMembers, computedAvailable;
  for (const ServerEntry& e : collectServerEntries()) {
    addListItem(found && group.HasServer(e.mac) ? computedMembers : computedAvailable, e.key);
  }
  if (members.empty() && available.empty()) {
    members = computedMembers;
    available = computedAvailable;
  }

  printPageHead(ui(3));
  std::string status;
  const auto sendGroups = [&]() -> int {
    if (!api_->RequestQueueControl(false)) return 223;
    if (!api_->SetServerGroups(groups)) {
      std::fprintf(stderr, "farmview: server groups not stored: %s\n",
                   fc::WideToUtf8(api_->GetResponseText() != nullptr ? api_->GetResponseText() : L"").c_str());
      return -1;
    }
    return 0;
  };
  if (found && newGroup) {
    status = ui(213);
  } else if (found && remove_group) {
    int result = 223;
    if (api_->RequestQueueControl(false)) {
      result = groups.DeleteGroup(wideName.c_str()) && api_->SetServerGroups(groups) ? 0 : 217;
    }
    if (result == 0) {
      printServerGroupsPage(false);
      return;
    }
    status = ui(result);
  } else if (!found && newGroup && changes && save) {
    if (name.empty()) {
      printStatusBlock(ui(215));
      printServerGroupsPage(false);
      return;
    }
    if (!groups.AddServerGroup(wideName.c_str(), group)) {
      printStatusBlock(ui(216));
      printServerGroupsPage(false);
      return;
    }
    found = true;
  }

  if (status.empty() && changes && found) {
    if (add || remove) {
      for (const std::string& item : splitValueList(variable("gServersOpList"), ':')) {
        if (add) {
          addListItem(members, item);
          removeListItem(available, item);
        } else {
          addListItem(available, item);
          removeListItem(members, item);
        }
      }
    } else if (save && newGroup) {
      const int result = sendGroups();
      if (result == 223) status = ui(223);
      if (result < 0) status = ui(216);
    } else if (save) {
      if (variable("md5") != groupDigest(group)) {
        printStatusBlock(ui(221));
        members = computedMembers;
        available = computedAvailable;
      } else {
        const std::string wanted = variable("group");
        const std::wstring wideWanted = fc::Utf8ToWide(wanted);
        std::string renameRefusal;
        if (wanted.empty()) {
          renameRefusal = ui(215);
        } else if (wanted != name) {
          if (groups.HasServerGroup(wideWanted.c_str())) {
            renameRefusal = ui(214);
          } else {
            group.SetGroupName(wideWanted.c_str());
            name = wanted;
          }
        }
        for (const std::string& key : splitValueList(available, ':')) {
          tag_GMAC mac{};
          if (parseServerKey(key, mac) && group.HasServer(mac)) group.DeleteServer(mac);
        }
        for (const std::string& key : splitValueList(members, ':')) {
          tag_GMAC mac{};
          if (parseServerKey(key, mac) && !group.HasServer(mac)) group.AddServer(mac, L"");
        }
        group.SetMigrate(variable("migrate") == "1");
        group.SetSuspendExisting(variable("suspend") == "1");
        group.SetWeight(weightFrom(variable("weight")));
        const int result = sendGroups();
        // The other changes are applied even when the new name is refused; the refusal is
        // still reported.
        status = result == 223 ? ui(223) : result < 0 ? ui(216) : renameRefusal;
        if (status.empty()) {
          printServerGroupsPage(false);
          return;
        }
      }
    }
  }
  if (!status.empty()) {
    printStatusBlock(status);
    printServerGroupsPage(false);
    return;
  }

  const char* readOnly = admin ? "" : " readonly=\"readonly\" disabled=\"disabled\"";
  std::fprintf(out_, "<form name=\"serverGroup\" method=\"post\" action=\"/cgi-bin/%s\"%s>", html(programName_).c_str(),
               formCharset());
  printConnectionInputs();
  // A group that is not found shows no name; the form still posts back to the name asked for.
  const std::string shownName = found ? utf8(group.GetGroupName()) : "";
  const std::string formName = found ? shownName : name;
  std::fprintf(out_,
               "<input type=\"hidden\" name=\"GETSERVERGROUP\" value=\"%s\"><input type=\"hidden\" name=\"md5\" "
               "value=\"%s\"><input type=\"hidden\" name=\"t\" value=\"%s\"><input type=\"hidden\" "
               "name=\"gServersInList\" value=\"%s\"><input type=\"hidden\" name=\"gServersAvailList\" value=\"%s\">",
               html(formName).c_str(), found ? groupDigest(group).c_str() : "",
               requestToken(OP_GETSERVERGROUP, formName).c_str(), html(members).c_str(), html(available).c_str());
  std::fprintf(out_, "<table class=\"noLinkTitle\" width=\"100%%\"><tr><td>%s</td>", html(shownName).c_str());
  if (admin) {
    std::fprintf(out_,
                 "<td align=\"right\"><table class=\"jNav\"><tr><td><input type=\"submit\" name=\"save\" "
                 "class=\"aButton\" value=\"%s\"></td><td><a href=\"%s\" target=\"_self\">%s</a></td></tr></table></td>",
                 ui(206), html(buildPageUrl(OP_GETSERVERGROUPS, "1")).c_str(), ui(208));
  }
  const bool migrate = found && group.CanMigrate();
  const bool suspend = found && group.CanSuspendExisting();
  const float weight = found ? group.GetWeight() : 1.0f;
  std::fprintf(out_,
               "</tr></table><table width=\"100%%\"><tr class=\"jobInfoTitle\"><td width=\"40%%\">%s</td><td "
               "width=\"20%%\">%s</td><td width=\"25%%\">%s</td><td width=\"15%%\">%s</td></tr><tr class=\"jobInfo\"><td>"
               "<input type=\"hidden\" name=\"originalGroup\" value=\"%s\"><input type=\"text\" name=\"group\" "
               "id=\"newGroupName\" size=\"50\" maxlength=\"50\" class=\"tField\" value=\"%s\"%s></td>",
               ui(admin ? 184 : 183), ui(185), ui(186), ui(187), html(shownName).c_str(), html(shownName).c_str(), readOnly);
  const auto yesNo = [&](const char* field, bool on, int yes, int no) {
    std::fprintf(out_, "<td><select name=\"%s\" class=\"tField\"%s><option value=\"1\"%s>%s</option><option value=\"0\"%s>%s"
                 "</option></select></td>",
                 field, readOnly, on ? " selected" : "", ui(yes), on ? "" : " selected", ui(no));
  };
  yesNo("migrate", migrate, 189, 190);
  yesNo("suspend", suspend, 191, 192);
  std::fprintf(out_, "<td><select name=\"weight\" class=\"tField\"%s>", readOnly);
  const struct {
    const char* value;
    float weight;
    int label;
  } weights[] = {{"high", 2.0f, 193}, {"normal", 1.0f, 194}, {"low", 0.1f, 195}};
  bool named = false;
  for (const auto& w : weights) {
    const bool selected = w.weight == weight;
    named = named || selected;
    std::fprintf(out_, "<option value=\"%s\"%s>%s</option>", w.value, selected ? " selected" : "", ui(w.label));
  }
  if (!named) {
    const std::string text = weightText(weight);
    std::fprintf(out_, "<option value=\"%s\" selected>%s</option>", text.c_str(), text.c_str());
  }
  std::fputs("</select></td></tr></table>\n", out_);
  if (!members.empty() || !available.empty()) {
    std::fprintf(out_, "<table width=\"100%%\"><tr class=\"jobInfoTitle\"><td width=\"50%%\">%s</td><td width=\"50%%\">%s</td></tr><tr>",
                 ui(212), ui(211));
    const auto column = [&](const std::string& list, const char* id, const char* button, int label) {
      std::fprintf(out_, "<td><select name=\"gServersOpList\" id=\"%s\" multiple size=\"7\" class=\"tField\"%s>", id, readOnly);
      for (const std::string& key : splitValueList(list, ':')) {
        tag_GMAC mac{};
        nrCServer server(nullptr);
        if (!parseServerKey(key, mac) || !api_->GetServer(mac, server)) continue;
        std::fprintf(out_, "<option value=\"%s\">%s</option>", html(key).c_str(), html(utf8(server.Name())).c_str());
      }
      std::fputs("</select>", out_);
      if (admin) {
        std::fprintf(out_, "<table class=\"bNav\"><tr><td><input type=\"submit\" name=\"%s\" value=\"%s\"></td></tr></table>",
                     button, ui(label));
      }
      std::fputs("</td>", out_);
    };
    column(available, "addList", "addServerToGroup", 210);
    column(members, "removeList", "removeServerFromGroup", 209);
    std::fputs("</tr></table>\n", out_);
  }
  std::fputs("</form>", out_);
  printPageEnd();
}

}  // namespace webmon
