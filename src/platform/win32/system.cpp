#include <windows.h>
// After windows.h:
#include <bcrypt.h>  // types only: the library is loaded at run time
#include <fcntl.h>
#include <io.h>

#include <time.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/system.h"
#include "platform/win32/native.h"
#include "platform/windows_rules.h"

namespace converter::platform {

namespace {

UINT original_output_code_page = 0;

void restore_output_code_page() {
  if (original_output_code_page != 0) ::SetConsoleOutputCP(original_output_code_page);
}

bool is_valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

void harden_process() {
  // Windows looks for a library that is not one of its known system
  // libraries in the program's folder first, and LoadLibrary also in the
  // working folder and along PATH. Files from other programs and companies
  // lie there: from here on every load searches the system folder only.
  (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  (void)::SetDllDirectoryW(L"");  // takes the working folder out of the older search order too
}

void prepare_process() {
  // A missing standard handle is replaced by the null device, so that
  // writes to it succeed and go nowhere, as with a closed descriptor on
  // POSIX systems.
  constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (const DWORD which : kStandard) {
    if (is_valid(::GetStdHandle(which))) continue;
    const HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (is_valid(null_device)) ::SetStdHandle(which, null_device);
  }
  // Lines end in a single LF also where the C runtime writes (no CR added).
  for (FILE* stream : {stdout, stderr}) {
    const int fd = ::_fileno(stream);
    if (fd >= 0) (void)::_setmode(fd, _O_BINARY);
  }
  // The program writes UTF-8; a console shows it as such while the program
  // runs, and gets its own code page back at the end.
  const UINT current = ::GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    original_output_code_page = current;
    (void)std::atexit(restore_output_code_page);
  }
}

namespace {

Status<IoError> write_handle(DWORD which, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  if (!is_valid(handle)) return IoError::from_os(static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
  return win32::write_all_to(handle, bytes);
}

}  // namespace

Status<IoError> write_stdout(std::string_view bytes) { return write_handle(STD_OUTPUT_HANDLE, bytes); }
Status<IoError> write_stderr(std::string_view bytes) { return write_handle(STD_ERROR_HANDLE, bytes); }

namespace {

// A library loaded for as long as the object lives.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(HMODULE module) : module_(module) {}
  ~LoadedLibrary() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace

Status<IoError> random_bytes(std::span<std::byte> out) {
  // bcrypt is no known system library, so a static import would be looked
  // for in the program's folder first. Loaded here with the system folder as
  // the only place to search, for bcrypt and for the libraries it loads
  // itself. RtlGenRandom would be no better: advapi32 forwards it to
  // cryptbase, another library that is not a known one, resolved when the
  // program starts, before any setting of the search order.
  const LoadedLibrary bcrypt(::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (bcrypt.get() == nullptr) return IoError::last_os_error();
  using GenRandom = decltype(&::BCryptGenRandom);
  // FARPROC is the generic function pointer: through void(*)() to the real type.
  const auto gen_random =
      reinterpret_cast<GenRandom>(reinterpret_cast<void (*)()>(::GetProcAddress(bcrypt.get(), "BCryptGenRandom")));
  if (gen_random == nullptr) return IoError::last_os_error();

  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), win32::kMaxChunk);
    const NTSTATUS status = gen_random(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return IoError::with_message(
          ErrorKind::Other, fmt::format("BCryptGenRandom failed with status 0x{:08X}", static_cast<ULONG>(status)));
    }
    out = out.subspan(n);
  }
  return {};
}

bool local_time(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

std::string capture_backtrace() {
  void* frames[62];
  const USHORT n = ::CaptureStackBackTrace(0, static_cast<DWORD>(std::size(frames)), frames, nullptr);
  std::string trace;
  for (USHORT i = 0; i < n; ++i) {
    // Module and offset; the program carries no symbols that the system
    // could resolve.
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    HMODULE module = nullptr;
    std::string where = fmt::format("0x{:016x}", address);
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module)) {
      wchar_t path[MAX_PATH];
      const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
      std::wstring_view name(path, length);
      name = name.substr(name.find_last_of(L"\\/") + 1);
      where = fmt::format("{}+0x{:x}", win32::from_wide(name), address - reinterpret_cast<std::uintptr_t>(module));
    }
    trace += fmt::format("{}: {}\n", i, where);
  }
  return trace;
}

std::optional<std::string> get_env(const char* name) {
  const std::wstring wide_name = win32::to_wide(name);
  const wchar_t* value = ::_wgetenv(wide_name.c_str());  // read on the main thread only
  if (value == nullptr) return std::nullopt;
  return utf8_from_wtf8_lossy(win32::from_wide(value));
}

}  // namespace converter::platform
