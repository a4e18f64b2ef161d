// Output-name rules of the extract commands and the test for names that would leave the target directory.
#include <gtest/gtest.h>

#include <cstring>

#include "ext.h"

namespace {

// Each row of the first test fills a blank header and sets two global options, then compares the
// name that output_name_for builds; the fixture puts the options back afterwards. One leading
// slash is dropped, and for the system codes 'K' and 'X' the first component of an absolute name
// goes too, so /h0/src/a.txt becomes src/a.txt. The second test passes plain strings to
// unsafe_path and needs no shared state.
struct NameCase {
  const char *member;
  uint8_t os;
  bool ignore_dir;
  const char *w;  // option w, or null
  const char *out;
};

class OutputName : public ::testing::Test {
 protected:
  // extract_directory can still point at an array local to the test body, so the pointer must not
  // outlive it.
  void TearDown() override {
    ignore_directory = FALSE;
    extract_directory = nullptr;
  }
};

TEST_F(OutputName, Rules) {
  char out_dir[] = "out";
  char empty_dir[] = "";
  // An empty w counts as none: joining it with a slash would turn src/a.txt into an absolute name.
  const NameCase cases[] = {
      {"a.txt", 'U', false, nullptr, "a.txt"},
      {"src/a.txt", 'U', false, nullptr, "src/a.txt"},
      {"/usr/x", 'U', false, nullptr, "usr/x"},
      {"/usr/x", 0, false, nullptr, "usr/x"},
      {"//x", 'U', false, nullptr, "/x"},
      {"/h0/src/a.txt", 'K', false, nullptr, "src/a.txt"},
      {"/h0/src/a.txt", 'X', false, nullptr, "src/a.txt"},
      {"/h0", 'K', false, nullptr, "."},
      {"/h0/", 'K', false, nullptr, "."},
      {"h0/a", 'K', false, nullptr, "h0/a"},
      {"src/sub/a.txt", 'U', true, nullptr, "a.txt"},
      {"/h0/src/a.txt", 'K', true, nullptr, "a.txt"},
      {"d/", 'U', true, nullptr, ""},
      {"a.txt", 'U', true, nullptr, "a.txt"},
      {"src/a.txt", 'U', false, out_dir, "out/src/a.txt"},
      {"/usr/x", 'U', false, out_dir, "out/usr/x"},
      {"src/a.txt", 'U', true, out_dir, "out/a.txt"},
      {"src/a.txt", 'U', false, empty_dir, "src/a.txt"},
  };
  for (const NameCase &c : cases) {
    LzHeader hdr{};
    strcpy(hdr.name, c.member);
    hdr.extend_type = c.os;
    ignore_directory = c.ignore_dir;
    extract_directory = const_cast<char *>(c.w);
    EXPECT_EQ(output_name_for(&hdr), c.out) << c.member << " os " << int(c.os) << " i " << c.ignore_dir << " w "
                                            << (c.w ? c.w : "(none)");
  }
}

TEST(UnsafePath, DotDotComponentsAndAbsoluteNames) {
  struct Case {
    const char *name;
    bool unsafe;
  };
  // Only a whole component equal to .. counts, so ..a passes, while a/../x is flagged although it
  // resolves inside the directory.
  const Case cases[] = {
      {"a.txt", false},    {"a/b/c", false},   {".", false},         {"./a", false},     {"..a", false},
      {"a..", false},      {"a/..b/c", false}, {"...", false},       {"", false},        {"..", true},
      {"../x", true},      {"a/../x", true},   {"a/../../x", true},  {"a/..", true},     {"a/../", true},
      {"/x", true},        {"/", true},        {"a//../x", true},
  };
  for (const Case &c : cases) EXPECT_EQ(unsafe_path(c.name), c.unsafe ? TRUE : FALSE) << c.name;
}

}  // namespace
