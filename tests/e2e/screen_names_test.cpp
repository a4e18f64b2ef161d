// Member names on screen: control bytes are shown as a backslash and three
// octal digits in listings, progress lines and messages, so that a crafted
// name cannot drive the terminal; the file still gets the name's real bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/builder.h"
#include "support/e2e.h"
#include "support/members.h"

namespace {

using members::stored_file;

// UTF-8 bytes pass unchanged; ESC, BEL, newline and DEL are escaped.
const std::string NAME = "\xc3\xa9\033[2J\a\n\177.txt";
const std::string SHOWN = "\xc3\xa9\\033[2J\\007\\012\\177.txt";

TEST(ScreenNames, ControlBytesAreEscapedAndTheFileHasTheRealName) {
  e2e::Sandbox sb;
  sb.write("arc.lzh", builder::build_archive({stored_file(NAME, "A")}));
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"lq", "arc.lzh"}, "rw-r--r--   0/0         1 100.0% Sep  9  2001 " + SHOWN + "\n", ""},
      {{"lvq", "arc.lzh"}, SHOWN + "\nrw-r--r--   0/0         1 100.0% Sep  9  2001\n", ""},
      {{"tq", "arc.lzh"}, SHOWN + "\t- Tested  \n", ""},
      {{"p", "arc.lzh"}, "::::::::\n" + SHOWN + "\n::::::::\nA", ""},
      {{"xn", "arc.lzh"}, "EXTRACT " + SHOWN + "\n", ""},
      {{"x", "arc.lzh"}, SHOWN + "\t- Melted  \n", ""},
      {{"x", "arc.lzh"}, "", "Kesto: Warning: Already exist, not overwritten (no terminal to ask) " + SHOWN + "\n"},
      {{"t", "arc.lzh", "\033*"}, "", "Kesto: Warning: No member matched \\033*\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    e2e::Result r = sb.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(sb.list(), (std::vector<std::string>{"arc.lzh", NAME}));
  EXPECT_EQ(sb.read(NAME), "A");
}

}  // namespace
