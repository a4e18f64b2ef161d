// The live percentage on the progress line of large members: shown on a
// terminal, erased before the final word, never written anywhere else.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress.h"
#include "support/e2e.h"
#include "support/sample_data.h"

namespace {

// What a terminal shows for the bytes: a backspace moves the cursor one column
// left, a carriage return to the first column, a tab to the next multiple of 8,
// a line feed to a new line; other bytes overwrite the cell under the cursor.
std::vector<std::string> screen(const std::string &bytes) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char c : bytes) {
    std::string &line = lines.back();
    if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\b') {
      if (col > 0) col--;
    } else if (c == '\t') {
      col = (col / 8 + 1) * 8;
    } else {
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  for (auto &l : lines) l.erase(l.find_last_not_of(' ') + 1);
  return lines;
}

e2e::Options options(bool tty) {
  e2e::Options o;
  o.stdout_tty = tty;
  o.env = {"KESTO_PROGRESS_MS=0"};  // show every change of the percentage
  return o;
}

TEST(Progress, PercentageOnATerminalOnlyAndErasedBeforeTheFinalWord) {
  e2e::Sandbox box;
  // The large text repeats one short stretch: it packs quickly, also in the
  // sanitizer build.
  const std::vector<uint8_t> stretch = sample_text(1000, 5);
  std::vector<uint8_t> big;
  while (big.size() < progress_min_total + 12345) big.insert(big.end(), stretch.begin(), stretch.end());
  box.write("big.txt", big);
  box.write("small.txt", stretch);
  box.write("raw.bin", sample_noise(progress_min_total, 7));
  struct Case {
    std::vector<std::string> args;
    std::string line;  // what stays: the whole output when it is not a terminal
    bool live;         // a percentage is expected on the terminal
    std::string made;  // the file the command makes afresh each time
  };
  const Case cases[] = {
      {{"a", "p.lzh", "big.txt", "small.txt"},
       "big.txt\t- Frozen\nsmall.txt\t- Frozen\nNew archive file is \"p.lzh\"\n", true, "p.lzh"},
      {{"az", "s.lzh", "raw.bin"}, "raw.bin\t- Frozen\nNew archive file is \"s.lzh\"\n", true, "s.lzh"},  // stored
      {{"t", "p.lzh"}, "big.txt\t- Tested  \nsmall.txt\t- Tested  \n", true, ""},
      {{"tq", "s.lzh"}, "raw.bin\t- Tested  \n", true, ""},  // a test shows progress even with q
      {{"xw=out", "p.lzh", "big.txt"}, "out/big.txt\t- Melted  \n", true, "out/big.txt"},
      {{"xw=out", "s.lzh"}, "out/raw.bin\t- Melted  \n", true, "out/raw.bin"},
      {{"azq", "q.lzh", "raw.bin"}, "", false, "q.lzh"},
      {{"t", "p.lzh", "small.txt"}, "small.txt\t- Tested  \n", false, ""},  // below the size that counts
  };
  for (const auto &c : cases) {
    for (bool tty : {false, true}) {
      if (!c.made.empty()) unlink(box.path(c.made).c_str());
      auto r = box.run(c.args, options(tty));
      const std::string what = testing::PrintToString(c.args) + (tty ? " on a terminal" : " into a pipe");
      EXPECT_EQ(r.status, 0) << what << r.err;
      EXPECT_EQ(r.err, "") << what;
      if (tty) {
        EXPECT_EQ(screen(r.out), screen(c.line)) << what;
        EXPECT_EQ(r.out.find("100%") != std::string::npos, c.live) << what;
      } else {
        EXPECT_EQ(r.out, c.line) << what;
      }
    }
  }
  EXPECT_EQ(box.read("out/big.txt"), box.read("big.txt"));
  EXPECT_EQ(box.read("out/raw.bin"), box.read("raw.bin"));
}

TEST(Progress, NoUpdateBeforeTheIntervalHasPassed) {
  e2e::Sandbox box;
  box.write("raw.bin", sample_noise(progress_min_total, 8));
  e2e::Options o;
  o.stdout_tty = true;
  o.env = {"KESTO_PROGRESS_MS=3600000"};  // an hour: no run here lasts that long
  auto r = box.run({"az", "s.lzh", "raw.bin"}, o);
  EXPECT_EQ(r.out, "raw.bin\t- Frozen\nNew archive file is \"s.lzh\"\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Progress, OnlyWhereThePercentageFitsOnTheLine) {
  e2e::Sandbox box;
  const std::string name = "a-rather-long-name.bin";  // "- " ends in column 26
  box.write(name, sample_noise(progress_min_total, 9));
  for (int columns : {30, 31, 80}) {
    e2e::Options o = options(true);
    o.tty_columns = columns;
    unlink(box.path("s.lzh").c_str());
    auto r = box.run({"az", "s.lzh", name}, o);
    const std::string line = name + "\t- Frozen\nNew archive file is \"s.lzh\"\n";
    EXPECT_EQ(screen(r.out), screen(line)) << columns;
    EXPECT_EQ(r.out == line, columns <= 30) << columns;  // no percentage at all on the narrow one
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
