// The depth-first walk over a folder tree (platform::DirWalker) on real
// trees in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/dir.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using converter::platform::DirListing;
using converter::platform::DirWalker;
using converter::platform::EntryType;
using converter::platform::IoError;
using converter::platform::kind_name;
using converter::platform::path_separator;
using test_support::TempDir;

// Makes `path` the working folder for as long as the object lives.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& path) : saved_(fs::current_path()) { fs::current_path(path); }
  ~WorkingFolder() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path saved_;
};

// "a/b/c" with the platform's separator.
std::string native(std::string_view slashed) {
  std::string out(slashed);
  std::replace(out.begin(), out.end(), '/', path_separator());
  return out;
}

struct Walk {
  std::vector<DirWalker::Entry> entries;
  std::vector<DirWalker::Error> errors;
  std::vector<std::size_t> error_after;  // entries reported before each error
  std::size_t max_open = 0;
};

Walk walk(const std::string& root) {
  Walk out;
  DirWalker walker(root);
  while (auto step = walker.next()) {
    if (step->ok()) {
      out.entries.push_back(step->take_value());
    } else {
      out.errors.push_back(step->take_error());
      out.error_after.push_back(out.entries.size());
    }
    const std::size_t open = walker.open_listings();
    EXPECT_LE(open, DirWalker::kMaxOpenListings) << "after entry " << out.entries.size();
    out.max_open = std::max(out.max_open, open);
  }
  EXPECT_EQ(walker.open_listings(), 0U);
  return out;
}

std::vector<std::string> listing_names(const std::string& path) {
  std::vector<std::string> names;
  auto listing = DirListing::open(path);
  if (!listing.ok()) {
    ADD_FAILURE() << "cannot list " << path << ": " << listing.error().debug();
    return names;
  }
  for (;;) {
    auto step = listing.value().next();
    if (!step.ok()) {
      ADD_FAILURE() << "listing of " << path << " broke off: " << step.error().debug();
      break;
    }
    if (!step.value()) break;
    names.push_back(step.value()->name);
  }
  return names;
}

// Checks the shape of a walk from `root`:
// - the root comes first, as a folder at depth 0;
// - every other entry's path is its parent's path, the separator and its
//   name, and its depth is one more than its parent's;
// - pre-order: the parent is a folder on the path from the root to the
//   entry reported just before (so a folder's contents come right after it,
//   before its later siblings, and nothing comes from inside a link);
// - each folder's entries come in the order of a plain listing of it.
// Returns, for each folder, the names of its entries in walk order.
std::map<std::string, std::vector<std::string>> check_walk(const Walk& walk, const std::string& root) {
  std::map<std::string, std::vector<std::string>> contents;
  if (walk.entries.empty()) {
    ADD_FAILURE() << "no entries";
    return contents;
  }
  const DirWalker::Entry& first = walk.entries.front();
  EXPECT_EQ(first.path, root);
  EXPECT_EQ(first.depth, 0U);
  EXPECT_TRUE(first.type == EntryType::Directory);
  std::vector<const DirWalker::Entry*> open_folders = {&first};
  std::set<std::string> seen = {root};
  for (std::size_t i = 1; i < walk.entries.size(); ++i) {
    const DirWalker::Entry& entry = walk.entries[i];
    SCOPED_TRACE(entry.path);
    EXPECT_TRUE(seen.insert(entry.path).second) << "reported twice";
    const std::size_t cut = entry.path.rfind(path_separator());
    if (cut == std::string::npos) {
      ADD_FAILURE() << "no separator";
      return contents;
    }
    const std::string parent = entry.path.substr(0, cut);
    EXPECT_EQ(entry.path.substr(cut + 1), entry.name);
    while (!open_folders.empty() && open_folders.back()->path != parent) open_folders.pop_back();
    if (open_folders.empty()) {
      ADD_FAILURE() << "its folder " << parent << " is not on the path to the entry before";
      return contents;
    }
    EXPECT_EQ(entry.depth, open_folders.back()->depth + 1);
    contents[parent].push_back(entry.name);
    if (entry.type == EntryType::Directory) {
      open_folders.push_back(&entry);
      contents[entry.path];  // a folder without entries has an empty list
    }
  }
  contents[root];
  for (const auto& [folder, names] : contents) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(names, listing_names(folder));
  }
  return contents;
}

TEST(DirWalker, RootFirstThenPreOrderInListingOrder) {
  TempDir dir;
  dir.write("a/x/f1.csv", "1");
  dir.write("a/x/f2.txt", "2");
  dir.write("a/y.txt", "3");
  fs::create_directories(dir / "a/empty");
  dir.write("b/f3.csv", "4");
  dir.write("c.csv", "5");
  dir.write("name with blanks.txt", "6");
  test_support::write_file(dir.path() / fs::path(u8"\u00e4\u00df.csv"), "7");
  const WorkingFolder here(dir.path());

  const Walk result = walk(".");
  EXPECT_TRUE(result.errors.empty());
  const auto contents = check_walk(result, ".");
  std::set<std::string> paths;
  for (const auto& entry : result.entries) paths.insert(entry.path);
  const std::set<std::string> expected = {
      ".",
      native("./a"),
      native("./a/x"),
      native("./a/x/f1.csv"),
      native("./a/x/f2.txt"),
      native("./a/y.txt"),
      native("./a/empty"),
      native("./b"),
      native("./b/f3.csv"),
      native("./c.csv"),
      native("./name with blanks.txt"),
      native("./\xC3\xA4\xC3\x9F.csv"),
  };
  EXPECT_EQ(paths, expected);
  for (const auto& entry : result.entries) {
    SCOPED_TRACE(entry.path);
    const bool folder = entry.path == "." || fs::is_directory(fs::path(entry.path));
    EXPECT_EQ(entry.type == EntryType::Directory, folder);
    if (!folder) {
      EXPECT_TRUE(entry.type == EntryType::RegularFile);
    }
  }
  EXPECT_TRUE(contents.at(native("./a/empty")).empty());
}

TEST(DirWalker, LinksAreReportedButNeverEntered) {
  TempDir dir;
  dir.write("real/inner.csv", "1");
  std::error_code ec;
  fs::create_directory_symlink(dir / "real", dir / "link_dir", ec);
  if (!ec) fs::create_symlink(dir / "real" / "inner.csv", dir / "link_file.csv", ec);
  if (!ec) fs::create_directory_symlink(".", dir / "real" / "loop", ec);
  if (!ec) fs::create_symlink("nowhere", dir / "dangling.csv", ec);
  if (ec) GTEST_SKIP() << "cannot create symbolic links here: " << ec.message();
  const WorkingFolder here(dir.path());

  const Walk result = walk(".");
  EXPECT_TRUE(result.errors.empty());
  check_walk(result, ".");
  std::map<std::string, EntryType> types;
  for (const auto& entry : result.entries) types[entry.path] = entry.type;
  const std::map<std::string, EntryType> expected = {
      {".", EntryType::Directory},
      {native("./real"), EntryType::Directory},
      {native("./real/inner.csv"), EntryType::RegularFile},
      {native("./real/loop"), EntryType::Symlink},
      {native("./link_dir"), EntryType::Symlink},
      {native("./link_file.csv"), EntryType::Symlink},
      {native("./dangling.csv"), EntryType::Symlink},
  };
  EXPECT_EQ(types, expected);
}

// A tree 30 levels deep: the walk must close listings as it descends and
// still give every folder's entries in listing order, also for the levels
// that it read into memory. At each level the way down is the subfolder that
// the listing names first, so that other entries follow it whatever order the
// file system lists in.
TEST(DirWalker, DeepTreeStaysWithinTheListingLimit) {
  TempDir dir;
  fs::path folder = dir.path();
  for (int depth = 0; depth < 30; ++depth) {
    for (const char* name : {"f0.csv", "f1.txt", "f2.csv", "f3", "f4.csv", "f5.txt"}) {
      test_support::write_file(folder / name, "x");
    }
    for (const char* name : {"c0", "c1", "c2", "c3"}) test_support::write_file(folder / name / "g.csv", "y");
    const std::vector<std::string> names = listing_names(folder.string());
    const auto down = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == 'c'; });
    ASSERT_NE(down, names.end());
    folder /= *down;
  }

  const std::string root = dir.path().string();
  const Walk result = walk(root);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.max_open, DirWalker::kMaxOpenListings) << "the walk never needed to read a level into memory";
  const auto contents = check_walk(result, root);
  // The root, and per level 6 files, 4 subfolders and a file in each.
  EXPECT_EQ(result.entries.size(), 1U + 30 * 14);
  EXPECT_EQ(contents.size(), 1U + 30 * 4);
  std::size_t deepest = 0;
  for (const auto& entry : result.entries) deepest = std::max(deepest, entry.depth);
  EXPECT_EQ(deepest, 31U);  // the files in the subfolders of the last level
}

TEST(DirWalker, ThousandLevelsAreWalkedCompletely) {
  TempDir dir;
  std::string deep;
  for (int depth = 0; depth < 1000; ++depth) deep += "d/";
  std::error_code ec;
  fs::create_directories(dir.path() / deep, ec);
  ASSERT_FALSE(ec) << ec.message();
  test_support::write_file(dir.path() / (deep + "leaf.csv"), "x");
  const WorkingFolder here(dir.path());

  const Walk result = walk(".");
  EXPECT_TRUE(result.errors.empty());
  ASSERT_EQ(result.entries.size(), 1002U);
  for (std::size_t i = 1; i <= 1000; ++i) {
    ASSERT_EQ(result.entries[i].depth, i);
    ASSERT_TRUE(result.entries[i].type == EntryType::Directory);
  }
  EXPECT_EQ(result.entries.back().depth, 1001U);
  EXPECT_EQ(result.entries.back().name, "leaf.csv");
  EXPECT_EQ(result.entries.back().path.size(), 2U + 2 * 1000 + 8);
  check_walk(result, ".");
}

TEST(DirWalker, FolderThatCannotBeListedGivesOneErrorAndTheWalkGoesOn) {
  TempDir dir;
  dir.write("a/locked/hidden.csv", "1");
  dir.write("a/z.csv", "2");
  dir.write("b.csv", "3");
  fs::permissions(dir / "a/locked", fs::perms::none);
  if (DirListing::open((dir / "a/locked").string()).ok()) {
    fs::permissions(dir / "a/locked", fs::perms::owner_all);
    GTEST_SKIP() << "folder permissions do not stop this process from listing (running as root, or no POSIX "
                    "permissions); the end-to-end tests check this as an unprivileged user";
  }
  const WorkingFolder here(dir.path());

  const Walk result = walk(".");
  std::vector<std::string> paths;
  for (const auto& entry : result.entries) paths.push_back(entry.path);
  ASSERT_EQ(result.errors.size(), 1U);
  EXPECT_EQ(kind_name(result.errors[0].error.kind()), "PermissionDenied");
  EXPECT_EQ(result.errors[0].path, native("./a/locked"));
  // The error comes right after the folder that could not be listed.
  ASSERT_GE(result.error_after[0], 1U);
  EXPECT_EQ(paths.at(result.error_after[0] - 1), native("./a/locked"));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".", native("./a"), native("./a/locked"), native("./a/z.csv"),
                                             native("./b.csv")}));
  fs::permissions(dir / "a/locked", fs::perms::owner_all);
}

TEST(DirWalker, RootThatCannotBeListed) {
  TempDir dir;
  const std::string root = (dir / "missing").string();
  const Walk result = walk(root);
  ASSERT_EQ(result.entries.size(), 1U);
  EXPECT_EQ(result.entries[0].path, root);
  ASSERT_EQ(result.errors.size(), 1U);
  EXPECT_EQ(kind_name(result.errors[0].error.kind()), "NotFound");
  EXPECT_EQ(result.errors[0].path, root);
}

// A folder that is gone when the walk comes to list it, after its parent's
// listing was read into memory (the walk was more than ten levels deep in
// an earlier sibling): its entry is reported from memory, then its error
// with its path, and the walk goes on with the siblings after it.
TEST(DirWalker, FolderRemovedBeforeItsListingGivesAnErrorInItsPlace) {
  TempDir dir;
  for (const char* name : {"c0", "c1", "c2", "c3"}) dir.write(std::string(name) + "/inner.csv", "x");
  // The way down is the subfolder that the listing names first, so that
  // the others come after it.
  const std::vector<std::string> names = listing_names(dir.path().string());
  ASSERT_EQ(names.size(), 4U);
  std::string deep = names[0];
  for (int depth = 0; depth < 12; ++depth) deep += "/d";
  dir.write(deep + "/leaf.csv", "y");
  const WorkingFolder here(dir.path());

  DirWalker walker(".");
  std::vector<std::string> steps;  // paths, errors as "error <path> <kind>"
  bool removed = false;
  while (auto step = walker.next()) {
    if (!step->ok()) {
      const DirWalker::Error error = step->take_error();
      steps.push_back("error " + error.path + " " + std::string(kind_name(error.error.kind())));
      continue;
    }
    steps.push_back(step->value().path);
    if (step->value().name == "leaf.csv") {
      // The root's listing has been read into memory by now.
      ASSERT_EQ(walker.open_listings(), DirWalker::kMaxOpenListings);
      fs::remove_all(dir / names[2]);
      removed = true;
    }
  }
  ASSERT_TRUE(removed);
  const std::string gone = native("./" + names[2]);
  const auto at = std::find(steps.begin(), steps.end(), gone);
  ASSERT_NE(at, steps.end());
  ASSERT_NE(at + 1, steps.end());
  EXPECT_EQ(*(at + 1), "error " + gone + " NotFound");
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("error "); }), 1);
  // The siblings before and after it are walked with their contents.
  for (const std::size_t i : {std::size_t{1}, std::size_t{3}}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), native("./" + names[i] + "/inner.csv")), steps.end()) << names[i];
  }
  EXPECT_EQ(steps.back(), native("./" + names[3] + "/inner.csv"));
}

}  // namespace
