// ConduitClipFormat: the format of a clip's frames (image or audio) as the protocol carries
// it: size, depth, channels, buffer size, pixel ratio, scan format, frame rate and three
// texts (format tag, metadata tag, metadata). ConduitAudioFormat names the same fields for
// audio (numSamples = width, bitsPerSample = bitsPerPixel, sampleRate = frameRate).
// The format tags below travel byte for byte and are compared byte-wise by servers; note that
// FORMAT_UYVY_LE is "uyvu_le" and that two tags share "iff".
#pragma once

#include <string>

#include "ConduitStr.h"

class ConduitClipFormat {
 public:
  enum ScanFormat { FIELD_1_ODD = 0, FIELD_1_EVEN = 1, FIELD_2_ODD = 2, FIELD_2_EVEN = 3, PROGRESSIVE = 4 };

  ConduitClipFormat();
  ConduitClipFormat(int width, int height, int bitsPerPixel, int numChannels, int frameBufferSize,
                    float frameRate, float pixelRatio, ScanFormat scanFormat, const char* formatTag,
                    const char* metaDataTag, const char* metaData);
  ConduitClipFormat(int width, int height, int bitsPerPixel, int numChannels, float frameRate,
                    float pixelRatio, ScanFormat scanFormat, const char* formatTag,
                    const char* metaDataTag, const char* metaData);
  ConduitClipFormat(const ConduitClipFormat&) = default;
  ConduitClipFormat& operator=(const ConduitClipFormat&) = default;
  virtual ~ConduitClipFormat() = default;

  int width() const { return width_; }
  void setWidth(int v) { width_ = v; }
  int height() const { return height_; }
  void setHeight(int v) { height_ = v; }
  int bitsPerPixel() const { return bitsPerPixel_; }
  void setBitsPerPixel(int v) { bitsPerPixel_ = v; }
  int numChannels() const { return numChannels_; }
  void setNumChannels(int v) { numChannels_ = v; }
  int frameBufferSize() const { return frameBufferSize_; }
  void setFrameBufferSize(int v) { frameBufferSize_ = v; }
  float frameRate() const { return frameRate_; }
  void setFrameRate(float v) { frameRate_ = v; }
  float pixelRatio() const { return pixelRatio_; }
  void setPixelRatio(float v) { pixelRatio_ = v; }
  ScanFormat scanFormat() const { return static_cast<ScanFormat>(scanFormat_); }
  void setScanFormat(ScanFormat v) { scanFormat_ = v; }
  const char* formatTag() const { return formatTag_.c_str(); }
  void setFormatTag(const char* v) { formatTag_ = v; }
  const char* metaDataTag() const { return metaDataTag_.c_str(); }
  void setMetaDataTag(const char* v) { metaDataTag_ = v; }
  const char* metaData() const { return metaData_.c_str(); }
  void setMetaData(const char* v) { metaData_ = v; }
  // bitsPerPixel / numChannels; 0 for no channels.
  int bitsPerChannel() const { return numChannels_ != 0 ? bitsPerPixel_ / numChannels_ : 0; }

  // Case-insensitive; -1 for an unknown text.
  static int strToScanFormat(const char* text);
  // "unknown" for a value outside the table.
  static const char* scanFormatStr(int scanFormat);
  static const char* SCAN_FORMAT_FIELD_1_ODD_STR() { return "field1_odd"; }
  static const char* SCAN_FORMAT_FIELD_1_EVEN_STR() { return "field1_even"; }
  static const char* SCAN_FORMAT_FIELD_2_ODD_STR() { return "field2_odd"; }
  static const char* SCAN_FORMAT_FIELD_2_EVEN_STR() { return "field2_even"; }
  static const char* SCAN_FORMAT_PROGRESSIVE_STR() { return "progressive"; }
  static const char* SCAN_FORMAT_UNKNOWN_STR() { return "unknown"; }

  static const char* FORMAT_MONO() { return "mono"; }
  static const char* FORMAT_MONO_LE() { return "mono_le"; }
  static const char* FORMAT_RGB() { return "rgb"; }
  static const char* FORMAT_RGB_LE() { return "rgb_le"; }
  static const char* FORMAT_HLS() { return "hls"; }
  static const char* FORMAT_HLS_LE() { return "hls_le"; }
  static const char* FORMAT_YUV() { return "yuv"; }
  static const char* FORMAT_YUV_LE() { return "yuv_le"; }
  static const char* FORMAT_RGBA() { return "rgba"; }
  static const char* FORMAT_RGBA_LE() { return "rgba_le"; }
  static const char* FORMAT_HLSA() { return "hlsa"; }
  static const char* FORMAT_HLSA_LE() { return "hlsa_le"; }
  static const char* FORMAT_YUVA() { return "yuva"; }
  static const char* FORMAT_YUVA_LE() { return "yuva_le"; }
  static const char* FORMAT_UYVY() { return "uyvy"; }
  static const char* FORMAT_UYVY_LE() { return "uyvu_le"; }
  static const char* FORMAT_RGB_FLOAT() { return "rgb_float"; }
  static const char* FORMAT_RGB_FLOAT_LE() { return "rgb_float_le"; }
  static const char* FORMAT_RGBA_FLOAT() { return "rgba_float"; }
  static const char* FORMAT_RGBA_FLOAT_LE() { return "rgba_float_le"; }
  static const char* FORMAT_MONO_FLOAT() { return "mono_float"; }
  static const char* FORMAT_MONO_FLOAT_LE() { return "mono_float_le"; }
  static const char* FORMAT_CORVANE() { return "als"; }
  static const char* FORMAT_DPX() { return "dpx"; }
  static const char* FORMAT_JPEG() { return "jpg"; }
  static const char* FORMAT_PICT() { return "pict"; }
  static const char* FORMAT_PIXAR() { return "picio"; }
  static const char* FORMAT_SGI() { return "sgi"; }
  static const char* FORMAT_LUMENFOLD() { return "pic"; }
  static const char* FORMAT_TARGA() { return "tga"; }
  static const char* FORMAT_TARROW() { return "iff"; }
  static const char* FORMAT_TIFF() { return "tif"; }
  static const char* FORMAT_OSTREL() { return "rla"; }
  static const char* FORMAT_PHOTOSHOP() { return "psd"; }
  static const char* FORMAT_CINEON() { return "cin"; }
  static const char* FORMAT_QUENNIC() { return "iff"; }
  static const char* FORMAT_OPENEXR() { return "exr"; }
  static const char* FORMAT_MIXED() { return "mixed"; }
  static const char* FORMAT_ZT_AUDIO() { return "ztaudio"; }
  static const char* FORMAT_ZT_AUDIO_MIXED() { return "ztaudio_mixed"; }
  static const char* FORMAT_ZT_AUDIO_FLOAT() { return "ztaudio_float"; }
  static const char* FORMAT_ZT_AUDIO_FLOAT_LE() { return "ztaudio_float_le"; }
  static const char* FORMAT_ZT_AUDIO_INT8() { return "ztaudio_int8"; }
  static const char* FORMAT_ZT_AUDIO_INT8_UNSIGNED() { return "ztaudio_int8_unsigned"; }
  static const char* FORMAT_ZT_AUDIO_INT16() { return "ztaudio_int16"; }
  static const char* FORMAT_ZT_AUDIO_INT16_LE() { return "ztaudio_int16_le"; }
  static const char* FORMAT_ZT_AUDIO_INT24() { return "ztaudio_int24"; }
  static const char* FORMAT_ZT_AUDIO_INT24_LE() { return "ztaudio_int24_le"; }
  static const char* FORMAT_ZT_AUDIO_INT24_MSB32_LE() { return "ztaudio_int24_msb32_le"; }
  static const char* FORMAT_WAV() { return "wav"; }
  static const char* FORMAT_AIFF() { return "aiff"; }
  static const char* FORMAT_AIFC() { return "aifc"; }

 private:
  ConduitStr formatTag_;
  ConduitStr metaData_;
  ConduitStr metaDataTag_;
  int width_;
  int height_;
  int frameBufferSize_;
  float pixelRatio_;
  int scanFormat_;
  float frameRate_;
  int bitsPerPixel_;
  int numChannels_;
};

class ConduitAudioFormat : public ConduitClipFormat {
 public:
  ConduitAudioFormat() = default;
  ConduitAudioFormat(int numSamples, int bitsPerSample, int numChannels, float sampleRate,
                     const char* formatTag, const char* metaDataTag, const char* metaData)
      : ConduitClipFormat(numSamples, 1, bitsPerSample, numChannels, sampleRate, 1.0f, FIELD_1_ODD,
                          formatTag, metaDataTag, metaData) {}
  ConduitAudioFormat(const ConduitAudioFormat&) = default;
  ConduitAudioFormat& operator=(const ConduitAudioFormat&) = default;
  ~ConduitAudioFormat() override = default;
  int numSamples() const { return width(); }
  void setNumSamples(int v) { setWidth(v); }
  int bitsPerSample() const { return bitsPerPixel(); }
  void setBitsPerSample(int v) { setBitsPerPixel(v); }
  float sampleRate() const { return frameRate(); }
  void setSampleRate(float v) { setFrameRate(v); }
};

// The clip format as the attribute stream of the "Ex" node methods (their Fmt attribute),
// written and read here for client and server alike. The reader answers false, leaves format
// as it was and puts what was wrong into detail (the stream, or "scan: <n>" for a scan format
// outside 0 to 4) when an attribute is missing or malformed.
std::string ConduitClipFormatStream(const ConduitClipFormat& format);
bool ConduitClipFormatFromStream(const std::string& text, ConduitClipFormat& format, std::string& detail);
