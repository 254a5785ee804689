#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
#
# Usage: scripts/test.sh [stage ...]
#   linux    GCC debug build, the whole suite
#   asan     Clang with AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite
#   tsan     Clang with ThreadSanitizer, the whole suite
#   tidy     clang-tidy over src/
#   fuzz     the fuzzer for two minutes
#   windows  mingw-w64 cross build, the whole suite under Wine
#   all      every stage above, in this order (the default; what CI runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Configures, builds and runs the whole suite in the preset `$1`.
build_and_test() {
  cmake --preset "$1" -DDATEV_LODAS_TESTS=ON >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1" -j2
}

stage_linux() {
  echo "== Linux (GCC, debug)"
  build_and_test debug
}

stage_asan() {
  echo "== Linux (Clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
  # The test preset makes every sanitizer report end its process with status
  # 86, in the test binary and in the program that the end-to-end tests run,
  # so any report fails the run.
  build_and_test asan
}

stage_tsan() {
  echo "== Linux (Clang, ThreadSanitizer)"
  # As with asan: a report ends its process with status 86.
  build_and_test tsan
}

stage_tidy() {
  echo "== clang-tidy (src/, checks from .clang-tidy)"
  # The asan build's compilation database lists every source of src/.
  cmake --preset asan -DDATEV_LODAS_TESTS=ON >/dev/null
  if ! run-clang-tidy-14 -p build/asan -j 2 -quiet "^$root/src/" >build/clang-tidy.log 2>&1; then
    cat build/clang-tidy.log
    exit 1
  fi
}

stage_fuzz() {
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
}

stage_windows() {
  echo "== Windows (mingw-w64 cross build, tests under Wine)"
  local windows_start=$SECONDS
  cmake --preset windows-debug >/dev/null
  cmake --build --preset windows-debug
  # Linked statically, the program imports only DLLs on Windows' list of known
  # DLLs, which Windows always takes from the system folder: any other DLL
  # would be looked for in the program's folder first, where files from
  # elsewhere may lie.
  if x86_64-w64-mingw32-objdump -p build/windows-debug/datev_lodas.exe | awk '/DLL Name:/ {print $3}' |
      grep -viE '^(kernel32|msvcrt|advapi32|ntdll|user32)\.dll$'; then
    echo "datev_lodas.exe imports the DLLs above, which are not among Windows' known DLLs"
    exit 1
  fi
  # The exe carries its version resource (RT_VERSION, 16) with the version of
  # project() in German and English, and its manifest (RT_MANIFEST, 24).
  local exe=build/windows-debug/datev_lodas.exe version
  version=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' build/windows-debug/generated/version.h)
  local resource_types strings_16 strings_8
  # The entries of the resource directory's first level are the types.
  resource_types=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n '/The .rsrc Resource Directory section/,$p' |
    sed -n 's/^[0-9a-f]\{3\}   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p')
  strings_16=$(x86_64-w64-mingw32-strings -el "$exe")
  strings_8=$(x86_64-w64-mingw32-strings "$exe")
  local missing=()
  grep -qx '0x000010' <<<"$resource_types" || missing+=("version resource")
  grep -qx '0x000018' <<<"$resource_types" || missing+=("manifest resource")
  [ "$(grep -cx "$version" <<<"$strings_16")" -eq 4 ] || missing+=("FileVersion and ProductVersion $version (twice each)")
  [ "$(grep -cx 'nuvra DATEV Lodas converter' <<<"$strings_16")" -eq 2 ] || missing+=("ProductName")
  [ "$(grep -cx 'datev_lodas.exe' <<<"$strings_16")" -eq 2 ] || missing+=("OriginalFilename")
  grep -qx 'Fasst DATEV-LODAS-Importdateien.*' <<<"$strings_16" || missing+=("German FileDescription")
  grep -qx 'Merges DATEV LODAS import files.*' <<<"$strings_16" || missing+=("English FileDescription")
  grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$strings_8" || missing+=("asInvoker")
  grep -q '<longPathAware[^>]*>true</longPathAware>' <<<"$strings_8" || missing+=("longPathAware")
  local os_id
  for os_id in 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
      8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    grep -q "<supportedOS Id=\"{$os_id}\"/>" <<<"$strings_8" || missing+=("supportedOS $os_id")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    printf 'datev_lodas.exe lacks: %s\n' "${missing[@]}"
    exit 1
  fi
  # The .msi installs for the user who runs it, without administrator rights,
  # which Wine (everyone an administrator) cannot show: its summary marks it
  # as needing no elevation (bit 8 of the word count, msiinfo's "Source") and
  # it sets no ALLUSERS, so that Windows installs it per user.
  local msi=build/windows-debug/datev_lodas-$version-windows-x64.msi word_count
  word_count=$(msiinfo suminfo "$msi" | sed -n 's/^Source: \([0-9]*\) .*/\1/p')
  if [ -z "$word_count" ] || [ $((word_count & 8)) -eq 0 ] || msiinfo export "$msi" Property | grep -q '^ALLUSERS'; then
    echo "$msi is not a package per user (Source: ${word_count:-none}, or ALLUSERS set)"
    exit 1
  fi
  # Wine's server and background programs start now, with their output sent
  # to /dev/null: started inside a test, they would hold CTest's pipes open.
  wine_run=(scripts/wine-run.sh "--prefix=$root/build/windows-debug/wine")
  "${wine_run[@]}" --start
  trap '"${wine_run[@]}" --stop' EXIT
  # A console gets UTF-16 (WriteConsoleW): run the program on a terminal,
  # where Wine's console shows what it receives. Only characters of the
  # Basic Multilingual Plane are compared: Wine's console shows each half of
  # a surrogate pair as U+FFFD.
  if command -v script >/dev/null; then
    local console_dir
    console_dir=$(mktemp -d)
    printf '[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\n[Bewegungsdaten]\r\n1;1\r\n' >"$console_dir/Prämien_Oktober.csv"
    (cd "$console_dir" && script -qec "$(printf '%q ' "$root/${wine_run[0]}" "${wine_run[@]:1}" "$root/build/windows-debug/datev_lodas.exe")" \
      "$console_dir/typescript" >/dev/null 2>&1) || true
    if ! tr -d '\r' <"$console_dir/typescript" | grep -q ' Reading file Prämien_Oktober\.csv$' ||
        ! grep -q ' Reading file Prämien_Oktober\.csv$' "$console_dir/log.txt"; then
      echo "datev_lodas.exe on a console does not show the umlaut of Prämien_Oktober.csv"
      exit 1
    fi
    rm -rf "$console_dir"
  fi
  ctest --preset windows-debug -j2
  "${wine_run[@]}" --stop
  trap - EXIT
  echo "Windows build and tests took $((SECONDS - windows_start)) s"
}

all_stages=(linux asan tsan tidy fuzz windows)
stages=("$@")
if [ "${#stages[@]}" -eq 0 ] || [ "${stages[*]}" = all ]; then stages=("${all_stages[@]}"); fi
for stage in "${stages[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "unknown stage: $stage (stages: ${all_stages[*]}, all)" >&2
    exit 2
  fi
done

bash scripts/setup.sh all
mkdir -p build
for stage in "${stages[@]}"; do "stage_$stage"; done
