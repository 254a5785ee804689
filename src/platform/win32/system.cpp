#include <windows.h>
// After windows.h:
#include <bcrypt.h>  // types only: the library is loaded at run time
#include <fcntl.h>
#include <io.h>

#include <time.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/dir.h"
#include "platform/system.h"
#include "platform/win32/native.h"
#include "platform/windows_rules.h"

namespace converter::platform {

namespace {

// Whether standard output and standard error are consoles; set once by
// prepare_process(), before any other thread runs.
bool stdout_is_console = false;
bool stderr_is_console = false;

// UTF-16 code units handed to one WriteConsoleW: older consoles fail larger
// writes for want of buffer memory.
constexpr std::size_t kConsolePiece = 8192;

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
  // A console is written in UTF-16 (write_stdout), so its code page stays
  // as the user set it, also after a Ctrl+C.
  DWORD mode = 0;
  stdout_is_console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  stderr_is_console = ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

namespace {

// WriteConsoleW counts UTF-16 code units, also on the consoles of Windows 8
// and 8.1, which report wrong counts for UTF-8 written with WriteFile.
Status<IoError> write_console(HANDLE handle, std::string_view bytes) {
  const std::u16string text = console_text_from_utf8(bytes);
  std::u16string_view rest = text;
  while (!rest.empty()) {
    const std::size_t piece = console_piece_end(rest, kConsolePiece);
    DWORD written = 0;
    if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(piece), &written, nullptr)) {
      return IoError::last_os_error();
    }
    if (written == 0) return IoError::write_zero();
    rest.remove_prefix(std::min<std::size_t>(written, piece));
  }
  return {};
}

Status<IoError> write_handle(DWORD which, bool console, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  if (!is_valid(handle)) return IoError::from_os(static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
  if (console) return write_console(handle, bytes);
  return win32::write_all_to(handle, bytes);
}

// The path of the folder that `path` names after every link and short name
// is resolved, or an empty string when the system cannot tell.
std::wstring final_path(const std::wstring& path) {
  const HANDLE handle = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  std::wstring result(MAX_PATH, L'\0');
  DWORD length = ::GetFinalPathNameByHandleW(handle, result.data(), static_cast<DWORD>(result.size()), 0);
  if (length >= result.size()) {
    result.resize(length);
    length = ::GetFinalPathNameByHandleW(handle, result.data(), static_cast<DWORD>(result.size()), 0);
  }
  ::CloseHandle(handle);
  if (length == 0 || length >= result.size()) return {};
  result.resize(length);
  return result;
}

std::u16string units_of(std::wstring_view wide) { return {wide.begin(), wide.end()}; }

}  // namespace

Status<IoError> write_stdout(std::string_view bytes) {
  return write_handle(STD_OUTPUT_HANDLE, stdout_is_console, bytes);
}
Status<IoError> write_stderr(std::string_view bytes) {
  return write_handle(STD_ERROR_HANDLE, stderr_is_console, bytes);
}

std::optional<std::string> working_folder_refusal() {
  const std::wstring folder = win32::working_folder();
  std::wstring windows(MAX_PATH, L'\0');
  UINT length = ::GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
  if (length >= windows.size()) {
    windows.resize(length);
    length = ::GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
  }
  if (folder.empty() || length == 0 || length >= windows.size()) return std::nullopt;
  windows.resize(length);
  bool inside = is_same_or_below(units_of(folder), units_of(windows));
  if (!inside) {
    // The same folders by other names: short names, links, mapped drives.
    const std::wstring final_folder = final_path(folder);
    const std::wstring final_windows = final_path(windows);
    inside = !final_folder.empty() && !final_windows.empty() &&
             is_same_or_below(units_of(final_folder), units_of(final_windows));
  }
  if (!inside) return std::nullopt;
  return fmt::format(
      "The working folder {} is the Windows folder or lies inside it; start the program in the folder that holds "
      "the import files (for a scheduled task: its \"Start in\" folder)",
      display_name(win32::from_wide(folder)));
}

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
      where = fmt::format("{}+0x{:x}", display_name(win32::from_wide(name)),
                          address - reinterpret_cast<std::uintptr_t>(module));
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
