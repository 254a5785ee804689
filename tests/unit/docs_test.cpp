// The texts for the people who use the program, held against the sources:
// every warning that src/ can log has a row in the README's table of
// warnings and a paragraph in the Windows package's usage texts, every
// failure record is explained there too, and every relative link of the
// Markdown pages leads to a file (and heading) that exists. The records are
// found by reading the C++ sources, so that a new warning without a row
// fails here. Where the source tree cannot be read (a test binary run on
// another machine, Wine without the path), the checks of the tree skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Log records in C++ sources

struct Token {
  enum class Kind { Identifier, String, Punctuation };
  Kind kind;
  std::string text;  // a string literal's value, without quotes, escapes resolved
  int line;
};

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The value of the escape sequence at `source[i]` (just after the
// backslash); moves `i` past it. Only what format strings use is resolved;
// anything else stands for itself.
char unescape(std::string_view source, std::size_t& i) {
  const char c = source[i++];
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case '0': return '\0';
    default: return c;
  }
}

// Splits C++ source into identifiers, string literals and punctuation,
// leaving out comments, character literals and numbers. Enough of the
// language to find log calls, not a compiler.
std::vector<Token> tokenize(std::string_view source) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  const auto count_lines = [&line](std::string_view text) {
    line += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  while (i < source.size()) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (source.substr(i, 2) == "//") {
      i = std::min(source.find('\n', i), source.size());
    } else if (source.substr(i, 2) == "/*") {
      const std::size_t end = std::min(source.find("*/", i + 2), source.size() - 2) + 2;
      count_lines(source.substr(i, end - i));
      i = end;
    } else if (c == '"') {
      const int start_line = line;
      std::string value;
      ++i;
      while (i < source.size() && source[i] != '"') {
        if (source[i] == '\\' && i + 1 < source.size()) {
          ++i;
          if (source[i] == '\n') ++line;
          value.push_back(unescape(source, i));
        } else {
          if (source[i] == '\n') ++line;
          value.push_back(source[i++]);
        }
      }
      ++i;
      tokens.push_back({Token::Kind::String, std::move(value), start_line});
    } else if (c == '\'') {
      ++i;
      while (i < source.size() && source[i] != '\'') i += source[i] == '\\' ? std::size_t{2} : std::size_t{1};
      ++i;
    } else if (is_identifier_byte(c)) {
      std::size_t end = i;
      while (end < source.size() && is_identifier_byte(source[end])) ++end;
      const std::string_view word = source.substr(i, end - i);
      const bool raw = !word.empty() && word.back() == 'R' &&
                       (word == "R" || word == "u8R" || word == "LR" || word == "uR" || word == "UR");
      if (raw && end < source.size() && source[end] == '"') {
        const std::size_t open = source.find('(', end);
        const std::string closing = ")" + std::string(source.substr(end + 1, open - end - 1)) + "\"";
        const std::size_t close = std::min(source.find(closing, open), source.size());
        tokens.push_back({Token::Kind::String, std::string(source.substr(open + 1, close - open - 1)), line});
        count_lines(source.substr(i, close - i));
        i = std::min(close + closing.size(), source.size());
      } else if ((word == "u8" || word == "L" || word == "u" || word == "U") && end < source.size() &&
                 source[end] == '"') {
        i = end;  // the prefix of an ordinary literal
      } else if (c >= '0' && c <= '9') {
        // A number, with its digit separators.
        while (end < source.size() && (is_identifier_byte(source[end]) || source[end] == '\'')) ++end;
        i = end;
      } else {
        tokens.push_back({Token::Kind::Identifier, std::string(word), line});
        i = end;
      }
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (source.substr(i, 2) == "::" || source.substr(i, 2) == "->") {
      tokens.push_back({Token::Kind::Punctuation, std::string(source.substr(i, 2)), line});
      i += 2;
    } else {
      tokens.push_back({Token::Kind::Punctuation, std::string(1, c), line});
      ++i;
    }
  }
  return tokens;
}

struct LogRecord {
  std::string level;   // "warn" or "error"
  std::string format;  // the format string as the program passes it
  int line;
  bool operator==(const LogRecord& other) const {
    return level == other.level && format == other.format && line == other.line;
  }
};

std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
  return out << record.level << " at line " << record.line << ": \"" << record.format << '"';
}

struct ScannedSource {
  std::vector<LogRecord> records;
  std::vector<int> unreadable;  // lines of warn and error calls whose format is no literal
};

bool is_punctuation(const std::vector<Token>& tokens, std::size_t i, std::string_view text) {
  return i < tokens.size() && tokens[i].kind == Token::Kind::Punctuation && tokens[i].text == text;
}

// The format of a call, read from the token `from` on, which lies inside
// the call's parentheses (`depth` 1): the first string literal among the
// arguments at the call's own level, with the literals right after it
// joined, as the compiler joins them. Nothing when the call ends first.
std::optional<std::string> first_literal(const std::vector<Token>& tokens, std::size_t from, int depth) {
  for (std::size_t i = from; i < tokens.size(); ++i) {
    if (is_punctuation(tokens, i, "(") || is_punctuation(tokens, i, "{") || is_punctuation(tokens, i, "[")) {
      ++depth;
    } else if (is_punctuation(tokens, i, ")") || is_punctuation(tokens, i, "}") || is_punctuation(tokens, i, "]")) {
      if (--depth == 0) return std::nullopt;
    } else if (tokens[i].kind == Token::Kind::String && depth == 1) {
      std::string format = tokens[i].text;
      while (i + 1 < tokens.size() && tokens[i + 1].kind == Token::Kind::String) format += tokens[++i].text;
      return format;
    }
  }
  return std::nullopt;
}

// Every place in `source` that logs a record of level warn or error, in
// any form that spdlog or our wrappers offer: `log::warn(target, "…")`,
// `logger->warn("…")`, `spdlog::warn("…")`, `log(spdlog::level::warn,
// "…")` and the SPDLOG_ macros, with the format split over lines and
// literals. Member calls without arguments (`result.error()`) log nothing.
ScannedSource scan_log_records(std::string_view source) {
  const std::vector<Token> tokens = tokenize(source);
  ScannedSource scanned;
  const auto add = [&scanned](const std::string& level, std::optional<std::string> format, int line) {
    if (format) {
      scanned.records.push_back({level, std::move(*format), line});
    } else {
      scanned.unreadable.push_back(line);
    }
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::Kind::Identifier) continue;
    const std::string& word = tokens[i].text;
    if (word.rfind("SPDLOG_", 0) == 0 && is_punctuation(tokens, i + 1, "(")) {
      const bool warn = word.find("WARN") != std::string::npos;
      if (warn || word.find("ERROR") != std::string::npos)
        add(warn ? "warn" : "error", first_literal(tokens, i + 2, 1), tokens[i].line);
      continue;
    }
    if (word != "warn" && word != "error" && word != "err") continue;
    const std::string level = word == "warn" ? "warn" : "error";
    const bool qualified = i > 0 && (is_punctuation(tokens, i - 1, "::") || is_punctuation(tokens, i - 1, "->") ||
                                     is_punctuation(tokens, i - 1, "."));
    if (!qualified) continue;
    if (i >= 2 && tokens[i - 2].kind == Token::Kind::Identifier &&
        (tokens[i - 2].text == "level" || tokens[i - 2].text == "level_enum")) {
      // A level given to a call that logs: its format follows the level.
      add(level, first_literal(tokens, i + 1, 1), tokens[i].line);
    } else if (word != "err" && is_punctuation(tokens, i + 1, "(") && !is_punctuation(tokens, i + 2, ")")) {
      add(level, first_literal(tokens, i + 2, 1), tokens[i].line);
    }
  }
  return scanned;
}

// The list of what to check before importing: each warning that has a line
// in it, with the form of that line, as the one place that writes both
// gives them (src/formats/checks/check_list.cpp): a `listed("…")` belongs to
// the warning logged last before it. Warnings without a line are not here.
std::vector<std::pair<std::string, std::string>> list_forms(std::string_view source) {
  const std::vector<Token> tokens = tokenize(source);
  std::vector<std::pair<std::string, std::string>> forms;
  std::optional<std::string> warning;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::Kind::Identifier || !is_punctuation(tokens, i + 1, "(")) continue;
    if (tokens[i].text == "warn" && is_punctuation(tokens, i - 1, "::")) {
      warning = first_literal(tokens, i + 2, 1);
    } else if (tokens[i].text == "listed" && warning) {
      if (auto form = first_literal(tokens, i + 2, 1)) forms.emplace_back(*warning, std::move(*form));
    }
  }
  return forms;
}

TEST(Docs, ListFormBelongsToTheWarningBeforeIt) {
  const std::string source = R"(
      std::string listed(fmt::format_string<Args...> form, Args&&... args) { return {}; }
      void A::one() {
        log::warn(t, "One {}", x);
        lines_.push_back(listed("{}: one", x));
      }
      void A::two() { log::warn(t, "Two"); }
      void A::three() {
        log::warn(t, "Three {}",
                  x);
        if (y) lines_.push_back(listed("{}: "
                                       "three", z));
      })";
  EXPECT_EQ(list_forms(source),
            (std::vector<std::pair<std::string, std::string>>{{"One {}", "{}: one"}, {"Three {}", "{}: three"}}));
}

struct ScanRow {
  std::string source;
  std::vector<LogRecord> records;
  std::vector<int> unreadable;
};

TEST(Docs, SourceScannerFindsEveryFormOfALogCall) {
  const std::vector<ScanRow> rows = {
      {R"(log::warn(log::kFormatsTarget, "Removed {}, left over", name);)", {{"warn", "Removed {}, left over", 1}}, {}},
      // Over several lines, with literals joined and the target first.
      {"  log::warn(log::kDatevLodasTarget,\n            \"    Another group \"\n  \"gets its own file\");",
       {{"warn", "    Another group gets its own file", 1}},
       {}},
      {R"(log::error(target, "Error while writing file {}: {}", name, f("x"));)",
       {{"error", "Error while writing file {}: {}", 1}},
       {}},
      // Calls inside the arguments come after the format.
      {R"(log::warn(t, "A {}", g("B"), h(k("C")));)", {{"warn", "A {}", 1}}, {}},
      {R"(logger->warn("direct {}", 1); spdlog::warn("free"); obj.warn("member");)",
       {{"warn", "direct {}", 1}, {"warn", "free", 1}, {"warn", "member", 1}},
       {}},
      {"logger->log(spdlog::level::warn,\n \"at a level {}\", x);", {{"warn", "at a level {}", 1}}, {}},
      {"logger->log(spdlog::level::err, \"failed\");", {{"error", "failed", 1}}, {}},
      {R"(SPDLOG_WARN("macro {}", 1); SPDLOG_LOGGER_ERROR(logger, "macro error");)",
       {{"warn", "macro {}", 1}, {"error", "macro error", 1}},
       {}},
      // Escapes, a raw literal.
      {R"(log::warn(t, "quote \" and \\ end");)", {{"warn", "quote \" and \\ end", 1}}, {}},
      {"log::warn(t, R\"x(raw \"text\" {})x\");", {{"warn", "raw \"text\" {}", 1}}, {}},
      // A format that is no literal cannot be held against the texts.
      {"log::warn(t, format, std::forward<Args>(args)...);", {}, {1}},
      {"logger->warn(\n  format);", {}, {1}},
      // Nothing is logged here.
      {"// log::warn(t, \"in a comment\");\n/* log::warn(t, \"in a\nblock\"); */", {}, {}},
      {R"src(const char* s = "log::warn(t, \"in a string\")"; char q = '"'; log::info(t, "info");)src", {}, {}},
      {"if (!parsed.error()) return result.error(); void warn(std::string_view target);", {}, {}},
      // Lines count across comments, literals and line breaks.
      {"/* one\ntwo */\nx = \"a\\\nb\";\nn = 1'000;\nlog::warn(t,\n\"late\");", {{"warn", "late", 6}}, {}},
  };
  for (const ScanRow& row : rows) {
    const ScannedSource scanned = scan_log_records(row.source);
    EXPECT_EQ(scanned.records, row.records) << row.source;
    EXPECT_EQ(scanned.unreadable, row.unreadable) << row.source;
  }
}

// ---------------------------------------------------------------------------
// Formats against the texts

// Every run of blanks and line ends as one blank, so that text wrapped in
// a usage text compares with a format on one line.
std::string collapse_runs(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!blank) {
      out.push_back(c);
    } else if (!space) {
      out.push_back(' ');
    }
    space = blank;
  }
  return out;
}

// A text as compared: runs of blanks collapsed, none at its ends.
std::string collapse_spaces(std::string_view text) {
  std::string out = collapse_runs(text);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

// The literal parts of a format around its replacement fields, blanks
// collapsed, without the indentation of the record.
std::vector<std::string> literal_parts(std::string_view format) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format.substr(i, 2) == "{{" || format.substr(i, 2) == "}}") {
      parts.back().push_back(format[i++]);
    } else if (format[i] == '{') {
      i = std::min(format.find('}', i), format.size());
      parts.emplace_back();
    } else {
      parts.back().push_back(format[i]);
    }
  }
  for (std::string& part : parts) part = collapse_runs(part);
  if (!parts.front().empty() && parts.front().front() == ' ') parts.front().erase(0, 1);
  if (!parts.back().empty() && parts.back().back() == ' ') parts.back().pop_back();
  return parts;
}

// The length of the stand-in for a value at `text[at]`: `{name}`, `<Name>`,
// `…` or `...`; 0 if there is none.
std::size_t placeholder_length(std::string_view text, std::size_t at) {
  if (text.substr(at, 3) == "\xE2\x80\xA6") return 3;
  if (text.substr(at, 3) == "...") return 3;
  for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'<', '>'}}) {
    if (at < text.size() && text[at] == open) {
      const std::size_t end = text.find(close, at + 1);
      const std::size_t next_open = text.find(open, at + 1);
      if (end != std::string_view::npos && end - at <= 40 && (next_open == std::string_view::npos || next_open > end)) {
        return end - at + 1;
      }
    }
  }
  return 0;
}

// Where a text of the format `parts` that begins at `text[at]` ends, with
// each value written as a placeholder.
std::optional<std::size_t> match_at(std::string_view text, std::size_t at, const std::vector<std::string>& parts) {
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      const std::size_t length = placeholder_length(text, at);
      if (length == 0) return std::nullopt;
      at += length;
    }
    if (text.substr(at, parts[k].size()) != parts[k]) return std::nullopt;
    at += parts[k].size();
  }
  return at;
}

// Whether `text` (blanks collapsed) shows the format anywhere.
bool shows_format(std::string_view text, std::string_view format) {
  const std::vector<std::string> parts = literal_parts(format);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (match_at(text, at, parts)) return true;
  }
  return false;
}

// Whether `cell` (blanks collapsed) is the format and nothing else.
bool is_format(std::string_view cell, std::string_view format) {
  return match_at(cell, 0, literal_parts(format)) == cell.size();
}

struct MatchRow {
  std::string format;
  std::string text;
  bool shown;     // shows_format
  bool is_whole;  // is_format
};

TEST(Docs, TextShowsAFormatWithPlaceholdersForItsValues) {
  const std::vector<MatchRow> rows = {
      {"Removed {}, left over from an interrupted run", "Removed {name}, left over from an interrupted run", true,
       true},
      {"Removed {}, left over from an interrupted run", "Removed <Name>, left over from an interrupted run", true,
       true},
      {"Removed {}, left over from an interrupted run", "Removed …, left over from an interrupted run", true, true},
      {"Removed {}, left over from an interrupted run", "\"Removed ..., left over from an interrupted run\" in log",
       true, false},
      // The record's indentation is not part of the text; a usage text wraps.
      {"    Error while reading file, skipping it: {}", "Error while reading file, skipping it: {cause}", true, true},
      {"{} holds movement data of {} accounting periods: {}",
       "„<Name> holds movement data of <k> accounting\n    periods: <Zeiträume>“", true, false},
      // A value must stand where the format has one, and only there.
      {"Removed {}, left over from an interrupted run", "Removed, left over from an interrupted run", false, false},
      {"Removed {}, left over from an interrupted run", "Removed {name}, left over from an earlier run", false, false},
      {"File {} was not written by this run", "File {a} {b} was not written by this run", false, false},
      {"Finished: {} summary files written", "Finished: {n} summary files written.", true, false},
      {"Open {{braces}} {}", "Open {braces} {x}", true, true},
  };
  for (const MatchRow& row : rows) {
    const std::string text = collapse_spaces(row.text);
    EXPECT_EQ(shows_format(text, row.format), row.shown) << row.format << " in " << row.text;
    EXPECT_EQ(is_format(text, row.format), row.is_whole) << row.format << " as " << row.text;
  }
}

// ---------------------------------------------------------------------------
// The source tree

const fs::path kRoot = fs::path(DATEV_LODAS_SOURCE_DIR);

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every warn and error record that the program's sources can log, with the
// file it is in.
struct SourceRecord {
  LogRecord record;
  std::string file;
};

std::ostream& operator<<(std::ostream& out, const SourceRecord& found) {
  return out << found.file << ':' << found.record.line << ": " << found.record.level << " \"" << found.record.format
             << '"';
}

std::vector<SourceRecord> records_of_the_program() {
  std::vector<SourceRecord> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kRoot / "src", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string extension = it->path().extension().string();
    if (extension != ".cpp" && extension != ".h" && extension != ".hpp" && extension != ".cc" && extension != ".inl") {
      continue;
    }
    const std::string file = it->path().lexically_relative(kRoot).generic_string();
    const auto source = read_text(it->path());
    if (!source) {
      ADD_FAILURE() << "cannot read " << file;
      continue;
    }
    const ScannedSource scanned = scan_log_records(*source);
    // The wrappers forward a format they did not write; any other call
    // must show its text.
    if (file != "src/common/log.h") {
      for (const int line : scanned.unreadable) {
        ADD_FAILURE() << file << ':' << line << ": a warning or error whose text is no literal cannot be checked "
                      << "against the README; log it with a literal format";
      }
    }
    for (const LogRecord& record : scanned.records) found.push_back({record, file});
  }
  EXPECT_FALSE(ec) << "cannot walk " << (kRoot / "src") << ": " << ec.message();
  return found;
}

// The cells of column `column` (0 for the first) of the Markdown table whose
// header begins with `| {first_header} |`: the text of each cell's code
// span, blanks collapsed; a cell without a code span as it stands. Empty
// cells of the first column are left out.
std::vector<std::string> column_cells(std::string_view markdown, std::string_view first_header,
                                      std::size_t column = 0) {
  std::vector<std::string> cells;
  std::istringstream lines{std::string(markdown)};
  std::string line;
  bool in_table = false;
  bool header_done = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!in_table) {
      in_table = line.rfind("| " + std::string(first_header) + " |", 0) == 0;
      continue;
    }
    if (line.empty() || line.front() != '|') break;
    if (!header_done) {
      header_done = true;  // the separator line
      continue;
    }
    std::size_t begin = 1;
    for (std::size_t k = 0; k < column && begin < line.size(); ++k) {
      begin = std::min(line.find(" |", begin), line.size()) + 2;
    }
    if (begin >= line.size()) {
      cells.emplace_back();
      continue;
    }
    const std::size_t end = line.find(" |", begin);
    std::string cell = line.substr(begin, end - begin);
    const std::size_t open = cell.find('`');
    const std::size_t close = cell.rfind('`');
    cells.push_back(open != close ? collapse_spaces(cell.substr(open + 1, close - open - 1)) : collapse_spaces(cell));
    if (column == 0 && cells.back().empty()) cells.pop_back();
  }
  return cells;
}

class DocsOfTheTree : public testing::Test {
 protected:
  void SetUp() override {
    readme_ = read_text(kRoot / "README.md");
    if (!readme_) GTEST_SKIP() << "the source tree is not readable here: " << kRoot;
  }
  std::optional<std::string> readme_;
};

TEST_F(DocsOfTheTree, EveryWarningHasARowInTheReadmeAndEveryRowAWarning) {
  const std::vector<SourceRecord> records = records_of_the_program();
  const std::vector<std::string> warning_rows = column_cells(*readme_, "warning");
  const std::vector<std::string> last_lines = column_cells(*readme_, "last line");
  ASSERT_FALSE(warning_rows.empty()) << "README.md has no table whose first column is \"warning\"";
  ASSERT_FALSE(last_lines.empty()) << "README.md has no table whose first column is \"last line\"";

  std::set<std::string> rows_with_a_warning;
  std::size_t warnings = 0;
  for (const SourceRecord& found : records) {
    const std::vector<std::string>& rows = found.record.level == "warn" ? warning_rows : last_lines;
    if (found.record.level == "warn") ++warnings;
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&found](const std::string& cell) { return is_format(cell, found.record.format); });
    if (row == rows.end()) {
      ADD_FAILURE() << found << " has no row in README.md's table of "
                    << (found.record.level == "warn" ? "warnings" : "last lines");
    } else if (found.record.level == "warn") {
      rows_with_a_warning.insert(*row);
    }
  }
  // The scan finds the warnings of the read and the write phase at least.
  EXPECT_GE(warnings, 5U);
  for (const std::string& row : warning_rows) {
    EXPECT_EQ(rows_with_a_warning.count(row), 1U) << "README.md's warning \"" << row << "\" is logged nowhere in src/";
  }
}

// The README's table of warnings shows each warning's line in the list of
// what to check before importing, as the program writes it, and "–" for a
// warning that has none.
TEST_F(DocsOfTheTree, WarningsTableShowsEachWarningsLineInTheList) {
  const auto source = read_text(kRoot / "src/formats/checks/check_list.cpp");
  ASSERT_TRUE(source) << "cannot read src/formats/checks/check_list.cpp";
  const auto forms = list_forms(*source);
  EXPECT_GE(forms.size(), 6U) << "the scan finds the warnings of the list";
  const std::vector<std::string> warnings = column_cells(*readme_, "warning");
  const std::vector<std::string> lines = column_cells(*readme_, "warning", 1);
  ASSERT_EQ(lines.size(), warnings.size());
  std::set<std::string> shown;
  for (std::size_t row = 0; row < warnings.size(); ++row) {
    const auto form = std::find_if(forms.begin(), forms.end(),
                                   [&](const auto& pair) { return is_format(warnings[row], pair.first); });
    if (form == forms.end()) {
      EXPECT_EQ(lines[row], "\xE2\x80\x93")  // an en dash
          << "\"" << warnings[row] << "\" has no line in the list";
      continue;
    }
    shown.insert(form->first);
    EXPECT_TRUE(is_format(lines[row], form->second)) << "\"" << warnings[row] << "\" is listed as \"" << form->second
                                                     << "\", the README says \"" << lines[row] << '"';
  }
  for (const auto& [warning, form] : forms) {
    EXPECT_EQ(shown.count(warning), 1U) << "\"" << warning << "\" has no row in README.md's table of warnings";
  }
}

TEST_F(DocsOfTheTree, PackageTextsExplainEveryWarningAndFailure) {
  const std::vector<SourceRecord> records = records_of_the_program();
  ASSERT_FALSE(records.empty());
  for (const char* name : {"LIESMICH.txt", "README.txt"}) {
    const auto text = read_text(kRoot / "packaging" / name);
    ASSERT_TRUE(text) << "cannot read packaging/" << name;
    const std::string collapsed = collapse_spaces(*text);
    for (const SourceRecord& found : records) {
      EXPECT_TRUE(shows_format(collapsed, found.record.format)) << found << " is not explained in packaging/" << name;
    }
    EXPECT_NE(collapsed.find("#### Check before importing:"), std::string::npos)
        << "packaging/" << name << " does not send the clerk to the list of what to check before importing";
  }
}

// ---------------------------------------------------------------------------
// Links

// The anchor GitHub gives a heading: lower case, blanks as hyphens, other
// ASCII punctuation left out, bytes of other characters kept.
std::string anchor_of(std::string_view heading) {
  std::string anchor;
  for (const char c : heading) {
    const auto byte = static_cast<unsigned char>(c);
    if (c >= 'A' && c <= 'Z') {
      anchor.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == ' ') {
      anchor.push_back('-');
    } else if (is_identifier_byte(c) || c == '-' || byte >= 0x80) {
      anchor.push_back(c);
    }
  }
  return anchor;
}

// The lines of a Markdown page outside fenced code blocks.
std::vector<std::string> prose_lines(std::string_view markdown) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(markdown)};
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
    } else if (!fenced) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::set<std::string> anchors_of(std::string_view markdown) {
  std::set<std::string> anchors;
  for (const std::string& line : prose_lines(markdown)) {
    const std::size_t level = line.find_first_not_of('#');
    if (level == 0 || level == std::string::npos || line[level] != ' ') continue;
    const std::string anchor = anchor_of(line.substr(level + 1));
    std::string unique = anchor;
    for (int n = 1; anchors.count(unique) > 0; ++n) unique = anchor + "-" + std::to_string(n);
    anchors.insert(unique);
  }
  return anchors;
}

// The targets of the inline links `[text](target)` of a page, code spans
// left out.
std::vector<std::string> link_targets(std::string_view markdown) {
  std::vector<std::string> targets;
  std::string prose;
  for (const std::string& line : prose_lines(markdown)) prose += line + '\n';
  bool code = false;
  for (std::size_t i = 0; i < prose.size(); ++i) {
    if (prose[i] == '`') {
      code = !code;
    } else if (!code && prose.compare(i, 2, "](") == 0) {
      const std::size_t end = prose.find(')', i + 2);
      if (end == std::string::npos) break;
      std::string target = prose.substr(i + 2, end - i - 2);
      target = target.substr(0, target.find(' '));  // without a title
      targets.push_back(target);
      i = end;
    }
  }
  return targets;
}

struct LinkRow {
  std::string markdown;
  std::vector<std::string> targets;
};

TEST(Docs, LinksAndAnchorsAreFoundAsGitHubShowsThem) {
  const std::vector<LinkRow> links = {
      {"See [the map](docs/architecture.md) and [x](a.md#b \"title\").", {"docs/architecture.md", "a.md#b"}},
      {"Code `[not](a link)` and\n```\n[nor](this.md)\n```\n[but](this.md)", {"this.md"}},
      {"[one](https://example.com) [two](#anchor)", {"https://example.com", "#anchor"}},
  };
  for (const LinkRow& row : links) EXPECT_EQ(link_targets(row.markdown), row.targets) << row.markdown;
  EXPECT_EQ(anchors_of("# Top\n## The disk, the log and the end of the process\n```\n# not\n```\n## Top\n"),
            (std::set<std::string>{"top", "the-disk-the-log-and-the-end-of-the-process", "top-1"}));
  EXPECT_EQ(anchor_of("Using `it` (on Windows)"), "using-it-on-windows");
}

TEST_F(DocsOfTheTree, RelativeLinksPointToFilesAndHeadingsThatExist) {
  std::vector<fs::path> pages = {kRoot / "README.md", kRoot / "bench" / "README.md"};
  for (const auto& entry : fs::directory_iterator(kRoot / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  std::size_t checked = 0;
  for (const fs::path& page : pages) {
    const auto markdown = read_text(page);
    ASSERT_TRUE(markdown) << "cannot read " << page;
    for (const std::string& target : link_targets(*markdown)) {
      if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0 || target.rfind("mailto:", 0) == 0) {
        continue;
      }
      ++checked;
      const std::size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const fs::path linked = file.empty() ? page : page.parent_path() / file;
      const std::string where = page.lexically_relative(kRoot).generic_string() + ": " + target;
      if (!fs::exists(linked)) {
        ADD_FAILURE() << where << " points to a file that does not exist";
        continue;
      }
      if (hash == std::string::npos) continue;
      const auto linked_markdown = read_text(linked);
      ASSERT_TRUE(linked_markdown) << "cannot read " << linked;
      EXPECT_EQ(anchors_of(*linked_markdown).count(target.substr(hash + 1)), 1U)
          << where << " names a heading that does not exist";
    }
  }
  EXPECT_GT(checked, 0U);
}

}  // namespace
