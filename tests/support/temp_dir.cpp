/*
 * Gives each test a randomly named folder, removes it in the destructor, and reads and writes
 * whole files. Failures to create, read or write are reported through ADD_FAILURE, so a test goes
 * on after them. An empty path_ means that no folder was created.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& base) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("datev_lodas_test_" + std::to_string(random()) + std::to_string(random()));
    std::error_code ec;
    // False also for a name that already exists, so a folder of another run is never taken over.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder in " << base;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are added while the iterator stands on the folder, before increment steps into it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Error codes are used because an exception leaving a destructor would end the test program.
  fs::remove_all(path_, ec);
  if (ec) {
    // A second pass after permissions were restored at every level.
    for (int i = 0; i < 3 && fs::exists(path_); ++i) {
      for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        // Links are left out, since permissions would follow them and change their targets.
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
      fs::remove_all(path_, ec);
    }
  }
}

void TempDir::write(std::string_view relative, std::string_view bytes) const { write_file(path_ / relative, bytes); }

std::string TempDir::read(std::string_view relative) const { return read_file(path_ / relative); }

bool TempDir::exists(std::string_view relative) const {
  std::error_code ec;
  // symlink_status does not follow links, so a link with a missing target exists too.
  return fs::exists(fs::symlink_status(path_ / relative, ec));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream content;
  // An empty file sets the fail bit of `content` here, but str still returns an empty string.
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error is not looked at: without the folder the open fails, which is reported below.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace test_support
