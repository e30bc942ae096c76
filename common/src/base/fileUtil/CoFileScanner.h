// Directory scanning: CoAbstractFileScanner walks a directory, optionally into sub-directories,
// offers each entry to a chain of filters and hands the accepted ones to scanFile();
// CoFileScanner collects them into a list that it can sort.
//
// A scanner owns clones of the filters added to it; a copied scanner owns clones of its own.
// The listing order of a directory is whatever the file system gives: sort() for an order.
// A scan runs on the calling thread; checkAbort() lets a derived scanner stop it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fileUtil/CoFilePath.h"

namespace Conduit {

class CoAbstractFileScanner {
public:
  struct Options {
    bool skipHidden = true;  // skip names beginning with '.'; "." and ".." are always skipped
    int depth = 0;           // levels of sub-directories to descend; at 0 they are reported
    int reserved = 0;        // carried into sub-directories, not read
  };

  class Filter {
  public:
    virtual ~Filter() = default;
    virtual bool filter(const CoFilePath& path) const = 0;  // true: accept
    virtual Filter* clone() const = 0;
  };

  // Accepts directories always; files by their extension, compared without letter case.
  class ExtensionFilter : public Filter {
  public:
    enum MatchType { EXCLUDE = 0, INCLUDE = 1 };
    ExtensionFilter(const char* extension, MatchType type);
    ExtensionFilter(const char* const* extensions, int count, MatchType type);
    ExtensionFilter(const std::vector<std::string>& extensions, MatchType type);
    bool filter(const CoFilePath& path) const override;
    Filter* clone() const override { return new ExtensionFilter(*this); }

  private:
    std::vector<std::string> extensions_;
    MatchType type_;
  };

  CoAbstractFileScanner() = default;
  CoAbstractFileScanner(const CoAbstractFileScanner& other);
  CoAbstractFileScanner& operator=(const CoAbstractFileScanner& other);
  virtual ~CoAbstractFileScanner() = default;

  void addFilter(const Filter& filter);
  // Throws CoException "Invalid path" when dir cannot be listed, "Cannot read directory." when
  // the listing fails part-way.
  virtual void scan(const CoFilePath& dir, const Options& options);
  virtual void scanFile(const CoFilePath& path, const CoFilePath& root, const CoFilePath& relative) = 0;
  virtual bool checkAbort() { return false; }

private:
  // Returns false when checkAbort() stopped the scan.
  bool scanDir(const CoFilePath& dir, const CoFilePath& root, const CoFilePath& relative, const Options& options);

  std::vector<std::unique_ptr<Filter>> filters_;
};

class CoFileScanner : public CoAbstractFileScanner {
public:
  enum Flags { NONE = 0, RELATIVE_PATHS = 1 };
  explicit CoFileScanner(unsigned flags = NONE) : flags_(flags) {}

  void scan(const CoFilePath& dir, const Options& options) override;
  void scanFile(const CoFilePath& path, const CoFilePath& root, const CoFilePath& relative) override;
  const std::vector<CoFilePath>& getPaths() const { return paths_; }
  // By base name, ascending: natural order (digit runs by value, letter case significant), or
  // plain byte order.
  void sort(bool natural);

private:
  unsigned flags_;
  std::vector<CoFilePath> paths_;
};

}  // namespace Conduit
