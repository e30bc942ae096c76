// ConduitClipFormat: its constructors, the scan-format texts, and the clip format as the
// attribute stream of the Ex node methods (written and read here for client and server).
#include "ConduitClipFormat.h"

#include <strings.h>

#include "ConduitWireNames.h"
#include "rcApi/rcAttrStream.h"

// Builds clip formats and carries them to and from a text stream of named attributes. The two
// stream functions are a pair: the reader requires each attribute the writer adds, so a change to
// the names on one side needs the same change on the other. The reader gathers values in locals
// and touches the caller's format only once they have all passed. A scan format travels as its
// enum number, which is also its index in the text table.
ConduitClipFormat::ConduitClipFormat()
    : width_(1), height_(1), frameBufferSize_(1), pixelRatio_(1.0f), scanFormat_(FIELD_1_ODD),
      frameRate_(30.0f), bitsPerPixel_(24), numChannels_(3) {}

// A null metaDataTag is stored as "none"; formatTag and metaData are handed to ConduitStr as they
// come.
ConduitClipFormat::ConduitClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                     int frameBufferSize, float frameRate, float pixelRatio,
                                     ScanFormat scanFormat, const char* formatTag,
                                     const char* metaDataTag, const char* metaData)
    : formatTag_(formatTag), metaData_(metaData), metaDataTag_(metaDataTag != nullptr ? metaDataTag : "none"),
      width_(width), height_(height), frameBufferSize_(frameBufferSize), pixelRatio_(pixelRatio),
      scanFormat_(scanFormat), frameRate_(frameRate), bitsPerPixel_(bitsPerPixel), numChannels_(numChannels) {}

// Delegates with a frameBufferSize of 0, where the default constructor has 1. ConduitAudioFormat's
// constructor also arrives here, with height 1 and pixel ratio 1.0.
ConduitClipFormat::ConduitClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                     float frameRate, float pixelRatio, ScanFormat scanFormat,
                                     const char* formatTag, const char* metaDataTag, const char* metaData)
    : ConduitClipFormat(width, height, bitsPerPixel, numChannels, 0, frameRate, pixelRatio, scanFormat,
                        formatTag, metaDataTag, metaData) {}

namespace {
// The order must match ScanFormat, since the enum value is the index: PROGRESSIVE is 4 and finds
// "progressive". The bounds 5 and 4 in the functions below, and the SCAN_FORMAT_ texts in the
// header, must change along with this table.
const char* const scanTexts[] = {"field1_odd", "field1_even", "field2_odd", "field2_even", "progressive"};
}

// The index found is the enum value, so "Field2_Odd" gives 2. Check for -1 before casting the
// result to ScanFormat.
int ConduitClipFormat::strToScanFormat(const char* text) {
  if (text == nullptr) return -1;
  for (int i = 0; i < 5; ++i)
    if (::strcasecmp(text, scanTexts[i]) == 0) return i;
  return -1;
}

const char* ConduitClipFormat::scanFormatStr(int scanFormat) {
  return scanFormat >= 0 && scanFormat < 5 ? scanTexts[scanFormat] : "unknown";
}

std::string ConduitClipFormatStream(const ConduitClipFormat& f) {
  Conduit::rcAttrStream s;
  s.addIntValue(ConduitClipParam::Width, f.width());
  s.addIntValue(ConduitClipParam::Height, f.height());
  s.addIntValue(ConduitClipParam::BitsPerPixel, f.bitsPerPixel());
  s.addIntValue(ConduitClipParam::NumChannels, f.numChannels());
  s.addIntValue(ConduitClipParam::FrameBufferSize, f.frameBufferSize());
  s.addFloatValue(ConduitClipParam::PixelRatio, f.pixelRatio());
  s.addFloatValue(ConduitClipParam::FrameRate, f.frameRate());
  s.addStringValue(ConduitClipParam::FormatTag, f.formatTag());
  s.addIntValue(ConduitClipParam::ScanFormat, f.scanFormat());
  s.addStringValue(ConduitClipParam::MetaDataTag, f.metaDataTag());
  s.addStringValue(ConduitClipParam::MetaData, f.metaData());
  return s.getStreamStr();
}

bool ConduitClipFormatFromStream(const std::string& text, ConduitClipFormat& format, std::string& detail) {
  const Conduit::rcAttrStream s(text);
  // These start without values. That is sound only because the test below returns unless each read
  // succeeded, so nothing unset reaches the setters.
  int w, h, bpp, nch, sz, scan;
  float asp, rate;
  std::string fmt, metag, meta;
  if (!s.getIntValue(ConduitClipParam::Width, w) || !s.getIntValue(ConduitClipParam::Height, h) ||
      !s.getIntValue(ConduitClipParam::BitsPerPixel, bpp) || !s.getIntValue(ConduitClipParam::NumChannels, nch) ||
      !s.getIntValue(ConduitClipParam::FrameBufferSize, sz) || !s.getFloatValue(ConduitClipParam::PixelRatio, asp) ||
      !s.getFloatValue(ConduitClipParam::FrameRate, rate) || !s.getStringValue(ConduitClipParam::FormatTag, fmt) ||
      !s.getIntValue(ConduitClipParam::ScanFormat, scan) || !s.getStringValue(ConduitClipParam::MetaDataTag, metag) ||
      !s.getStringValue(ConduitClipParam::MetaData, meta)) {
    detail = text;
    return false;
  }
  // The range is checked before the cast to ScanFormat further down: 4 passes as PROGRESSIVE,
  // while 5 is refused with "scan: 5".
  if (scan < 0 || scan > 4) {
    detail = "scan: " + std::to_string(scan);
    return false;
  }
  format.setWidth(w);
  format.setHeight(h);
  format.setBitsPerPixel(bpp);
  format.setNumChannels(nch);
  format.setFrameBufferSize(sz);
  format.setPixelRatio(asp);
  format.setFrameRate(rate);
  format.setFormatTag(fmt.c_str());
  format.setScanFormat(static_cast<ConduitClipFormat::ScanFormat>(scan));
  format.setMetaDataTag(metag.c_str());
  format.setMetaData(meta.c_str());
  return true;
}
