// The page chrome of the web monitor: head and end, status block, page URLs, connection
// inputs, the main frameset with its tab bar, and the about page.
#include <cstdio>

#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/uitexts.h"
#include "src/WebMonitor/webtext.h"

namespace webmon {

namespace {

// Writes the parts that frame the monitor's pages and builds the links between them. buildPageUrl
// and printConnectionInputs carry language, manager port and manager host from one request to the
// next, by link or by form, since each CGI run starts afresh. printMainFrameset combines the tab
// table, the layer order and those links into a page with two inner frames, whose script switches
// the visible tab bar and reloads the search pane. Head and end are separate calls, and a page
// writes its own body between them.
struct Tab {
  int id;  // also the UI text of its label
  const char* layer;
  int opcode;  // 0: no page
};
// The row order is the order of the tabs on the page. A layer name must also stand in kLayerOrder,
// because only names listed there are shown or hidden on a click.
const Tab kShownTabs[] = {{txt::kTabJobs, "jobs", OP_GETALLJOBS},
                          {txt::kTabServers, "servers", OP_GETALLSERVERS},
                          {txt::kTabServerGroups, "groups", OP_GETSERVERGROUPS},
                          {txt::kTabArchives, "archives", OP_GETARCHIVEJOBS},
                          {txt::kTabAbout, "about", OP_SHOWABOUTINFO}};
// The layer order of the show/hide call.
const char* const kLayerOrder[] = {"jobs", "servers", "archives", "errors", "groups", "about"};

}  // namespace

// The token is a keyed digest over user, opcode name and value, so one made for a certain group or
// user does not match another. Whoever compares it must build it from the same three parts, with
// the value unescaped.
std::string monitorApp::requestToken(int code, const std::string& value) const {
  // Without a configured secret there is no key, and links and forms carry an empty token.
  if (config_.secret.empty()) return "";
  return hmacMd5Hex(config_.secret, remoteUser_ + "|" + opcodeName(code) + "|" + value);
}

std::string monitorApp::buildPageUrl(int code, const std::string& value) const {
  std::string link = "/cgi-bin/" + url(programName_) + "?LANG=" + lookupUiString(uiLanguage_, txt::kLanguageCode) +
                     "&MGRPORT=" + std::to_string(managerPort_) + "&MGR=" + url(managerHost_) + "&" +
                     opcodeName(code) + "=" + url(value);
  // Only opcodes that change something get a token. It is computed over the plain value, not the
  // URL-escaped one, because the value is decoded again when the request is read.
  if (isChangeOpcode(code)) link += "&t=" + requestToken(code, value);
  return link;
}

void monitorApp::printPageHead() { printPageHead(UiText{""}); }

void monitorApp::printPageHead(UiText title) {
  emitHttpHeaders();
  pageBegun_ = true;
  out_.markup("<html>\n<head>\n<title>Meridane Quillstone %s</title>\n"
               "<link href=\"/quillstone/css/cStyles.css\" rel=\"stylesheet\" type=\"text/css\">\n"
               "<script language=\"JavaScript\" type=\"text/JavaScript\">\n<!--\n"
               "function GP_popupConfirmMsg(msg) { //v1.0\n"
               "document.MM_returnValue = confirm(msg);}\n"
               "//-->\n</script></head>\n<body>",
               title);
}

void monitorApp::printPageEnd() { out_.markup("</body>\n</html>"); }

// The text goes out as markup without escaping, so the caller must escape anything in it that is
// not already HTML.
void monitorApp::printStatusBlock(const std::string& statusMarkup) {
  out_.markup("<div class=\"status\"><p>%s</p></div>", asMarkup(statusMarkup));
}

// The same three fields that buildPageUrl puts into a link, here for forms: without them a post
// would lose its manager and language.
void monitorApp::printConnectionInputs() {
  out_.markup("<input type=\"hidden\" name=\"LANG\" value=\"%s\">"
               "<input type=\"hidden\" name=\"MGRPORT\" value=\"%d\">"
               "<input type=\"hidden\" name=\"MGR\" value=\"%s\">",
               ui(txt::kLanguageCode), managerPort_, managerHost_);
}

void monitorApp::printMainFrameset() {
  emitHttpHeaders();
  // The empty value leaves the URL ending in "=", and the script appends the layer name to it.
  // This holds only while OP_SEARCHPANE is no change opcode, as buildPageUrl would then add a
  // token behind the "=".
  const std::string searchBase = buildPageUrl(OP_SEARCHPANE, "");
  const std::string jobs = buildPageUrl(OP_GETALLJOBS, "1");
  const std::string firstSearch = buildPageUrl(OP_SEARCHPANE, "jobs");
  // The text is a format string, so a literal percent sign is written "%%". searchBase lands
  // inside a script string, where HTML entities are not decoded; hence js escaping and asMarkup
  // instead of HTML escaping.
  out_.markup("<html><head><title>Meridane Quillstone %s%s</title>\n"
               "<link href=\"/quillstone/css/qsStyles.css\" rel=\"stylesheet\" type=\"text/css\">\n"
               "<script language=\"JavaScript\" type=\"text/JavaScript\">\n<!--\n"
               "function MM_findObj(n, d) { //v4.01\n"
               "  var p, i, x;\n"
               "  if (!d) d = document;\n"
               "  if ((p = n.indexOf('?')) > 0 && parent.frames.length) { d = parent.frames[n.substring(p + 1)].document; n = n.substring(0, p); }\n"
               "  if (!(x = d[n]) && d.all) x = d.all[n];\n"
               "  for (i = 0; !x && d.forms && i < d.forms.length; i++) x = d.forms[i][n];\n"
               "  for (i = 0; !x && d.layers && i < d.layers.length; i++) x = MM_findObj(n, d.layers[i].document);\n"
               "  if (!x && d.getElementById) x = d.getElementById(n);\n"
               "  return x;\n"
               "}\n"
               "function MM_showHideLayers() { //v6.0\n"
               "  var i, v, obj, args = MM_showHideLayers.arguments;\n"
               "  for (i = 0; i < (args.length - 2); i += 3) {\n"
               "    if ((obj = MM_findObj(args[i])) != null) {\n"
               "      v = args[i + 2];\n"
               "      if (obj.style) { obj = obj.style; v = (v == 'show') ? 'visible' : (v == 'hide') ? 'hidden' : v; }\n"
               "      obj.visibility = v;\n"
               "      if (v == 'visible' && window.frames['Para']) window.frames['Para'].location.href = '%s' + args[i];\n"
               "    }\n"
               "  }\n"
               "}\n"
               "//-->\n</script></head>\n"
               "<body><table width=\"100%%\" height=\"100%%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">\n"
               "<tr><td class=\"bannerContainer\"><img src=\"/quillstone/images/quillsto.gif\" width=\"606\" "
               "height=\"60\" align=\"left\"><img src=\"/quillstone/images/meridane.gif\" width=\"167\" "
               "height=\"60\" align=\"right\"></td></tr>\n",
               "2016", "", asMarkup(js(searchBase)));
  // The banner and the opening of the outer table are already written, so this branch closes that
  // table itself before it ends the page.
  if (env_("REMOTE_USER") == nullptr) {
    out_.markup("<tr class=\"jobInfo\"><td><h2>ERROR: Login procedure could not be completed.  Please consult the "
                "Quillstone  Web Monitor installation guide.</h2></td></tr></table>");
    printPageEnd();
    return;
  }
  out_.markup("<tr><td class=\"tabContainer\">\n");
  // Writes a complete tab bar for each tab, with that tab drawn as selected: five tabs give five
  // bars of five cells. Only the jobs bar starts visible; a click swaps bars in the browser
  // without loading the frameset again.
  for (const Tab& layer : kShownTabs) {
    out_.markup("<span id=\"%s\" style=\"z-index: 5;visibility: %s;\" class=\"tabs\"><table border=\"0\" "
                 "cellpadding=\"0\" cellspacing=\"0\"><tbody><tr>",
                 layer.layer, layer.id == txt::kTabJobs ? "visible" : "hidden");
    for (const Tab& tab : kShownTabs) {
      const bool selected = tab.id == layer.id;
      const std::string link = tab.opcode == 0 ? "" : buildPageUrl(tab.opcode, "1");
      const char* cls = selected ? "tabBG" : "tabBGH";
      out_.markup("<td class=\"%s\"><img src=\"/quillstone/images/lft_tb.gif\" height=\"20\" width=\"3\" "
                  "border=\"0\"></td><td class=\"%s\"><a href=\"%s\" target=\"Content\" class=\"%s\"",
                  cls, cls, link, selected ? "tSLink" : "tLink");
      // The selected tab needs no layer switch, as its bar is the one on view; its link still
      // reloads the Content frame.
      if (!selected) {
        std::string call = "MM_showHideLayers(";
        // Builds the triples the script steps through, name, an unused empty text, then show or
        // hide. For the servers tab the call begins 'jobs','','hide','servers','','show'. "errors"
        // has no bar here, and the script passes over a name it cannot find.
        for (size_t i = 0; i < sizeof kLayerOrder / sizeof kLayerOrder[0]; ++i) {
          if (i != 0) call += ",";
          call += std::string("'") + kLayerOrder[i] + "','','" +
                  (std::string(kLayerOrder[i]) == tab.layer ? "show" : "hide") + "'";
        }
        call += ");";
        out_.markup(" onclick=\"%s\"", asMarkup(call));
      }
      out_.markup(">%s</a></td><td class=\"%s\"><img src=\"/quillstone/images/rt_tb.gif\" height=\"20\" "
                   "width=\"3\" border=\"0\"></td><td>&nbsp;</td>",
                   ui(tab.id), cls);
    }
    out_.markup("</tr></tbody></table></span>\n");
  }
  // The frame names are fixed by their users: the tab links target "Content" and the script looks
  // up "Para". Both start on jobs, to match the bar that is visible first; a different first tab
  // means changing all three places.
  out_.markup("<table id=\"content2\" width=\"100%%\" height=\"100%%\" border=\"0\" cellpadding=\"0\" "
               "cellspacing=\"0\">\n"
               "<tr><td class=\"navFrame\"><iframe name=\"Para\" id=\"Para\" src=\"%s\" frameborder=\"0\" "
               "marginwidth=\"0\" marginheight=\"0\" width=\"100%%\" scrolling=\"no\" allowtransparency=\"true\" "
               "style=\"height:30px;\"></iframe></td></tr>\n"
               "<tr><td class=\"contentFrame\"><iframe name=\"Content\" id=\"Content\" src=\"%s\" width=\"100%%\" "
               "height=\"100%%\" scrolling=\"auto\"></iframe></td></tr>\n"
               "</table></td></tr></table>\n",
               firstSearch, jobs);
  printPageEnd();
}

// Closes body and html in its own last markup, so printPageEnd must not be called after it.
void monitorApp::printAboutPage() {
  printPageHead();
  out_.markup("<table width=\"100%%\"><tr><td><table class=\"jobFrm\">"
             "<tr class=\"ODD\"><td>Meridane Quillstone 2016</td></tr>"
             "<tr class=\"ODD\"><td>%s</td></tr>"
             "<tr><td></td></tr></table></td></tr></table>\n"
             "<table width=\"100%%\"><tr><td><table class=\"jobFrm\"><tr class=\"ODD\"><td>"
             "<textarea name=\"about\" cols=\"120\" rows=\"32\" wrap=\"VIRTUAL\" class=\"tField\" readonly>",
             ui(txt::kAboutRights));
  // The notice in the request's language: its texts are markup-ready, which a text area shows
  // as the letters they name.
  out_.markup("%s\n\n%s\n</textarea></td></tr></table></td></tr></table>\n</body></html>", ui(txt::kAboutIntro),
              ui(txt::kAboutText));
}

}  // namespace webmon
