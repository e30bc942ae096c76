// The XML document interface: the builder's messages, typed reads and writes, the null element,
// the text walk over descendants and the child edits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../capturing_router.h"
#include "xml/CoXmlDocument.h"
#include "xml/CoXmlImpInternal.h"

using namespace Conduit;

// Small inputs are parsed into CoXmlDocument and then read or edited through CoXmlElement handles.
// A handle starts out null, is filled by getRootElement(), findElement(), findChild() or an
// iterator, and keeps pointing at its node when an edit moves it. Problems show up as false
// results and logged messages, so the cases that check messages set up a CapturingRouter before
// the calls in question. The edit cases compare the child order after each step, because moving,
// replacing and removing also decide which nodes still exist.
TEST(CobaseXmlDocument, BuilderResultsAndMessages) {
  struct Case {
    const char* input;
    bool valid;
    bool hasRoot;
    const char* message;
  } cases[] = {
      {"<r><a x='1'/>text &amp; more<b/></r>", true, true, nullptr},
      {"<?xml version='1.1'?><r/>", false, false, "Xml version not supported"},
      {"<r><a></b></r>", false, false, "Xml Syntax error : \"b\" is not the top of the stack"},
      {"<r></b>", false, false, "Xml Syntax error : \"b\" is not the root"},
      {"<r/>stray", false, true, "Syntax error : syntax error"},
      {"<r><open>", false, false, "Syntax error : syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    CapturingRouter log;
    CoXmlDocument doc(c.input, XML_BUFFER);
    EXPECT_EQ(doc.isValid(), c.valid);
    CoXmlElement root;
    // True even for broken input; a missing root shows only in its empty name. The "stray" input
    // is invalid and still keeps its root.
    EXPECT_TRUE(doc.getRootElement(root));  // a parse ran
    EXPECT_EQ(root.getName().empty(), !c.hasRoot);
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
  }
}

TEST(CobaseXmlDocument, TreeFromBufferAndFile) {
  const char* text = "<!DOCTYPE r><r><a n='1'>x &amp; y</a><b><c>p<![CDATA[c]]>q</c></b><a n='2'/></r>";
  CoXmlDocument doc(text, XML_BUFFER);
  ASSERT_TRUE(doc.isValid());
  CoXmlElement root, child;
  ASSERT_TRUE(doc.getRootElement(root));
  EXPECT_EQ(root.getName(), "r");
  EXPECT_EQ(root.getChildCount(), 3);
  // Two children are called "a"; the first one in document order is returned.
  ASSERT_TRUE(doc.findElement(child, "a"));
  EXPECT_EQ(child.getAttribute("n"), "1");
  std::string s;
  EXPECT_TRUE(child.getText(s));
  EXPECT_EQ(s, "x & y");
  CoXmlElement b, c;
  ASSERT_TRUE(root.findChild(b, std::string("b")));
  // The star matches an element of any name.
  ASSERT_TRUE(b.findChild(c, "*"));
  c.getText(s);
  EXPECT_EQ(s, "cq");
  EXPECT_FALSE(doc.findElement(child, "c"));  // one level only

  std::vector<std::string> order;
  CoXmlElementIterator it(root);
  CoXmlElement each;
  while (it.next(each)) order.push_back(each.getName() + each.getAttribute("n"));
  // A missing attribute reads as an empty string, so "b" stands alone between the two numbered
  // ones.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b", "a2"}));

  char path[] = "/tmp/cobase_xml_XXXXXX";
  // Creates the file and fills in its name. The descriptor is closed at once because the stream
  // below opens the file by path.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << text;
  CoXmlDocument fromFile(path, XML_FILENAME);
  EXPECT_TRUE(fromFile.isValid());
  std::remove(path);

  CapturingRouter log;
  CoXmlDocument missing("/nonexistent/dir/file.xml", XML_FILENAME);
  EXPECT_FALSE(missing.isValid());
  // A file that cannot be opened gives the same message as malformed content.
  EXPECT_TRUE(log.contains("Syntax error : syntax error"));

  CoXmlDocument nothing("", XML_BUFFER);
  CoXmlElement none;
  EXPECT_FALSE(nothing.isValid());
  // Empty input differs from broken input: no parse runs, so there is no root element to return at
  // all.
  EXPECT_FALSE(nothing.getRootElement(none));
  EXPECT_FALSE(nothing.findElement(none, "a"));
}

TEST(CobaseXmlDocument, TypedAttributeReads) {
  struct Case {
    const char* text;
    int asInt;
    unsigned asUnsigned;
    int64_t asInt64;
    uint64_t asUint64;
  } cases[] = {
      {"0x1A", 26, 26, 26, 26},
      {"010", 10, 10, 10, 10},
      {"12abc", 12, 12, 12, 12},
      {"abc", 2748, 2748, 2748, 2748},
      {"zz", 0, 0, 0, 0},
      {"-1", -1, 4294967295u, -1, UINT64_MAX},
  };
  // Numbers are read by their longest usable start: "12abc" gives 12. A leading zero does not mean
  // octal, so "010" is 10. Text beginning with a hex letter is read as hex: "abc" is 10*256 +
  // 11*16 + 12 = 2748. For "-1" the unsigned reads wrap round to their largest value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CoXmlDocument doc(std::string("<r v='") + c.text + "'>" + c.text + "</r>", XML_BUFFER);
    CoXmlElement r;
    ASSERT_TRUE(doc.getRootElement(r));
    // No row expects 7, so a variable left unwritten would show, also for "zz", which has to store
    // 0.
    int i = 7;
    unsigned u = 7;
    int64_t i64 = 7;
    uint64_t u64 = 7;
    EXPECT_TRUE(r.getAttribute("v", i));
    EXPECT_TRUE(r.getAttribute("v", u));
    EXPECT_TRUE(r.getAttribute(std::string("v"), i64));
    EXPECT_TRUE(r.getAttribute("v", u64));
    EXPECT_EQ(i, c.asInt);
    EXPECT_EQ(u, c.asUnsigned);
    EXPECT_EQ(i64, c.asInt64);
    EXPECT_EQ(u64, c.asUint64);
    int fromText = 7;
    EXPECT_TRUE(r.getText(fromText));
    EXPECT_EQ(fromText, c.asInt);
    // The return value says whether the attribute exists, not whether its text is a number.
    EXPECT_FALSE(r.getAttribute("absent", i));
  }

  CoXmlDocument doc("<r f='2.5' n='x' t='Yes'>yes</r>", XML_BUFFER);
  CoXmlElement r;
  doc.getRootElement(r);
  float f = 9;
  double d = 0;
  EXPECT_TRUE(r.getAttribute("f", f));
  EXPECT_TRUE(r.getAttribute("f", d));
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(d, 2.5);
  // Set again, so the next check can tell an untouched value from the 2.5 read before.
  f = 9;
  EXPECT_TRUE(r.getAttribute("n", f));
  EXPECT_EQ(f, 9);  // not a number: the float keeps its value
  bool b = false;
  EXPECT_TRUE(r.getText(b));
  EXPECT_TRUE(b);
}

TEST(CobaseXmlDocument, TypedWritesAndAttributeEdits) {
  CoXmlDocument doc("<r b='1' a='2'/>", XML_BUFFER);
  CoXmlElement r;
  doc.getRootElement(r);
  r.setAttribute("i", -5);
  r.setAttribute("u", 7u);
  // The cast picks the unsigned overload; the value is the largest of 64 bits and would not fit
  // the signed one.
  r.setAttribute("big", (uint64_t)18446744073709551615ull);
  r.setAttribute("neg", (int64_t)-9000000000ll);
  r.setAttribute("d", 1.0 / 3);
  r.setAttribute("a", std::string("new"));
  EXPECT_EQ(r.getAttribute("i"), "-5");
  EXPECT_EQ(r.getAttribute("u"), "7");
  EXPECT_EQ(r.getAttribute("big"), "18446744073709551615");
  EXPECT_EQ(r.getAttribute("neg"), "-9000000000");
  // A double is written with six decimals, while the float below gets seven.
  EXPECT_EQ(r.getAttribute("d"), "0.333333");
  EXPECT_EQ(r.getAttribute("a"), "new");
  r.setText(1.5f);
  std::string s;
  r.getText(s);
  EXPECT_EQ(s, "1.5000000");
  r.setText(1e20f);
  r.getText(s);
  // The float nearest to 1e20, written without an exponent: 21 digits, the point and seven
  // decimals make 29 characters.
  EXPECT_EQ(s, "100000002004087734272.0000000");

  // The two parsed attributes and five new ones; writing "a" again replaced its value and added
  // nothing.
  EXPECT_EQ(r.getAttributeCount(), 7);
  std::string name, value;
  EXPECT_TRUE(r.getAttributeName(-3, name));  // a negative index is 0
  // With seven attributes the last index is 6.
  EXPECT_FALSE(r.getAttributeName(7, name));
  EXPECT_TRUE(r.getAttributeValue(0, value));
  // Name and value are matched through the index, so the check does not depend on the order in
  // which attributes are stored.
  EXPECT_EQ(r.getAttribute(name), value);
  r.removeAttribute("a");
  r.removeAttribute("absent");
  // Only "a" is gone; removing a name that does not exist changes nothing.
  EXPECT_EQ(r.getAttributeCount(), 6);
}

TEST(CobaseXmlDocument, NullElementAnswersEmpty) {
  CapturingRouter log;
  CoXmlElement n, other;
  // Marker values for this string and the int below: a read that fails has to leave its output as
  // it was.
  std::string s = "keep";
  int i = 3;
  EXPECT_EQ(n.getName(), "");
  EXPECT_EQ(n.getAttributeCount(), 0);
  EXPECT_FALSE(n.getAttributeName(0, s));
  EXPECT_FALSE(n.getAttribute("x", i));
  EXPECT_EQ(n.getAttribute("x"), "");
  EXPECT_FALSE(n.getText(i));
  EXPECT_FALSE(n.getText(s));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 3);
  // Writes to a null element are dropped, and the calls simply return.
  n.setAttribute("x", 1);
  n.setText(std::string("t"));
  EXPECT_EQ(n.getChildCount(), 0);
  EXPECT_FALSE(n.findChild(other, "*"));
  EXPECT_FALSE(n.removeChild(other));
  EXPECT_FALSE(n.insertBefore(other, other));
  EXPECT_FALSE(n.replaceChild(other, other));
  n.removeAttribute("x");
  n.appendChild(other);
  EXPECT_TRUE(log.contains("Attribute not removed. Bad element."));
  EXPECT_TRUE(log.contains("Cannot append child element to bad Parant element."));
  CoXmlElementIterator it(n);
  // An iterator over a null element ends at once.
  EXPECT_FALSE(it.next(other));
  char buffer[4];
  EXPECT_FALSE(n.getText(buffer, sizeof buffer));
  EXPECT_FALSE(n.writeFile("/tmp/x.xml"));
  EXPECT_TRUE(log.contains("Unimplemented."));
  EXPECT_TRUE(log.contains("Writing XML file is not implemented."));
}

TEST(CobaseXmlDocument, TextOfDescendants) {
  CoXmlDocument doc("<r><a>x</a><b><c>y</c></b></r>", XML_BUFFER);
  CoXmlElement r;
  doc.getRootElement(r);
  std::string s;
  EXPECT_TRUE(r.getText(s));
  // Every level adds four spaces: x lies one level below the root and gets four, y lies two below
  // and gets eight. The element b has no text of its own and leaves a line holding only its
  // indentation.
  EXPECT_EQ(s, "\n    x\n    \n        y\n\n");
}

TEST(CobaseXmlDocument, ChildEdits) {
  CoXmlDocument doc("<r><a/><b><deep/></b><c/></r>", XML_BUFFER);
  CoXmlElement r, a, b, c, none;
  doc.getRootElement(r);
  r.findChild(a, "a");
  r.findChild(b, "b");
  r.findChild(c, "c");
  // Walks the live tree on each call and puts a space after every name, so the strings below end
  // in one.
  auto names = [&r] {
    std::string out;
    CoXmlElementIterator it(r);
    CoXmlElement e;
    while (it.next(e)) out += e.getName() + " ";
    return out;
  };
  // Free nodes to link in: the public interface makes none, so they come from the model.
  auto freeNode = [](CoXmlElement& handle, const char* name) {
    // The wrapper dies at the end of the lambda while the handle is used long after, so assign()
    // has to take over the node and not the wrapper's address.
    CoXmlElementImpInternal imp(new XmlElement(name));
    handle.assign(&imp);
  };
  CoXmlElement n1, n2, n3, n4;
  freeNode(n1, "n1");
  freeNode(n2, "n2");
  freeNode(n3, "n3");
  freeNode(n4, "n4");

  EXPECT_TRUE(r.insertBefore(n1, b));
  EXPECT_EQ(names(), "a n1 b c ");
  EXPECT_TRUE(r.insertBefore(n2, none));  // a null reference appends
  EXPECT_EQ(names(), "a n1 b c n2 ");
  // The handle b must not be used after this, since its node no longer exists.
  EXPECT_TRUE(r.removeChild(b));  // destroys b and <deep/>
  EXPECT_EQ(names(), "a n1 c n2 ");
  EXPECT_TRUE(r.replaceChild(n3, a));  // destroys a
  EXPECT_EQ(names(), "n3 n1 c n2 ");
  r.appendChild(n4);
  EXPECT_EQ(names(), "n3 n1 c n2 n4 ");

  CoXmlElement deep;
  EXPECT_FALSE(c.findChild(none, "*"));
  EXPECT_FALSE(r.removeChild(none));
  EXPECT_FALSE(n1.removeChild(c));  // not a child of n1
  EXPECT_FALSE(r.insertBefore(deep, n4));  // deep is a null element: nothing to link
  EXPECT_FALSE(r.replaceChild(deep, n4));
  // Three original children lost two and gained four; the refused calls above changed nothing.
  EXPECT_EQ(r.getChildCount(), 5);
}

// Nodes that already have a place are moved, not shared: each keeps one owner, so nothing is
// freed twice when the documents go. A node is never linked into itself or its own subtree.
TEST(CobaseXmlDocument, EditsMoveLinkedNodesAndRefuseCycles) {
  CapturingRouter log;
  // Held by pointer so that the test decides when each document is destroyed.
  auto doc = std::make_unique<CoXmlDocument>("<r><a/><b><deep/></b><c/></r>", XML_BUFFER);
  auto other = std::make_unique<CoXmlDocument>("<o><x/></o>", XML_BUFFER);
  CoXmlElement r, a, b, c, deep, o;
  doc->getRootElement(r);
  other->getRootElement(o);
  r.findChild(a, "a");
  r.findChild(b, "b");
  r.findChild(c, "c");
  b.findChild(deep, "deep");
  auto names = [](CoXmlElement& parent) {
    std::string out;
    CoXmlElementIterator it(parent);
    CoXmlElement e;
    while (it.next(e)) out += e.getName() + " ";
    return out;
  };

  r.appendChild(a);  // already a child: moves to the end
  EXPECT_EQ(names(r), "b c a ");
  // The first argument is the node to place, the second the child it goes in front of. A node that
  // is already a child changes its position and is not duplicated.
  EXPECT_TRUE(r.insertBefore(a, b));
  EXPECT_EQ(names(r), "a b c ");
  b.appendChild(c);  // from r to b
  EXPECT_EQ(names(r), "a b ");
  EXPECT_EQ(names(b), "deep c ");
  // Old and new are the same node here; destroying the old one as usual would also destroy the
  // replacement.
  EXPECT_TRUE(r.replaceChild(a, a));  // by itself: kept as it is
  EXPECT_EQ(names(r), "a b ");
  EXPECT_EQ(a.getName(), "a");
  // The node has to be unlinked from b before b is destroyed, or it would be freed along with it.
  // The handles b and c are dead from here on.
  EXPECT_TRUE(r.replaceChild(deep, b));  // deep leaves b, then b goes with c
  EXPECT_EQ(names(r), "a deep ");

  // Into itself or below itself: refused, nothing changes.
  const std::vector<std::function<bool()>> refused = {
      [&] { r.appendChild(r); return true; },
      [&] { deep.appendChild(r); return true; },
      [&] { return !a.insertBefore(r, CoXmlElement()); },
      [&] { return !deep.replaceChild(r, deep); },
  };
  // appendChild() returns nothing, so the first two entries simply answer true; for them the
  // refusal shows in the unchanged order and the logged message.
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_TRUE(refused[i]()) << i;
    EXPECT_EQ(names(r), "a deep ") << i;
  }
  EXPECT_TRUE(log.contains("Cannot link element 'r' into itself or its own subtree.")) << log.all();
  EXPECT_EQ(a.getChildCount(), 0);
  EXPECT_EQ(deep.getChildCount(), 0);

  // Another document's root moves over; that document no longer owns it.
  deep.appendChild(o);
  EXPECT_EQ(names(deep), "o ");
  // The root brought its child x along: the whole subtree moves.
  EXPECT_EQ(o.getChildCount(), 1);
  // Destroyed first on purpose: if it still owned o, the next check would read a freed node.
  other.reset();
  EXPECT_EQ(names(deep), "o ");
  doc.reset();  // frees r, a, deep and o once each
}
