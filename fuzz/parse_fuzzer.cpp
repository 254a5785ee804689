// libFuzzer target: feeds arbitrary bytes to the import-file matching, to
// the whole parse of one file and to the rule of what the writer puts between
// two bodies, and checks them against a slow reference of the rules written
// out below in the plainest possible form. Any
// difference, and any crash or sanitizer report, ends the run with abort().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "formats/datev_lodas/joint.h"
#include "formats/datev_lodas/matching.h"
#include "formats/lodas_converter.h"
#include "formats/read_error.h"
#include "platform/file.h"

namespace {

using converter::formats::ReadError;

constexpr std::string_view kBerater = "BeraterNr=";
constexpr std::string_view kMandanten = "MandantenNr=";
constexpr std::string_view kMarker = "[Bewegungsdaten]";

// ---- Reference: the rules, one offset at a time ----------------------------

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// Does `word` stand in `s` at offset `i`?
bool stands_at(std::string_view s, std::size_t i, std::string_view word) {
  if (i > s.size() || s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (s[i + k] != word[k]) return false;
  }
  return true;
}

// The first offset where `name` is followed by at least one digit; the whole
// run of digits after it.
std::optional<std::string_view> reference_number(std::string_view s, std::string_view name) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!stands_at(s, i, name)) continue;
    const std::size_t first = i + name.size();
    std::size_t end = first;
    while (end < s.size() && is_ascii_digit(s[end])) ++end;
    if (end > first) return s.substr(first, end - first);
  }
  return std::nullopt;
}

// Everything before the first marker followed by CR or LF.
std::optional<std::string_view> reference_header(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (stands_at(s, i, kMarker) && i + kMarker.size() < s.size() && is_line_break(s[i + kMarker.size()])) {
      return s.substr(0, i);
    }
  }
  return std::nullopt;
}

// Everything after the first marker followed by CR or LF, with the whole run
// of CR and LF after it skipped.
std::optional<std::string_view> reference_body(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!stands_at(s, i, kMarker)) continue;
    std::size_t start = i + kMarker.size();
    if (start >= s.size() || !is_line_break(s[start])) continue;
    while (start < s.size() && is_line_break(s[start])) ++start;
    return s.substr(start);
  }
  return std::nullopt;
}

struct Expected {
  std::optional<ReadError::Kind> error;  // set when the file is rejected
  std::string_view beraternummer, mandantennummer, header, body;
};

Expected reference_parse(std::string_view s) {
  Expected e;
  const auto berater = reference_number(s, kBerater);
  if (!berater) return {ReadError::Kind::BeraternummerNotFound, {}, {}, {}, {}};
  const auto mandanten = reference_number(s, kMandanten);
  if (!mandanten) return {ReadError::Kind::MandantennummerNotFound, {}, {}, {}, {}};
  const auto header = reference_header(s);
  if (!header) return {ReadError::Kind::BewegungsdatenNotFound, {}, {}, {}, {}};
  const auto body = reference_body(s);
  if (!body) return {ReadError::Kind::BewegungsdatenNotFound, {}, {}, {}, {}};
  e.beraternummer = *berater;
  e.mandantennummer = *mandanten;
  e.header = *header;
  e.body = *body;
  return e;
}

// What goes between a body and the next one: the body cut into lines at
// every LF, the last line end and the last section line looked up among them.
struct ExpectedJoint {
  std::string line_end;
  std::string marker_line;
};

ExpectedJoint reference_joint(std::string_view body) {
  if (body.empty()) return {};
  std::string line_end_style = "\r\n";
  std::optional<std::string_view> last_section;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = begin;
    while (end < body.size() && body[end] != '\n') ++end;
    if (end < body.size()) line_end_style = end > begin && body[end - 1] == '\r' ? "\r\n" : "\n";
    std::string_view line = body.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() == '[' && line.back() == ']') last_section = line;
    if (end == body.size()) break;
    begin = end + 1;
  }
  ExpectedJoint joint;
  if (body.back() == '\r') {
    joint.line_end = "\n";  // completes the CR to a CR LF
    line_end_style = "\r\n";
  } else if (body.back() != '\n') {
    joint.line_end = line_end_style;
  }
  if (last_section && *last_section != kMarker) joint.marker_line = std::string(kMarker) + line_end_style;
  return joint;
}

std::uint64_t reference_entry_count(std::string_view s) {
  return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n'));
}

// ---- Checks -----------------------------------------------------------------

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "parse_fuzzer: mismatch: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) mismatch(what);
}

// A view into `content` must be the reference's view: the same offset and
// the same length (so also the same bytes).
void check_same_slice(std::string_view content, std::string_view got, std::string_view want, const char* what) {
  check(got.size() == want.size(), what);
  if (want.empty()) return;
  check(got.data() - content.data() == want.data() - content.data(), what);
}

void check_matching(std::string_view content, const Expected& want) {
  const auto got = converter::formats::datev_lodas::match_import(content);
  if (want.error) {
    check(!got.ok(), "match_import accepted a file that the rules reject");
    check(got.error() == *want.error, "match_import named the wrong error");
    return;
  }
  check(got.ok(), "match_import rejected a file that the rules accept");
  const auto& parts = got.value();
  check_same_slice(content, parts.beraternummer, want.beraternummer, "consultant number");
  check_same_slice(content, parts.mandantennummer, want.mandantennummer, "client number");
  check_same_slice(content, parts.header, want.header, "header");
  check_same_slice(content, parts.body, want.body, "body");
}

void check_entry_count(std::string_view s) {
  check(converter::formats::entry_count(s) == reference_entry_count(s), "entry count of the input");
  // The same bytes at every alignment of the blocks that are counted at once.
  for (std::size_t skip = 1; skip < 16 && skip < s.size(); ++skip) {
    check(converter::formats::entry_count(s.substr(skip)) == reference_entry_count(s.substr(skip)),
          "entry count of a suffix of the input");
  }
}

void check_joint(std::string_view body) {
  const auto got = converter::formats::datev_lodas::joint_after(body);
  const ExpectedJoint want = reference_joint(body);
  check(got.line_end == want.line_end, "line end written after a body");
  check(got.marker_line == want.marker_line, "marker line written after a body");
}

// A file of its own per fuzzing process, removed when the process ends
// normally.
class ScratchFile {
 public:
  ScratchFile() {
    std::random_device random;
    path_ = (std::filesystem::temp_directory_path() /
             ("datev_lodas_fuzz_" + std::to_string(random()) + "_" + std::to_string(random()) + ".csv"))
                .string();
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

  void write(std::string_view bytes) const {
    auto file = converter::platform::File::create_for_write(path_);
    if (!file.ok()) mismatch("cannot create the scratch file");
    if (!file.value().write_all(bytes).ok()) mismatch("cannot write the scratch file");
  }

 private:
  std::string path_;
};

void check_parse_file(std::string_view content, const Expected& want) {
  static const ScratchFile scratch;
  scratch.write(content);

  converter::formats::LodasConverter converter(converter::formats::SipKey{1, 2});
  const auto first = converter.parse_file(scratch.path());
  check(!converter.extension.has_value(), "parse_file set the extension");
  if (want.error) {
    check(!first.ok(), "parse_file accepted a file that the rules reject");
    check(first.error().kind() == *want.error, "parse_file returned the wrong error");
    check(converter.groups.empty(), "a rejected file changed the group store");
    return;
  }
  check(first.ok(), "parse_file rejected a file that the rules accept");
  // A second parse of the same file appends to the same group; the first
  // body must stay intact while the second file's buffer comes and goes.
  const auto second = converter.parse_file(scratch.path());
  check(second.ok(), "the second parse of the same file failed");

  check(converter.groups.size() == 1, "one file must make exactly one group");
  const auto& [key, group] = *converter.groups.begin();
  check(key.beraternummer == want.beraternummer, "filed consultant number");
  check(key.mandantennummer == want.mandantennummer, "filed client number");
  check(key.header.view() == want.header, "filed header");
  check(group.bodies.size() == 2, "the group must hold both bodies");
  check(group.bodies[0].view() == want.body, "first filed body");
  check(group.bodies[1].view() == want.body, "second filed body");
  check(converter::formats::entry_count(group.bodies[0].view()) == reference_entry_count(want.body),
        "entry count of the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer hands over a buffer of exactly `size` bytes, so a read past
  // its end is reported by AddressSanitizer.
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const Expected want = reference_parse(content);
  check_matching(content, want);
  check_entry_count(content);
  check_joint(content);
  if (!want.error) check_joint(want.body);
  check_parse_file(content, want);
  return 0;
}
