// The corpus of sshd log lines in guard/sshd/corpus/log_lines.txt: each line,
// in each of its framings and modes, against the address it must count, and
// the whole file streamed through the guard's sshd reader, so that lines tied
// to their process are settled by the lines before them and each attempt
// counts once.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log_line.hpp"
#include "service.hpp"

namespace {

using vekdor::sshd_watch::detection;
using vekdor::sshd_watch::detection_mode;
using vekdor::sshd_watch::line_verdict;
using vekdor::sshd_watch::outcome;

struct corpus_case {
  int line_number = 0;
  bool normal = false;      // counts in normal mode
  bool aggressive = false;  // counts in aggressive mode
  bool every_framing = false;
  std::string address;         // "" : counts nothing
  bool needs_process = false;  // "~ADDR": only the stream settles it
  int failures = -1;           // "*N": the stream counts exactly N (-1: any)
  std::string text;
};

struct corpus {
  std::vector<std::pair<std::string, std::string>> framings;  // before and after MSG
  std::vector<corpus_case> cases;
};

// Reads the file, failing the test on a malformed line (with its number).
corpus read_corpus() {
  corpus result;
  std::ifstream file(SSHD_CORPUS_PATH);
  EXPECT_TRUE(file) << "cannot read " << SSHD_CORPUS_PATH;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line.rfind("framing ", 0) == 0) {
      const std::string framing = line.substr(8);
      const std::size_t at = framing.find("MSG");
      EXPECT_NE(at, std::string::npos) << "line " << number << ": a framing holds MSG";
      result.framings.emplace_back(framing.substr(0, at), framing.substr(at + 3));
      continue;
    }
    std::istringstream fields(line);
    std::string modes;
    std::string framing;
    std::string expect;
    fields >> modes >> framing >> expect;
    corpus_case c;
    c.line_number = number;
    c.normal = modes == "normal";
    c.aggressive = c.normal || modes == "aggressive";
    EXPECT_TRUE(c.aggressive || modes == "-") << "line " << number << ": mode " << modes;
    EXPECT_TRUE(framing == "all" || framing == "line") << "line " << number << ": " << framing;
    c.every_framing = framing == "all";
    if (expect != "none") {
      if (expect[0] == '~') {
        c.needs_process = true;
        expect.erase(0, 1);
      }
      const std::size_t star = expect.find('*');
      if (star != std::string::npos) {
        c.failures = std::stoi(expect.substr(star + 1));
        expect.erase(star);
      }
      c.address = expect;
    }
    EXPECT_EQ(c.address.empty(), modes == "-") << "line " << number;
    const std::size_t text_at = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
    c.text = text_at == std::string::npos ? "" : line.substr(text_at + 1);
    result.cases.push_back(c);
  }
  EXPECT_FALSE(result.framings.empty());
  EXPECT_FALSE(result.cases.empty());
  return result;
}

const detection normal{};
const detection aggressive{detection_mode::aggressive, false};

// `text` in the framing `before` ... `after`.
std::string framed(const std::string& before, const std::string& text, const std::string& after) {
  std::string line = before;
  line += text;
  line += after;
  return line;
}

bool counts_in(const corpus_case& c, const detection& settings) {
  return settings.mode == detection_mode::aggressive ? c.aggressive : c.normal;
}

// Each line on its own: the address it settles from its own text.
TEST(SshdCorpus, EveryLineCountsItsAddressInEveryFramingAndMode) {
  const corpus data = read_corpus();
  std::size_t checked = 0;
  for (const detection& settings : {normal, aggressive}) {
    for (const corpus_case& c : data.cases) {
      std::vector<std::string> lines;
      if (c.every_framing) {
        for (const auto& [before, after] : data.framings) {
          lines.push_back(framed(before, c.text, after));
        }
      } else {
        lines.push_back(c.text);
      }
      for (const std::string& line : lines) {
        ++checked;
        const auto event = vekdor::sshd_watch::parse_log_line(line, settings);
        const bool counted = event && event->kind != outcome::success;
        if (!counts_in(c, settings) || c.needs_process) {
          EXPECT_FALSE(counted) << "line " << c.line_number << " counted " << event->address << ": "
                                << line;
          continue;
        }
        ASSERT_TRUE(counted) << "line " << c.line_number << " counted nothing: " << line;
        EXPECT_EQ(event->address, c.address) << "line " << c.line_number << ": " << line;
      }
    }
  }
  std::cout << "[ corpus   ] " << data.cases.size() << " cases, " << data.framings.size()
            << " framings, " << checked << " lines checked\n";
}

// The file in order through the reader the guard runs: the lines of every
// framing, then the whole lines. Lines tied to their process are settled by
// the lines before them; "*N" says how many failures a line adds.
TEST(SshdCorpus, StreamedCorpusSettlesEveryLineAndCountsEachAttemptOnce) {
  const corpus data = read_corpus();
  for (const detection& settings : {normal, aggressive}) {
    SCOPED_TRACE(settings.mode == detection_mode::normal ? "normal" : "aggressive");
    std::size_t failure_lines = 0;
    std::size_t recalled = 0;
    for (const auto& [before, after] : data.framings) {
      const std::unique_ptr<vekdor::sshd_watch::log_reader> reader =
          vekdor::sshd_watch::make_log_reader("sshd", settings, 5);
      ASSERT_TRUE(reader);
      for (const corpus_case& c : data.cases) {
        // Whole lines run once, in the bare framing's stream: they name their
        // own processes.
        if (!c.every_framing && !before.empty()) {
          continue;
        }
        const std::string line = c.every_framing ? framed(before, c.text, after) : c.text;
        const line_verdict verdict = reader->read(line);
        const bool failure = verdict.what == line_verdict::kind::failure;
        if (!counts_in(c, settings)) {
          EXPECT_FALSE(failure && verdict.failures > 0)
              << "line " << c.line_number << " counted " << verdict.address << ": " << line;
          continue;
        }
        ++failure_lines;
        if (failure && verdict.address == c.address) {
          ++recalled;
        }
        EXPECT_TRUE(failure) << "line " << c.line_number << " settled nothing: " << line;
        EXPECT_EQ(verdict.address, c.address) << "line " << c.line_number << ": " << line;
        if (c.failures >= 0) {
          EXPECT_EQ(verdict.failures, static_cast<std::uint32_t>(c.failures))
              << "line " << c.line_number << ": " << line;
        }
      }
    }
    std::cout << "[ corpus   ] "
              << (settings.mode == detection_mode::normal ? "normal" : "aggressive")
              << " mode: " << recalled << " of " << failure_lines << " failure lines counted\n";
  }
}

}  // namespace
