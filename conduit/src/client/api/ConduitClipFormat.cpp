#include "ConduitClipFormat.h"

#include <strings.h>

ConduitClipFormat::ConduitClipFormat()
    : width_(1), height_(1), frameBufferSize_(1), pixelRatio_(1.0f), scanFormat_(FIELD_1_ODD),
      frameRate_(30.0f), bitsPerPixel_(24), numChannels_(3) {}

ConduitClipFormat::ConduitClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                     int frameBufferSize, float frameRate, float pixelRatio,
                                     ScanFormat scanFormat, const char* formatTag,
                                     const char* metaDataTag, const char* metaData)
    : formatTag_(formatTag), metaData_(metaData), metaDataTag_(metaDataTag != nullptr ? metaDataTag : "none"),
      width_(width), height_(height), frameBufferSize_(frameBufferSize), pixelRatio_(pixelRatio),
      scanFormat_(scanFormat), frameRate_(frameRate), bitsPerPixel_(bitsPerPixel), numChannels_(numChannels) {}

ConduitClipFormat::ConduitClipFormat(int width, int height, int bitsPerPixel, int numChannels,
                                     float frameRate, float pixelRatio, ScanFormat scanFormat,
                                     const char* formatTag, const char* metaDataTag, const char* metaData)
    : ConduitClipFormat(width, height, bitsPerPixel, numChannels, 0, frameRate, pixelRatio, scanFormat,
                        formatTag, metaDataTag, metaData) {}

namespace {
const char* const scanTexts[] = {"field1_odd", "field1_even", "field2_odd", "field2_even", "progressive"};
}

int ConduitClipFormat::strToScanFormat(const char* text) {
  if (text == nullptr) return -1;
  for (int i = 0; i < 5; ++i)
    if (::strcasecmp(text, scanTexts[i]) == 0) return i;
  return -1;
}

const char* ConduitClipFormat::scanFormatStr(int scanFormat) {
  return scanFormat >= 0 && scanFormat < 5 ? scanTexts[scanFormat] : "unknown";
}
