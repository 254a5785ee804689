/*
 * Runs a child process for a test with redirected standard streams and reports what it printed and
 * how it ended. run_process quotes program and arguments into one command line, run_command_line
 * passes its line on as given, and both end in run. That builds the environment and the pipes,
 * starts the child, and closes the parent's copies of the child's pipe ends so that reading can
 * finish. Standard error is read on a thread of its own, beside whatever happens to standard
 * output. The remaining functions answer platform questions for tests and hold files open with a
 * chosen sharing mode.
 */
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/windows_rules.h"
#include "support/platform_caps.h"
#include "support/process.h"

namespace test_support {

namespace {

std::wstring wide(std::string_view utf8) {
  const std::u16string units = converter::platform::utf16_from_wtf8(utf8);
  // Each UTF-16 unit becomes one wchar_t, which is 16 bits wide on Windows, so surrogate pairs
  // stay pairs.
  return {units.begin(), units.end()};
}

// The build passes the program as a path of the build machine; under Wine a
// POSIX path is reached through drive Z:.
std::wstring program_path(const std::string& program) {
  std::wstring path = wide(program);
  // For example, /tmp/app.exe becomes Z:\tmp\app.exe; a path that does not start with a slash is
  // passed on unchanged.
  if (path.starts_with(L"/")) {
    path = L"Z:" + path;
    std::replace(path.begin(), path.end(), L'/', L'\\');
  }
  return path;
}

// Appends one argument, quoted the way the C runtime splits a command line.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  // An empty argument must be quoted as well, or it would vanish from the child's argument list.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  // Backslashes are held back until the next character is known, because they are special only in
  // front of a quote sign.
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubled backslashes stand for themselves and one more escapes the quote sign: one
      // backslash before a quote becomes three.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// Windows treats names of environment variables as equal without regard to letter case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
         });
}

// The test process's environment with the changes of `options` applied, as
// a block for CreateProcessW.
std::wstring environment_block(const RunOptions& options) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings that ends with an empty one.
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  const auto name_of = [](const std::wstring& entry) {
    // Names of hidden per-drive variables begin with '='.
    const std::size_t eq = entry.find(L'=', 1);
    // For the entry =C:=C:\src the search from index 1 finds the second sign and the name is =C:
    // as a whole.
    return std::wstring_view(entry).substr(0, eq);
  };
  for (const auto& [name, value] : options.env) {
    const std::wstring wide_name = wide(name);
    // The old entry goes first, whatever its letter case, so a change to PATH replaces Path
    // instead of standing beside it. A name without a value is only removed.
    std::erase_if(entries, [&](const std::wstring& entry) { return same_name(name_of(entry), wide_name); });
    if (value) entries.push_back(wide_name + L"=" + wide(*value));
  }
  std::wstring result;
  for (const auto& entry : entries) {
    result += entry;
    result.push_back(L'\0');
  }
  // An empty string ends the block.
  result.push_back(L'\0');
  return result;
}

// Owns one kernel handle and closes it once; nullptr means that it holds none.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as nullptr; folding both into
  // nullptr leaves reset with one value to test.
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
};

// A pipe whose writing end the child inherits.
bool make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
  // The handles are stored without closing earlier ones, so both arguments must be empty when they
  // come in.
  read_end.h = r;
  write_end.h = w;
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// A pipe whose reading end the child inherits.
bool make_input_pipe(Handle& read_end, Handle& write_end) {
  // make_pipe leaves the writing end inheritable, so the two flags are swapped here. If the child
  // inherited the writing end, it would keep its own input open and never see its end.
  if (!make_pipe(read_end, write_end)) return false;
  ::SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  ::SetHandleInformation(write_end.h, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Returns once all writing ends are closed, since ReadFile then fails with a broken pipe. The
// parent must have closed its own copy before.
void read_to_end(HANDLE pipe, std::string& out) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
}

// Reads standard output on a thread of its own until it holds
// options.input_after, then writes options.input to standard input and
// closes it.
void feed_input(HANDLE process, HANDLE out, Handle& in_write, const RunOptions& options, RunResult& result) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::string text;
  // Reading goes on while the input is written, so a child that prints a lot cannot block on a
  // full pipe and stop taking input.
  std::thread reader([&] {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(out, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      const std::lock_guard lock(mutex);
      text.append(buffer, n);
      changed.notify_all();
    }
    const std::lock_guard lock(mutex);
    // Set under the lock, so that a child ending without the expected text wakes the wait below at
    // once instead of after the full minute.
    ended = true;
    changed.notify_all();
  });
  bool asked = false;
  {
    std::unique_lock lock(mutex);
    // The text is searched again after the wait, because the wait also succeeds when the output
    // has ended without it.
    asked = changed.wait_for(lock, std::chrono::minutes(1), [&] {
      return ended || text.find(options.input_after) != std::string::npos;
    }) && text.find(options.input_after) != std::string::npos;
  }
  // True only if the text appeared and the process was still running half a second later, which
  // means that it did not go on without its input.
  result.waited_for_input = asked && ::WaitForSingleObject(process, 500) == WAIT_TIMEOUT;
  // A process that has ended gets nothing: the pipe is broken.
  const std::string& input = *options.input;
  DWORD written = 0;
  if (!input.empty() && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
      (!::WriteFile(in_write.h, input.data(), static_cast<DWORD>(input.size()), &written, nullptr) ||
       written != input.size())) {
    ADD_FAILURE() << "cannot write to standard input: " << ::GetLastError();
  }
  // Closing the writing end gives the child its end of input. It must come before the join, as a
  // child that reads to the end would otherwise keep its output open and the reader would not
  // finish.
  in_write.reset();
  reader.join();
  // The reader has been joined, so the text needs no lock any more.
  result.out = std::move(text);
}

// Starts `command_line` (with `application` as the program when it is not
// empty) and collects what it printed.
RunResult run(const std::wstring& application, std::wstring command_line, const RunOptions& options) {
  RunResult result;
  if (!options.wrapper.empty()) {
    ADD_FAILURE() << "running through a wrapper command is not available on Windows";
    return result;
  }
  if (options.input && (options.kill_after || options.stdout_mode != StdoutMode::Capture)) {
    ADD_FAILURE() << "input is written only to a process whose output is captured and that is not killed";
    return result;
  }
  std::wstring environment = environment_block(options);

  Handle out_read;
  Handle out_write;
  Handle err_read;
  Handle err_write;
  if ((options.stdout_mode != StdoutMode::Closed && !make_pipe(out_read, out_write)) ||
      !make_pipe(err_read, err_write)) {
    ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
    return result;
  }
  // With no reading end left, the child's writes to standard output fail.
  if (options.stdout_mode == StdoutMode::ClosedPipe) out_read.reset();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Without input the child reads from NUL and meets the end at once, instead of sharing the
  // test's own standard input.
  Handle null_input(options.input ? INVALID_HANDLE_VALUE
                                  : ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                  OPEN_EXISTING, 0, nullptr));
  Handle in_read;
  Handle in_write;
  if (options.input && !make_input_pipe(in_read, in_write)) {
    ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
    return result;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = options.input ? in_read.h : null_input.h;
  startup.hStdOutput = out_write.h;  // nullptr when standard output is closed
  startup.hStdError = err_write.h;
  PROCESS_INFORMATION info{};
  const std::wstring cwd = options.cwd.empty() ? std::wstring() : options.cwd.wstring();
  // The command line is passed as a writable buffer because CreateProcessW may change it. With no
  // application, Windows takes the program from the first part of the line.
  const BOOL started = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(),
                                        nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                        environment.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
  // Saved before the handles are closed, since those calls may overwrite the last error.
  const DWORD start_error = ::GetLastError();
  // Only the child holds the writing ends now, so the reads end with it.
  out_write.reset();
  err_write.reset();
  // Once the child is the only holder of the reading end, a write after its exit fails instead of
  // waiting.
  in_read.reset();
  null_input.reset();
  if (!started) {
    ADD_FAILURE() << "cannot start "
                  << converter::platform::wtf8_from_utf16(std::u16string(command_line.begin(), command_line.end()))
                  << ": error " << start_error;
    return result;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);

  // Both outputs are drained at the same time; read one after the other, a child that fills the
  // second pipe would block and never end the first.
  std::thread err_reader([&] { read_to_end(err_read.h, result.err); });
  if (options.input) {
    feed_input(process.h, out_read.h, in_write, options, result);
  } else if (options.kill_after &&
             ::WaitForSingleObject(process.h, static_cast<DWORD>(options.kill_after->count())) == WAIT_TIMEOUT) {
    result.killed_at = std::chrono::system_clock::now();
    ::TerminateProcess(process.h, 1);
    // Ended before its output is read: a write that blocks on the full pipe
    // would otherwise still go through once the reading makes room.
    ::WaitForSingleObject(process.h, INFINITE);
  }
  // Runs after the kill, so a child with a time limit whose output fills the pipe stays blocked
  // until it ends or is killed.
  if (out_read.h != nullptr && !options.input) read_to_end(out_read.h, result.out);
  err_reader.join();
  ::WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  // Exception codes (0xC0000005 and the like) mean that the process crashed.
  result.exit_code = code >= 0xC0000000u || result.killed_at ? -1 : static_cast<int>(code);
  return result;
}

}  // namespace

RunResult run_process(const std::string& program, const RunOptions& options) {
  const std::wstring application = program_path(program);
  std::wstring command_line;
  // The program is also the first argument, as the C runtime expects; run receives it separately
  // too, so Windows need not search for it.
  append_argument(command_line, application);
  for (const auto& arg : options.args) append_argument(command_line, wide(arg));
  return run(application, std::move(command_line), options);
}

RunResult run_command_line(const std::string& command_line, const RunOptions& options) {
  if (!options.args.empty()) {
    ADD_FAILURE() << "a command line takes no further arguments";
    return {};
  }
  return run({}, wide(command_line), options);
}

// platform_caps.h on Windows.

bool is_windows() { return true; }
bool enforces_sharing_modes() { return true; }

bool load_library(const std::filesystem::path& path) {
  // The altered search path makes Windows look for the library's own dependencies in its folder
  // first, which is defined only for an absolute path.
  const HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return false;
  ::FreeLibrary(module);
  return true;
}

// Opens an existing file for reading and writing; `sharing` limits what others may open meanwhile.
// None of the modes shares deletion, so the file cannot be deleted or renamed while it is held. A
// failed open shows only in is_open.
HeldFile::HeldFile(const std::filesystem::path& path, Sharing sharing) {
  DWORD share = 0;
  switch (sharing) {
    case Sharing::None: break;
    case Sharing::ReadOnly: share = FILE_SHARE_READ; break;
    case Sharing::ReadWrite: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
  }
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<std::intptr_t>(handle);
}

HeldFile::~HeldFile() {
  // -1 is the integer form of INVALID_HANDLE_VALUE and marks that nothing is held.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // NOLINT(performance-no-int-to-ptr)
}

bool HeldFile::is_open() const { return handle_ != -1; }

std::string how_it_ended(const RunResult& result) {
  return "exit status " + std::to_string(result.exit_code) + "; standard error:\n" + result.err;
}

}  // namespace test_support
