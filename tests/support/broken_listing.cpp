// Preloaded into the program (LD_PRELOAD) by end-to-end tests on Linux: a
// folder listing breaks off with an input/output error, as one on a failing
// disk or file server does, where it would have named an entry that
// DATEV_LODAS_BREAK_LISTING names (names separated by '/'). The entries
// listed before it come as usual; nothing else changes.
#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

bool breaks_at(const char* name) {
  // Read once; the tests set the variable before the program starts.
  static const char* const names = std::getenv("DATEV_LODAS_BREAK_LISTING");  // NOLINT(concurrency-mt-unsafe)
  if (names == nullptr) return false;
  const std::size_t length = std::strlen(name);
  for (const char* at = names; *at != '\0';) {
    const char* end = std::strchr(at, '/');
    if (end == nullptr) end = at + std::strlen(at);
    if (static_cast<std::size_t>(end - at) == length && std::strncmp(at, name, length) == 0) return true;
    at = *end == '/' ? end + 1 : end;
  }
  return false;
}

template <class Entry>
Entry* read_or_break(Entry* (*next)(DIR*), DIR* dir) {
  Entry* entry = next(dir);
  if (entry != nullptr && breaks_at(entry->d_name)) {
    errno = EIO;
    return nullptr;
  }
  return entry;
}

}  // namespace

extern "C" {

dirent* readdir(DIR* dir) {
  using Next = dirent* (*)(DIR*);
  static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "readdir"));
  return read_or_break(next, dir);
}

dirent64* readdir64(DIR* dir) {
  using Next = dirent64* (*)(DIR*);
  static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "readdir64"));
  return read_or_break(next, dir);
}

}  // extern "C"
