#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh all

echo "== Linux (GCC, debug)"
cmake --preset debug -DDATEV_LODAS_TESTS=ON >/dev/null
cmake --build --preset debug
ctest --preset debug -j2

echo "== Linux (Clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
# The test preset makes every sanitizer report end its process with status 86,
# in the test binary and in the program that the end-to-end tests run, so any
# report fails the run.
cmake --preset asan -DDATEV_LODAS_TESTS=ON >/dev/null
cmake --build --preset asan
ctest --preset asan -j2

echo "== Linux (Clang, ThreadSanitizer)"
# The reader threads of the read phase, in the test binary and in the program
# that the end-to-end tests run; a report ends its process with status 86.
cmake --preset tsan -DDATEV_LODAS_TESTS=ON >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j2

echo "== clang-tidy (src/, checks from .clang-tidy)"
if ! run-clang-tidy-14 -p build/asan -j 2 -quiet "^$root/src/" >build/clang-tidy.log 2>&1; then
  cat build/clang-tidy.log
  exit 1
fi

echo "== Fuzzer (two minutes, on a copy of the seed corpus)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
rm -rf build/fuzz/ci-corpus build/fuzz/ci-artifacts
mkdir -p build/fuzz/ci-corpus build/fuzz/ci-artifacts
cp fuzz/corpus/* build/fuzz/ci-corpus/
if ! build/fuzz/fuzz/parse_fuzzer -max_total_time=120 -max_len=16384 -dict=fuzz/parse.dict -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ci-artifacts/ build/fuzz/ci-corpus 2>build/fuzz/ci.log; then
  tail -n 60 build/fuzz/ci.log
  exit 1
fi
tail -n 6 build/fuzz/ci.log

echo "== Windows (mingw-w64 cross build, tests under Wine)"
windows_start=$SECONDS
cmake --preset windows-debug >/dev/null
cmake --build --preset windows-debug
# Linked statically, the program needs no DLLs beyond Windows' own.
if x86_64-w64-mingw32-objdump -p build/windows-debug/datev_lodas.exe | awk '/DLL Name:/ {print $3}' |
    grep -viE '^(kernel32|msvcrt|bcrypt|advapi32|ntdll|user32)\.dll$'; then
  echo "datev_lodas.exe needs the DLLs above, which Windows does not ship"
  exit 1
fi
# Wine's server and background programs start now, with their output sent to
# /dev/null: started inside a test, they would hold CTest's pipes open.
wine_run=(scripts/wine-run.sh "--prefix=$root/build/windows-debug/wine")
"${wine_run[@]}" --start
trap '"${wine_run[@]}" --stop' EXIT
ctest --preset windows-debug -j2
"${wine_run[@]}" --stop
trap - EXIT
echo "Windows build and tests took $((SECONDS - windows_start)) s"
