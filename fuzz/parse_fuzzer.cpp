// libFuzzer target: feeds arbitrary bytes to the import-file matching, to
// the whole parse of one file, to the rule of what the writer puts between
// two bodies and to the accounting periods of a header's records, and checks
// them against the slow references of the rules in
// tests/support/matching_reference.h and periods_reference.h, which the unit
// tests use too. The same bytes, taken as a file name, go to the text that
// records show of a name, which is checked against a plain reference of its
// own. Any difference, and any crash or sanitizer report, ends the run with
// abort().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "common/utf8.h"
#include "formats/checks/accounting_periods.h"
#include "formats/datev_lodas/joint.h"
#include "formats/datev_lodas/matching.h"
#include "formats/lodas_converter.h"
#include "formats/read_error.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "support/matching_reference.h"
#include "support/periods_reference.h"

namespace {

using converter::formats::ReadError;

namespace reference = test_support::reference;
using reference::kBerater;
using reference::kMandanten;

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

void check_matching(std::string_view content, const reference::Parse& want) {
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
  check(converter::formats::entry_count(s) == reference::entry_count(s), "entry count of the input");
  // The same bytes at every alignment of the blocks that are counted at once.
  for (std::size_t skip = 1; skip < 16 && skip < s.size(); ++skip) {
    check(converter::formats::entry_count(s.substr(skip)) == reference::entry_count(s.substr(skip)),
          "entry count of a suffix of the input");
  }
}

void check_joint(std::string_view body) {
  const auto got = converter::formats::datev_lodas::joint_after(body);
  const reference::Joint want = reference::joint(body);
  check(got.line_end == want.line_end, "line end written after a body");
  check(got.marker_line == want.marker_line, "marker line written after a body");
}

// The records of `body` by period under the rules of `header`, and its
// entries, against the reference.
void check_periods(std::string_view header, std::string_view body) {
  converter::formats::BodyPeriods periods;
  const auto rules = converter::formats::PeriodRules::of_header(header);
  const std::uint64_t entries = converter::formats::scan_body(body, rules, periods);
  check(entries == reference::entry_count(body), "entries counted with the periods");
  std::map<reference::Period, std::uint64_t> got;
  periods.for_each([&got](converter::formats::Period period, std::uint64_t records) { got[period] += records; });
  check(got == reference::periods(header, body), "records by accounting period");
}

// A header whose rules give most records a period, so that arbitrary bodies
// reach the records' own rules.
constexpr std::string_view kPeriodHeader =
    "[Allgemein]\r\nStringbegrenzer=\"\r\nAbrechnungszeitraum=062026\r\n[Satzbeschreibung]\r\n"
    "10;t;abrechnung_zeitraum#bwd;pnr#bwd;\r\n11;t;pnr#bwd;abrechnung_zeitraum#bwd;\r\n1;t;pnr#bwd;\r\n";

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

void check_parse_file(std::string_view content, const reference::Parse& want) {
  static const ScratchFile scratch;
  scratch.write(content);

  converter::formats::LodasConverter converter(converter::util::SipKey{1, 2});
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
  check(converter::formats::entry_count(group.bodies[0].view()) == reference::entry_count(want.body),
        "entry count of the body");
}

// The text of a name in records, in its plainest form: in the name text,
// which is valid UTF-8, a C0 control or DEL is one byte below 0x20 or 0x7F,
// a C1 control the two bytes C2 80 to C2 9F, and a byte C2 always begins a
// character; each becomes the three bytes of U+FFFD.
std::string reference_display_name(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (byte < 0x20 || byte == 0x7F || c1) {
      shown += "\xEF\xBF\xBD";
      if (c1) ++i;
    } else {
      shown += text[i];
    }
  }
  return shown;
}

// Valid UTF-8 without a control character, C0 or C1 (ESC, CSI, line ends).
bool is_clean_text(std::string_view shown) {
  while (!shown.empty()) {
    const auto d = converter::decode_utf8(shown, converter::Surrogates::Reject);
    if (!d.valid || d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point < 0xA0)) return false;
    shown.remove_prefix(d.length);
  }
  return true;
}

void check_display_name(std::string_view name) {
  const std::string text = converter::platform::name_text(name);
  const std::string shown = converter::platform::display_name(name);
  check(is_clean_text(shown), "a control character or invalid UTF-8 in the text of a name");
  check(shown == reference_display_name(text), "text of a name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer hands over a buffer of exactly `size` bytes, so a read past
  // its end is reported by AddressSanitizer.
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const reference::Parse want = reference::parse(content);
  check_matching(content, want);
  check_entry_count(content);
  check_joint(content);
  if (!want.error) check_joint(want.body);
  check_parse_file(content, want);
  if (!want.error) check_periods(want.header, want.body);
  check_periods(kPeriodHeader, content);
  check_periods(content, "10;01.10.2025;1;\r\n11;1;01.09.2025\n1;x\r\n\"10\";2025-10-01\n* 10;01.10.2025\n");
  check_display_name(content);
  return 0;
}
