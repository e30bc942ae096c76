// A document's compact text packed on a thread of its own while another thread prints and
// writes the document's file form, as the manager stores a large job.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "foundation/xml/nrxml.h"
#include "tests/foundation/xml/scratch_files.h"

namespace {

class JobDocument : public nrXml {
  std::string_view PackingDictionary() const override { return "<Task><Params></Params></Task>"; }
};

// A document of many elements and one long text with references and characters outside ASCII.
std::wstring LargeJob(int tasks) {
  std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><Job><TaskList>";
  for (int i = 1; i <= tasks; ++i) text += fc::WFormat(L"<Task><Params>{%d} \u00e9&amp;</Params></Task>", i);
  text += L"</TaskList><JobTasks><Tasks>";
  for (int i = 1; i <= tasks; ++i) {
    text += fc::WFormat(L"%08X 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000&#x0A;", i);
  }
  return text + L"</Tasks></JobTasks></Job>";
}

std::wstring Printed(nrXml& xml) {
  CSimpleStream stream;
  if (xml.WriteBuffer(stream) == 0) return L"(not printed)";
  return stream.Buffer() != nullptr ? stream.Buffer() : L"";
}

// What is packed beside the file's writing is what Compact keeps, and the document comes back
// whole from it; the file holds what it holds when written alone.
TEST(XmlCompactAlongside, APackingMadeWhileTheFileIsWrittenIsKeptAsCompactKeepsIt) {
  const std::wstring text = LargeJob(3000);
  ScratchFolder dir;
  JobDocument alongside;
  JobDocument alone;
  ASSERT_TRUE(alongside.Parse(text.c_str()));
  ASSERT_TRUE(alone.Parse(text.c_str()));
  const std::wstring printed = Printed(alone);

  std::string bytes;
  size_t size = 0;
  bool packed = false;
  std::thread packer([&] { packed = alongside.PackCompact(bytes, size); });
  gFileReplacer file;
  const bool written = file.Open(dir.WideFile("alongside.xml").c_str()) && alongside.WriteFileForm(file) && file.Commit();
  packer.join();
  ASSERT_TRUE(written);
  ASSERT_TRUE(packed);
  alongside.KeepCompact(std::move(bytes), size);

  gFileReplacer aloneFile;
  ASSERT_TRUE(aloneFile.Open(dir.WideFile("alone.xml").c_str()) && alone.WriteFileForm(aloneFile) && aloneFile.Commit());
  alone.Compact();
  ASSERT_TRUE(alongside.IsCompact());
  EXPECT_EQ(alongside.CompactBytes(), alone.CompactBytes());
  EXPECT_TRUE(ReadBytes(dir.File("alongside.xml")) == ReadBytes(dir.File("alone.xml")));
  EXPECT_EQ(Printed(alongside), printed);

  // Parsed again from its compact text, a document packs nothing alone: Compact compares it
  // with that text. Nor does a compact, an empty or a broken one.
  EXPECT_FALSE(alongside.IsCompact());
  EXPECT_FALSE(alongside.PackCompact(bytes, size));
  alone.Compact();
  EXPECT_FALSE(alone.PackCompact(bytes, size));
  nrXml empty;
  EXPECT_FALSE(empty.PackCompact(bytes, size));
  nrXml broken;
  EXPECT_FALSE(broken.Parse(L"<A><B></A>"));
  EXPECT_FALSE(broken.PackCompact(bytes, size));
}

}  // namespace
