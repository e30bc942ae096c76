// The process-wide registry of translatable texts.
//
// Each text is registered once, normally by a static CoLocale::Entry, under a tag
// "<Component>:<Key>" with its English text. load() overlays the texts of one language from a
// resource-strings file (a configuration file with one section per language code, variables
// named by tags); dump() writes the registry as "tag=text" lines for translators. The registry
// lives until the process ends and never shrinks. Its operations take one internal lock.
#pragma once

#include <string>

namespace Conduit {

class CoLocale {
public:
  class Entry {
  public:
    // Registers a copy of (tag, text); lookups use the registry's copy.
    Entry(const char* tag, const char* text);
    virtual ~Entry() = default;
    const std::string& tag() const { return tag_; }
    const std::string& text() const { return text_; }

  private:
    std::string tag_;
    std::string text_;
  };

  // Sorts the registry by tag (equal tags keep their order), then, when path and language are
  // given, replaces each text for which the file's section `language` has a value. Throws
  // CoException with the system's error text when the file cannot be read.
  static void load(const char* path, const char* language);
  // Writes "tag=text\n" per entry in registry order; null or empty path does nothing.
  static void dump(const char* path);
  // The text of the first entry with this tag; "Unknown" when there is none.
  static std::string getString(const char* tag);
};

}  // namespace Conduit
