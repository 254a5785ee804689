// Folder listings and the depth-first walk built on them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/io_error.h"

namespace converter::platform {

// The type of an entry as the listing reports it, without following links.
enum class EntryType : std::uint8_t {
  Directory,
  Symlink,  // also Windows junctions and other name-surrogate reparse points
  RegularFile,
  Other,  // devices, pipes, sockets
};

struct ListedEntry {
  std::string name;  // native name: raw bytes (POSIX) or WTF-8 (Windows)
  EntryType type = EntryType::Other;
};

// One open folder listing, in the operating system's order, without "." and
// "..". Move-only; the listing is closed when the object dies. Implemented
// once per platform.
class DirListing {
 public:
  DirListing();
  ~DirListing();
  DirListing(DirListing&&) noexcept;
  DirListing& operator=(DirListing&&) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;

  // Opens the listing of the folder at `path`.
  static Result<DirListing, IoError> open(const std::string& path);

  // The next entry, std::nullopt at the end, or the error that broke the
  // listing off (after which the listing is at its end).
  Result<std::optional<ListedEntry>, IoError> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The platform's path separator: '/' on POSIX, '\\' on Windows.
char path_separator();

// The file name turned into UTF-8 text, every invalid part replaced by
// U+FFFD (on POSIX a byte sequence that is not UTF-8, on Windows an unpaired
// surrogate).
std::string name_text(std::string_view native_name);

// The text in which every record shows a file name, a folder name or a walk
// path (native, as the listing or the walk gave it; also any other name that
// goes to an output): its name text with every control character (U+0000 to
// U+001F, U+007F, U+0080 to U+009F) written as U+FFFD, so that a name can
// neither end a line and begin a record of its own nor drive a terminal.
// Everything else (blanks, umlauts, emoji, the U+FFFD of invalid parts) stays
// as it is. For display only: the candidate tests use `name_text`, and files
// are opened by their native paths.
std::string display_name(std::string_view native_name);
// The same for a name text that name_text() made already.
std::string display_text(std::string name_text);

// A depth-first walk from a root folder: the root is reported first, a folder
// before its contents, entries in listing order, links reported but never
// entered, no depth limit. At most `kMaxOpenListings` folder listings are
// held open: when a deeper level needs another, the oldest open listing is
// read into memory and closed, which leaves the order unchanged.
class DirWalker {
 public:
  static constexpr std::size_t kMaxOpenListings = 10;

  struct Entry {
    std::string path;  // root joined with the folder names and the name
    std::string name;  // the last component, native
    EntryType type = EntryType::Other;
    std::size_t depth = 0;  // 0 for the root
  };

  // A folder whose listing could not be opened, or broke off part of the
  // way: its entries that were listed before the error have been reported,
  // the others are not.
  struct Error {
    std::string path;  // the folder's path as its entry showed it; the root for the root
    IoError error;

    // "<path>: <the error's display text>", for diagnostics.
    std::string display() const;
  };

  explicit DirWalker(std::string root);

  // One step of the walk: an entry, an error (the walk goes on after it), or
  // std::nullopt at the end. An error comes in walk order: the error of a
  // folder that cannot be opened right after the folder's entry, the error
  // of a listing that breaks off after the entries listed before it (and
  // their contents).
  std::optional<Result<Entry, Error>> next();

  // How many listings are open right now (for tests).
  std::size_t open_listings() const;

 private:
  struct Level {
    std::string path;                   // the folder whose contents this level lists
    std::size_t depth;                  // depth of its entries
    std::optional<DirListing> listing;  // open, or read into `buffered`
    std::deque<ListedEntry> buffered;
    std::optional<IoError> buffered_error;  // the error that ended buffering
  };

  void push_level(const std::string& path, std::size_t depth);
  void buffer_oldest_open_level();

  std::string root_;
  bool root_done_ = false;
  std::vector<Level> stack_;
  std::optional<Error> pending_error_;  // the open of the folder just reported failed
};

}  // namespace converter::platform
