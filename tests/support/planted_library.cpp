// A library that leaves a mark in every process that loads it, for the tests
// that plant it under the names of system libraries where a careless program
// would load it from. When loaded from "<folder>\<name>.dll" it creates the
// file "<folder>\<name>.dll.loaded". It also exports BCryptGenRandom, failing
// with STATUS_NOT_SUPPORTED, so that a program that imports that function
// from a library of this name still starts and runs to its end.
#include <windows.h>

namespace {

constexpr DWORD kMaxPath = 32768;
wchar_t mark_path[kMaxPath];

// Runs under the loader lock: kernel32 calls and a fixed buffer only.
void leave_mark(HINSTANCE self) {
  constexpr wchar_t kSuffix[] = L".loaded";  // with its terminating zero
  constexpr DWORD kSuffixSize = sizeof kSuffix / sizeof *kSuffix;
  const DWORD length = ::GetModuleFileNameW(self, mark_path, kMaxPath - kSuffixSize);
  if (length == 0 || length >= kMaxPath - kSuffixSize) return;
  for (DWORD i = 0; i < kSuffixSize; ++i) mark_path[length + i] = kSuffix[i];
  const HANDLE mark =
      ::CreateFileW(mark_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark != INVALID_HANDLE_VALUE) ::CloseHandle(mark);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) leave_mark(self);
  return TRUE;
}

extern "C" __declspec(dllexport) LONG WINAPI
    BCryptGenRandom(void* /*algorithm*/, unsigned char* /*buffer*/, ULONG /*size*/, ULONG /*flags*/) {
  return static_cast<LONG>(0xC00000BBUL);  // STATUS_NOT_SUPPORTED
}
