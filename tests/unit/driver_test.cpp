// Command line, messages, interruption, name lists, archive opening and
// names, member selection and the overwrite question.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "driver.h"
#include "support/e2e.h"
#include "support/exit_hook.h"
#include "support/process_reset.h"

namespace {

// ---- helpers ----

// Points a standard descriptor somewhere else for the life of the object.
class Redirect {
 public:
  // Swaps the descriptor itself, so stdio calls and raw writes both follow. A duplicate of the old
  // target is kept for the destructor, which lets redirections nest as long as they end in reverse
  // order.
  Redirect(int fd, int to) : fd_(fd) {
    // Output still buffered belongs to the old target; without this flush it would come out in the
    // new one after the dup2.
    fflush(nullptr);
    saved_ = dup(fd);
    dup2(to, fd);
    // End of file is sticky on a stdio stream. If an earlier input was read to its end, stdin
    // would report EOF at once and never look at the new file.
    if (fd == 0) clearerr(stdin);
  }
  ~Redirect() {
    // What was printed during the object's life must reach the temporary target before the
    // descriptor goes back.
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    if (fd_ == 0) clearerr(stdin);
  }
  // A copy would restore and close saved_ a second time, by which point that number may belong to
  // another file.
  Redirect(const Redirect &) = delete;
  Redirect &operator=(const Redirect &) = delete;

 private:
  int fd_;
  int saved_;
};

// Gives back a stream that is ready to be read from the start, either directly or through a
// duplicate of its descriptor. The flush puts the content into the file itself, where another
// stream such as stdin can see it, and the rewind sets the shared file offset back to 0.
FILE *file_with(const std::string &content) {
  FILE *fp = tmpfile();
  fwrite(content.data(), 1, content.size(), fp);
  fflush(fp);
  rewind(fp);
  return fp;
}

// Standard input read from a file holding content.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string &content) : fp_(file_with(content)), redirect_(0, fileno(fp_)) {}
  // Closing fp_ here does not disturb descriptor 0, which is a duplicate and stays open until
  // redirect_ is destroyed, after this body has run.
  ~StdinFrom() { fclose(fp_); }

 private:
  // Must stay declared ahead of redirect_: members are initialised in declaration order, and
  // redirect_ needs the descriptor of fp_.
  FILE *fp_;
  Redirect redirect_;
};

// A pseudo-terminal on one standard descriptor, so isatty() holds for it.
class TerminalOn {
 public:
  // The initialisers depend on one another from master to slave to redirection, so the declaration
  // order of the members matters. O_NOCTTY keeps the terminal from becoming the controlling
  // terminal of the test process.
  explicit TerminalOn(int fd) : master_(open_master()), slave_(open(ptsname(master_), O_RDWR | O_NOCTTY)),
                                redirect_(fd, slave_) {}
  ~TerminalOn() {
    close(slave_);
    close(master_);
  }

 private:
  // The slave side can be opened only after grantpt and unlockpt have been called on the master,
  // so both happen before the descriptor is handed to the other initialisers.
  static int open_master() {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m);
    unlockpt(m);
    return m;
  }
  int master_;
  int slave_;
  Redirect redirect_;
};

// Everything written to standard error while the object lives.
class CaptureStderr {
 public:
  // The redirection is held by pointer so that the destructor can end it explicitly before it
  // closes the file.
  CaptureStderr() : fp_(tmpfile()), redirect_(new Redirect(2, fileno(fp_))) {}
  ~CaptureStderr() {
    delete redirect_;
    fclose(fp_);
  }
  // May be called while capturing goes on. fp_ and descriptor 2 share one file offset, so reading
  // to the end also leaves the offset at the end, and later messages are appended rather than
  // written over the earlier ones.
  std::string text() {
    fflush(stderr);
    std::string s;
    rewind(fp_);
    int c;
    while ((c = getc(fp_)) != EOF) s += static_cast<char>(c);
    return s;
  }

 private:
  FILE *fp_;
  Redirect *redirect_;
};

// An argument vector that outlives the parse (extract_directory points into it).
struct Args {
  // Owns the characters that v points at. A copied Args still points into the strings of the
  // original, so the original has to outlive any use of the copy.
  std::vector<std::string> s;
  std::vector<char *> v;
  Args(std::initializer_list<const char *> a) : s(a.begin(), a.end()) {
    // Pointers are taken only once s is complete, because a later change to s could move the
    // strings.
    for (auto &x : s) v.push_back(x.data());
    // argv[argc] is null, as it is for main. argc() counts s and so leaves this entry out.
    v.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(s.size()); }
  char **argv() { return v.data(); }
};

// The defaults are the values expected after a reset and a command word without options: method 5,
// header level 1 and the rest 0. A test therefore states only what its options change.
struct Flags {
  int quiet = 0, text_mode = 0, verbose = 0, noexec = 0, force = 0, compress_method = 5, header_level = 1,
      euc_mode = 0, verbose_listing = 0, output_to_stdout = 0, new_archive = 0, update_if_newer = 0,
      delete_after_append = 0, generic_format = 0, ignore_directory = 0, verify_mode = 0,
      get_filename_from_stdin = 0;
  bool operator==(const Flags &) const = default;
};

// Filled by position, so the order has to follow the declaration of Flags exactly. The members are
// all int, and two swapped names would compile and compare the wrong settings.
Flags current_flags() {
  return {quiet,         text_mode,          verbose,         noexec,          force,
          compress_method, header_level,     euc_mode,        verbose_listing, output_to_stdout,
          new_archive,   update_if_newer,    delete_after_append, generic_format, ignore_directory,
          verify_mode,   get_filename_from_stdin};
}

// Lets a failed comparison print the settings by name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Flags &f) {
  return os << "q" << f.quiet << " t" << f.text_mode << " v" << f.verbose << " n" << f.noexec << " f" << f.force
            << " method" << f.compress_method << " level" << f.header_level << " euc" << f.euc_mode << " V"
            << f.verbose_listing << " stdout" << f.output_to_stdout << " new" << f.new_archive << " upd"
            << f.update_if_newer << " del" << f.delete_after_append << " g" << f.generic_format << " i"
            << f.ignore_directory << " verify" << f.verify_mode << " stdin" << f.get_filename_from_stdin;
}

// Copies the strings, so the result stays valid after a later parse or reset replaces the list.
std::vector<std::string> names() { return std::vector<std::string>(cmd_filev, cmd_filev + cmd_filec); }

// Parses args with standard input from a file holding stdin_content, and
// standard output to a file.
int parse(Args &args, const std::string &stdin_content = "") {
  // The options live in globals and would otherwise add up from one parse to the next.
  reset_process_state();
  StdinFrom in(stdin_content);
  FILE *out = tmpfile();
  int c;
  {
    // The inner scope ends the redirection before out is closed; messages of the test framework
    // then go to the real standard output again.
    Redirect r(1, fileno(out));
    c = parse_command_line(args.argc(), args.argv());
  }
  fclose(out);
  return c;
}

// Status with which parse_command_line ends the process, or -1 when it returns.
int parse_exit_status(Args &args, std::string *err = nullptr) {
  reset_process_state();
  StdinFrom in("");
  CaptureStderr cap;
  // With the hook in place, an exit arrives as a ProcessExit exception, and the test process
  // survives to look at the status and the messages.
  ScopedExitHook hook;
  int status = -1;
  try {
    parse_command_line(args.argc(), args.argv());
  } catch (const ProcessExit &e) {
    status = e.status;
  }
  // Has to be read while cap still exists, since its file disappears with it.
  if (err) *err = cap.text();
  return status;
}

// ---- command word ----

TEST(CommandLine, CommandLettersAndOptions) {
  struct Case {
    const char *word;
    int cmd;
    // Applied to a default Flags to build the expected settings. The lambdas capture nothing,
    // which is what allows them to convert to a plain function pointer.
    void (*change)(Flags &);
  };
  // Letters act from left to right and the later one wins. In "a2o" the 2 sets header level 2 and
  // o then sets method 1 and level 0; in "ao2" the level ends at 2. In the same way "azo" ends
  // with method 1 and "aoz" with method 0.
  const Case cases[] = {
      {"a", 2, [](Flags &) {}},
      {"c", 2, [](Flags &f) { f.new_archive = 1; }},
      {"m", 2, [](Flags &f) { f.delete_after_append = 1; }},
      {"u", 2, [](Flags &f) { f.update_if_newer = 1; }},
      {"d", 4, [](Flags &) {}},
      {"x", 1, [](Flags &) {}},
      {"e", 1, [](Flags &) {}},
      {"p", 1, [](Flags &f) { f.output_to_stdout = 1; }},
      {"t", 1, [](Flags &f) { f.verify_mode = 1; }},
      {"l", 3, [](Flags &) {}},
      {"v", 3, [](Flags &f) { f.verbose_listing = 1; }},
      {"-xq", 1, [](Flags &f) { f.quiet = 1; }},
      {"xq", 1, [](Flags &f) { f.quiet = 1; }},
      {"a2o", 2, [](Flags &f) { f.compress_method = 1, f.header_level = 0; }},
      {"ao2", 2, [](Flags &f) { f.compress_method = 1, f.header_level = 2; }},
      {"ag", 2, [](Flags &f) { f.generic_format = 1, f.header_level = 0; }},
      {"ag2", 2, [](Flags &f) { f.generic_format = 1, f.header_level = 2; }},
      {"a0", 2, [](Flags &f) { f.header_level = 0; }},
      {"a21", 2, [](Flags &f) { f.header_level = 1; }},
      {"az", 2, [](Flags &f) { f.compress_method = 0; }},
      {"azo", 2, [](Flags &f) { f.compress_method = 1, f.header_level = 0; }},
      {"aoz", 2, [](Flags &f) { f.compress_method = 0, f.header_level = 0; }},
      {"ad", 2, [](Flags &f) { f.delete_after_append = 1; }},
      {"ae", 2, [](Flags &f) { f.text_mode = 1, f.euc_mode = 1; }},
      {"at", 2, [](Flags &f) { f.text_mode = 1; }},
      {"xf", 1, [](Flags &f) { f.force = 1; }},
      {"xi", 1, [](Flags &f) { f.ignore_directory = 1; }},
      {"an", 2, [](Flags &f) { f.noexec = 1; }},
      {"xv", 1, [](Flags &f) { f.verbose = 1; }},
      {"vv", 3, [](Flags &f) { f.verbose_listing = 1, f.verbose = 1; }},
      {"xp", 1, [](Flags &) {}},
      {"tq", 1, [](Flags &f) { f.verify_mode = 1, f.quiet = 1; }},
      {"xwq", 1, [](Flags &) {}},  // q is the directory name here, not an option
  };
  for (const auto &c : cases) {
    // The extra name after the archive keeps the parser from reading names from standard input, so
    // get_filename_from_stdin stays 0 as in the default Flags.
    Args args{"kesto", c.word, "arc.lzh", "name"};
    EXPECT_EQ(parse(args), c.cmd) << c.word;
    Flags expect;
    c.change(expect);
    EXPECT_EQ(current_flags(), expect) << c.word;
    EXPECT_STREQ(archive_name, "arc.lzh") << c.word;
  }
}

TEST(CommandLine, ExtractDirectoryIsTheRestOfTheWord) {
  struct Case {
    const char *word;
    const char *dir;
    size_t offset;  // where the directory begins in the word
  };
  // One '=' directly after w is skipped and anything further belongs to the name, so "ew==x" gives
  // "=x". Offsets count from the start of the word, dash included: in "-xvw=a/b" the directory
  // begins at 5. An empty rest gives an empty string, not a null pointer.
  const Case cases[] = {
      {"xw=out", "out", 3}, {"xwout", "out", 2}, {"xw", "", 2},
      {"xwq", "q", 2},      {"-xvw=a/b", "a/b", 5}, {"ew==x", "=x", 3},
      {"xw=", "", 3},       {"xwzk", "zk", 2},  // the letters after w are never options
  };
  for (const auto &c : cases) {
    Args args{"kesto", c.word, "arc"};
    EXPECT_EQ(parse(args), 1) << c.word;
    ASSERT_NE(extract_directory, nullptr) << c.word;
    EXPECT_STREQ(extract_directory, c.dir) << c.word;
    EXPECT_EQ(extract_directory, args.v[1] + c.offset) << c.word;  // no copy is made
    EXPECT_EQ(quiet, 0) << c.word;
  }
}

TEST(CommandLine, UsageErrors) {
  // The loop variable is a copy whose pointers lead into the strings of the listed objects; these
  // live until the loop ends.
  for (auto args : {Args{"kesto"}, Args{"kesto", "X", "arc"}, Args{"kesto", "", "arc"}, Args{"kesto", "-", "arc"},
                    Args{"kesto", "--x", "arc"}, Args{"kesto", "k", "arc"}, Args{"kesto", "A", "arc", "f"}}) {
    std::string err;
    EXPECT_EQ(parse_exit_status(args, &err), 1) << args.argc();
    EXPECT_NE(err.find("usage: kesto [-]{axelvudmcp}"), std::string::npos);
  }
}

TEST(CommandLine, UnknownOptionNamesTheLetter) {
  struct Case {
    const char *word;
    const char *err;
  };
  // The first letter that is not an option ends the parse, after valid ones before it: in "x2qK"
  // both 2 and q are accepted. The text is compared whole, so the usage lines must not be printed
  // here.
  const Case cases[] = {{"ak", "Kesto: Unknown option 'k'.\n"},
                        {"x2qK", "Kesto: Unknown option 'K'.\n"},
                        {"a-", "Kesto: Unknown option '-'.\n"},
                        {"l3", "Kesto: Unknown option '3'.\n"}};
  for (const auto &c : cases) {
    Args args{"kesto", c.word, "arc"};
    std::string err;
    EXPECT_EQ(parse_exit_status(args, &err), 1) << c.word;
    EXPECT_EQ(err, c.err);
  }
}

TEST(CommandLine, LaterDashArgumentsAreNames) {
  // Only the command word is searched for options. "-q" stands where the archive is expected and
  // "-v" where a name is, and both are taken literally.
  Args args{"kesto", "x", "-q", "-v"};
  EXPECT_EQ(parse(args), 1);
  EXPECT_STREQ(archive_name, "-q");
  EXPECT_EQ(names(), (std::vector<std::string>{"-v"}));
  EXPECT_EQ(quiet, 0);
  EXPECT_EQ(verbose, 0);
}

TEST(CommandLine, OneArgumentIsAnArchiveToList) {
  Args args{"kesto", "x"};
  // A lone argument is never read as a command, even when it is a valid command letter: the result
  // is 3, the list command, on an archive called "x".
  EXPECT_EQ(parse(args, "b\na\n"), 3);
  EXPECT_STREQ(archive_name, "x");
  EXPECT_EQ(get_filename_from_stdin, 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(current_flags(), (Flags{.get_filename_from_stdin = 1}));
}

TEST(CommandLine, NamesFromStandardInputOnlyWhenTheArchiveStandsAlone) {
  {
    Args args{"kesto", "x", "arc.lzh"};
    parse(args, "b.txt\nC.txt\n a.txt \n\n");
    EXPECT_EQ(get_filename_from_stdin, 1);
    // Blanks around a name are part of it, while the empty line is dropped. The order is by byte
    // value: ' ' is 32, 'C' is 67 and 'b' is 98.
    EXPECT_EQ(names(), (std::vector<std::string>{" a.txt ", "C.txt", "b.txt"}));
    // Names read from the stream live in the vector built by read_filenames, not in argv, and that
    // vector ends with a null entry too.
    EXPECT_EQ(cmd_filev, xfilev);
    EXPECT_EQ(cmd_filev[cmd_filec], nullptr);
  }
  {
    Args args{"kesto", "xg", "arc.lzh"};
    parse(args, "b.txt\nC.txt\na.txt\n");
    // The g option compares without regard to case, which moves "C.txt" behind "b.txt".
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "C.txt"}));
  }
  {
    Args args{"kesto", "x", "arc.lzh"};
    parse(args, "");
    // The flag is set even when the stream held no names. It is what tells an empty list from no
    // list at all, since the count is 0 in both cases.
    EXPECT_EQ(get_filename_from_stdin, 1);
    EXPECT_EQ(cmd_filec, 0);
  }
  {
    Args args{"kesto", "x", "arc.lzh", "a.txt"};
    parse(args, "z.txt\n");
    EXPECT_EQ(get_filename_from_stdin, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt"}));
  }
  {
    Args args{"kesto", "x", "-"};  // the archive itself comes from standard input
    parse(args, "z.txt\n");
    EXPECT_EQ(get_filename_from_stdin, 0);
    EXPECT_EQ(cmd_filec, 0);
  }
}

TEST(CommandLine, TerminalInputIsNotReadForNames) {
  Args args{"kesto", "x", "arc.lzh"};
  TerminalOn tty(0);
  // Called directly, because the parse helper would put a file on standard input in place of the
  // terminal.
  EXPECT_EQ(parse_command_line(args.argc(), args.argv()), 1);
  EXPECT_EQ(get_filename_from_stdin, 0);
  EXPECT_EQ(cmd_filec, 0);
  Args alone{"kesto", "arc.lzh"};
  EXPECT_EQ(parse_command_line(alone.argc(), alone.argv()), 3);
  EXPECT_EQ(get_filename_from_stdin, 0);
  EXPECT_EQ(cmd_filec, 0);
  EXPECT_EQ(cmd_filev, alone.argv() + 2);  // within the vector, at its null entry
}

TEST(CommandLine, CommandLineNamesAreSorted) {
  Args plain{"kesto", "a", "arc", "b", "C", "a", "B"};
  parse(plain);
  // Capitals come first in plain byte order: 'B' is 66 and 'a' is 97. With g, below, the case is
  // ignored.
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "C", "a", "b"}));
  EXPECT_EQ(cmd_filev, plain.argv() + 3);  // sorted in place
  Args generic{"kesto", "ag", "arc", "b", "C", "a"};
  parse(generic);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "C"}));
}

TEST(CommandLine, AddToStandardOutputIsQuietUnlessItIsATerminal) {
  {
    Args args{"kesto", "a", "-", "f"};
    parse(args);  // standard output is a file here
    EXPECT_EQ(quiet, 1);
  }
  {
    Args args{"kesto", "x", "-"};
    parse(args);
    // With x the "-" stands for standard input, so standard output is free for messages and quiet
    // is left alone.
    EXPECT_EQ(quiet, 0);
  }
  {
    reset_process_state();
    Args args{"kesto", "a", "-", "f"};
    // The parse helper would redirect standard output to a file, so this case resets the state and
    // calls the parser itself.
    TerminalOn tty(1);
    parse_command_line(args.argc(), args.argv());
    EXPECT_EQ(quiet, 0);
  }
}

// ---- names from a stream ----

std::vector<std::string> read_names(const std::string &text) {
  reset_process_state();
  FILE *fp = file_with(text);
  read_filenames(fp);
  fclose(fp);
  return names();
}

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "name" + std::to_string(i) + "\n";
  return s;
}

TEST(ReadFilenames, VectorGrowsBy256Entries) {
  // The capacity counts the null entry as well as the names. 256 names and the null fill 257
  // entries; the 257th name needs one more and the vector grows by 256 to 513, which in turn lasts
  // until the 513th name.
  struct Case {
    int lines;
    int capacity;
  };
  for (const Case c : {Case{0, 257}, Case{255, 257}, Case{256, 257}, Case{257, 513}, Case{258, 513},
                       Case{512, 513}, Case{513, 769}}) {
    auto got = read_names(lines(c.lines));
    ASSERT_EQ(static_cast<int>(got.size()), c.lines);
    EXPECT_EQ(xfilec, c.capacity) << c.lines;
    EXPECT_EQ(xfilev[cmd_filec], nullptr);
    // Names keep the order of the stream here: sorted, "name10" would come ahead of "name2".
    // Sorting is a later step of the command line parse.
    for (int i = 0; i < c.lines; i++) ASSERT_EQ(got[static_cast<size_t>(i)], "name" + std::to_string(i));
  }
}

TEST(ReadFilenames, LinesArriveWholeAndOverlongOnesAreRefused) {
  // Together 600 characters on one line. The different letters would show a piece that was lost,
  // repeated or split off as a name of its own.
  std::string a(255, 'a'), b(255, 'b'), c(90, 'c');
  EXPECT_EQ(read_names(a + b + c + "\n"), (std::vector<std::string>{a + b + c}));
  // The longest accepted name leaves one byte of PATH_MAX for the terminator.
  std::string longest(PATH_MAX - 1, 'p');
  EXPECT_EQ(read_names(longest + "\nx\n"), (std::vector<std::string>{longest, "x"}));

  // Too long for a path, or holding a NUL byte (which would cut it short):
  // left out with a warning showing the start, the lines around still read.
  const std::string start(64, 'q');
  struct Case {
    std::string line;
    std::string warning;
  };
  // The first line has 64 + (PATH_MAX - 64) = PATH_MAX characters, one too many, and its warning
  // shows the first 64. In the second, the explicit length of 11 keeps the NUL in the string; a
  // plain literal would end before it.
  const Case cases[] = {
      {start + std::string(PATH_MAX - 64, 'r'),
       "Kesto: Warning: Name longer than the system allows, ignored: " + start + "...\n"},
      {std::string("victim.txt\0", 11) + "junk", "Kesto: Warning: Name with a NUL byte, ignored: victim.txt\n"},
  };
  for (const Case &k : cases) {
    CaptureStderr cap;
    EXPECT_EQ(read_names("x\n" + k.line + "\ny\n"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(cap.text(), k.warning);
  }
}

TEST(ReadFilenames, EmptyLinesSkippedBlanksKept) {
  // The last line counts even without a newline. A tab (9) would sort ahead of a blank (32), so
  // the expected order again shows that nothing is sorted.
  EXPECT_EQ(read_names("\n\n a \n\t\nlast"), (std::vector<std::string>{" a ", "\t", "last"}));
  EXPECT_EQ(read_names(""), std::vector<std::string>{});
  EXPECT_EQ(read_names("\n"), std::vector<std::string>{});
}

// ---- sorting ----

TEST(SortByAscii, PlainAndFolded) {
  struct Case {
    const char *a, *b;
    int sign_plain, sign_generic;
  };
  // Plain, "b" against "C" is 98 - 67, a positive result; folded, b precedes c and the sign turns.
  // Folding goes to upper case, which is why '_' (95) lies below 'a' (97) plainly but above 'A'
  // (65) when folded. Bytes compare as unsigned: "\xe4" follows "z".
  const Case cases[] = {
      {"b", "C", 1, -1},  {"C", "b", -1, 1},    {"abc", "abc", 0, 0}, {"abc", "ABC", 1, 0},
      {"ab", "abc", -1, -1}, {"abc", "ab", 1, 1}, {"z", "\xe4", -1, -1}, {"", "", 0, 0},
      {"_", "a", -1, 1},  // '_' lies between the upper- and lower-case letters
      {"a", "", 1, 1},    {"A", "a", -1, 0},
  };
  // Only the sign of the result matters to a sort, so most cases are reduced to -1, 0 or 1.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto &c : cases) {
    const char *pa = c.a, *pb = c.b;
    generic_format = FALSE;
    EXPECT_EQ(sign(sort_by_ascii(&pa, &pb)), c.sign_plain) << c.a << " / " << c.b;
    generic_format = TRUE;
    EXPECT_EQ(sign(sort_by_ascii(&pa, &pb)), c.sign_generic) << c.a << " / " << c.b;
  }
  generic_format = FALSE;
  const char *x = "ab", *y = "aB";
  generic_format = TRUE;
  EXPECT_EQ(sort_by_ascii(&x, &y), 0);
  const char *s = "a", *t = "ab";  // at a terminator: difference of the unfolded bytes
  // The exact value is 0 - 98. Had the second byte been folded first, it would be 0 - 66.
  EXPECT_EQ(sort_by_ascii(&s, &t), -'b');
  generic_format = FALSE;
  EXPECT_EQ(sort_by_ascii(&x, &y), 'b' - 'B');
}

// ---- string pool ----

TEST(StringPool, GrowsByDoublingAndBuildsTheVector) {
  string_pool sp;
  init_sp(&sp);
  EXPECT_EQ(sp.size, 1016);
  EXPECT_EQ(sp.used, 0);
  EXPECT_EQ(sp.n, 0);
  std::string name(507, 'n');  // two names of 508 bytes with their terminators: exactly 1016
  add_sp(&sp, name.c_str(), 508);
  add_sp(&sp, name.c_str(), 508);
  EXPECT_EQ(sp.size, 1016);
  EXPECT_EQ(sp.used, 1016);
  // The buffer is exactly full, so even the single terminator of an empty name makes it double to
  // 2032.
  add_sp(&sp, "", 1);
  EXPECT_EQ(sp.size, 2032);
  add_sp(&sp, "tail", 5);
  EXPECT_EQ(sp.n, 4);
  int count = -1;
  char **v = nullptr;
  finish_sp(&sp, &count, &v);
  ASSERT_EQ(count, 4);
  // The slot ahead of the first name holds the start of the buffer. free_sp is given nothing but
  // v, so v must be passed to it unchanged.
  EXPECT_EQ(v[-1], sp.buffer);
  EXPECT_EQ(v[0], sp.buffer);
  // Names lie back to back with their terminators: the second starts 508 bytes after the first.
  EXPECT_EQ(v[1], sp.buffer + 508);
  EXPECT_EQ(std::string(v[1]), name);
  EXPECT_STREQ(v[2], "");
  EXPECT_STREQ(v[3], "tail");
  free_sp(v);
}

TEST(StringPool, LargeGrowthDoublesRepeatedly) {
  string_pool sp;
  init_sp(&sp);
  std::string big(5000, 'x');
  add_sp(&sp, big.c_str(), 5001);
  // One doubling would not do: 1016, 2032 and 4064 are all below 5001, and 8128 is the first size
  // that fits.
  EXPECT_EQ(sp.size, 8128);
  int count;
  char **v;
  finish_sp(&sp, &count, &v);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(std::string(v[0]), big);
  free_files(count, v);
}

TEST(StringPool, EmptyPoolGivesAnEmptyVector) {
  string_pool sp;
  init_sp(&sp);
  int count = -1;
  char **v;
  finish_sp(&sp, &count, &v);
  EXPECT_EQ(count, 0);
  // A vector is built even for zero names and has to be released like any other.
  free_sp(v);
}

// ---- cleaning and finding ----

std::vector<std::string> vec(int c, char **v) { return std::vector<std::string>(v, v + c); }

// Runs cleaning_files on names (relative to box) and returns the kept ones.
std::vector<std::string> clean(const e2e::Sandbox &box, const std::vector<std::string> &list,
                               std::string *err = nullptr) {
  std::vector<std::string> full;
  for (const auto &n : list) full.push_back(box.path(n));
  // The pointers are collected after full has its final size, since growing it could move the
  // strings they point at.
  std::vector<char *> v;
  for (auto &n : full) v.push_back(n.data());
  int c = static_cast<int>(v.size());
  char **pv = v.data();
  CaptureStderr cap;
  cleaning_files(&c, &pv);
  if (err) *err = cap.text();
  std::vector<std::string> kept;
  // Cuts off the sandbox directory and the '/' after it, so that cases can be written with short
  // relative names.
  for (int i = 0; i < c; i++) kept.push_back(std::string(pv[i]).substr(box.root().size() + 1));
  // The list is compacted in place: the count shrinks, but the vector stays where the caller put
  // it.
  EXPECT_EQ(pv, v.data());
  return kept;
}

TEST(CleaningFiles, DuplicatesAndNamesInsideListedDirectories) {
  e2e::Sandbox box;
  box.write("a", "1");
  box.write("a0", "1");
  box.write("dir/x", "1");
  box.write("dir/sub/y", "1");
  box.mkdir("dir2");
  box.mkdir("p/b");
  using V = std::vector<std::string>;
  struct Case {
    V in, out;
  };
  // A later name is dropped when it repeats a file or lies below a directory listed earlier.
  // "dir2" begins with "dir" but not with "dir/", so it stays. In {"a", "a0", "a"} the repeated
  // name is found although it is not adjacent. Of the two spellings "dir" and "dir/" the one
  // listed first is kept.
  const Case cases[] = {
      {{"a", "a"}, {"a"}},
      {{"dir", "dir/x"}, {"dir"}},
      {{"dir/", "dir/x"}, {"dir/"}},
      {{"dir", "dir/"}, {"dir"}},
      {{"dir/", "dir"}, {"dir/"}},
      {{"dir", "dir/sub", "dir/sub/y", "dir/x"}, {"dir"}},
      {{"p/b", "p0"}, {"p/b", "p0"}},
      {{"dir", "dir2"}, {"dir", "dir2"}},
      {{"dir", "dir"}, {"dir", "dir"}},
      {{"dir/x", "dir"}, {"dir/x", "dir"}},  // only later names are looked at
      {{"a", "a0", "a"}, {"a", "a0"}},
      {{}, {}},
  };
  box.write("p0", "1");
  for (const auto &c : cases) {
    std::string err;
    EXPECT_EQ(clean(box, c.in, &err), c.out) << testing::PrintToString(c.in);
    // Dropping a duplicate or a covered name is not a problem to report, unlike the names in the
    // next test.
    EXPECT_EQ(err, "");
  }
}

TEST(CleaningFiles, DropsWhatCannotBeArchived) {
  e2e::Sandbox box;
  box.write("f", "1");
  box.mkdir("d");
  ASSERT_EQ(symlink(box.path("d").c_str(), box.path("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink(box.path("gone").c_str(), box.path("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0644), 0);
  std::string err;
  // Symbolic links are followed for this check: one that leads to a directory is kept, and one
  // without a target is reported as inaccessible, just like a missing name. The fifo exists but
  // has a type that cannot be stored, hence its different message.
  EXPECT_EQ(clean(box, {"dangling", "d", "f", "fifo", "link-to-dir", "missing"}, &err),
            (std::vector<std::string>{"d", "f", "link-to-dir"}));
  EXPECT_EQ(err, "Kesto: Cannot access \"" + box.path("dangling") + "\", ignored.\n" +
                     "Kesto: Cannot archive \"" + box.path("fifo") + "\", ignored.\n" +
                     "Kesto: Cannot access \"" + box.path("missing") + "\", ignored.\n");
}

struct Found {
  boolean ok;
  std::vector<std::string> names;
  std::string err;
};

Found find(const std::string &dir) {
  Found f;
  int c = -1;
  char **v = nullptr;
  CaptureStderr cap;
  f.ok = find_files(dir.c_str(), &c, &v);
  f.err = cap.text();
  // Count and vector are used and released only after success; on failure there is no vector to
  // free.
  if (f.ok) {
    f.names = vec(c, v);
    free_files(c, v);
  }
  return f;
}

TEST(FindFiles, ListsOneLevelSortedAndCleaned) {
  e2e::Sandbox box;
  box.write("d/b.txt", "1");
  box.write("d/C.txt", "1");
  box.write("d/.profile", "1");
  box.write("d/sub/deep.txt", "1");
  ASSERT_EQ(mkfifo(box.path("d/fifo").c_str(), 0644), 0);
  std::string d = box.path("d");
  Found f = find(d);
  EXPECT_TRUE(f.ok);
  // The subdirectory is listed itself, but not what it contains. The byte order is '.' (46), 'C'
  // (67), 'b' (98), 's' (115).
  EXPECT_EQ(f.names, (std::vector<std::string>{d + "/.profile", d + "/C.txt", d + "/b.txt", d + "/sub"}));
  EXPECT_EQ(f.err, "Kesto: Cannot archive \"" + d + "/fifo\", ignored.\n");
  EXPECT_EQ(find(d + "/").names, f.names);  // no second '/'

  generic_format = TRUE;
  EXPECT_EQ(find(d).names, (std::vector<std::string>{d + "/.profile", d + "/b.txt", d + "/C.txt", d + "/sub"}));
  generic_format = FALSE;
}

TEST(FindFiles, EmptyAndMissingDirectories) {
  e2e::Sandbox box;
  box.mkdir("empty");
  Found f = find(box.path("empty"));
  EXPECT_TRUE(f.ok);
  EXPECT_TRUE(f.names.empty());
  f = find(box.path("missing"));
  EXPECT_FALSE(f.ok);
  // Failure is reported by the return value alone, and any message is left to the caller.
  EXPECT_EQ(f.err, "");
  box.write("file", "x");
  EXPECT_FALSE(find(box.path("file")).ok);
}

TEST(FindFiles, RelativeNamesAndTheCurrentDirectory) {
  e2e::Sandbox box;
  box.write("x/a", "1");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(box.root().c_str()), 0);
  Found rel = find("x");
  Found here = find("");
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(chdir(old), 0);
  // Names are formed from the directory exactly as given; a relative one is not made absolute.
  EXPECT_EQ(rel.names, (std::vector<std::string>{"x/a"}));
  EXPECT_FALSE(here.ok);  // "" names no directory
}

TEST(FindFiles, LeavesOutTheArchiveAndTheTemporaryFile) {
  e2e::Sandbox box;
  box.write("d/arc.lzh", "A");
  box.write("d/kzTEMP", "T");
  box.write("d/keep", "K");
  ASSERT_EQ(link(box.path("d/arc.lzh").c_str(), box.path("d/hardlink").c_str()), 0);
  std::string arc = box.path("d/arc.lzh");
  // Points into a local string, so the global has to be cleared before the test returns.
  archive_name = arc.data();
  snprintf(temporary_name, sizeof temporary_name, "%s", box.path("d/kzTEMP").c_str());
  Found f = find(box.path("d"));
  EXPECT_EQ(f.names, (std::vector<std::string>{box.path("d/keep")}));  // the hard link is the archive too
  temporary_name[0] = '\0';
  archive_name = nullptr;
}

TEST(FindFiles, EntriesTooLongForTheNameBufferAreSkippedWithAWarning) {
  e2e::Sandbox box;
  std::string rel;
  // Four components of 200 characters, because file systems commonly limit a single name to 255.
  // Without the last '/' they make 803.
  for (int i = 0; i < 4; i++) rel += std::string(200, static_cast<char>('a' + i)) + "/";
  rel.pop_back();
  box.mkdir(rel);
  std::string dir = box.path(rel);
  // With a directory path of 850 characters this gives 1024 - 851 - 1 = 172: the path takes 850 +
  // 1 + 172 = 1023 bytes, plus the terminator. One character more is refused, and the other
  // entries are still listed.
  size_t room = 1024 - (dir.size() + 1) - 1;  // longest entry name that fits with '/' and terminator
  std::string fits(room, 'f'), too_long(room + 1, 'g');
  box.write(rel + "/" + fits, "1");
  box.write(rel + "/" + too_long, "1");
  box.write(rel + "/short", "1");
  Found f = find(dir);
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.names, (std::vector<std::string>{dir + "/" + fits, dir + "/short"}));
  EXPECT_EQ(f.err, "Kesto: Warning: Path name too long, ignored: " + dir + "/" + too_long + "\n");
}

// ---- archive opening ----

struct Opened {
  std::string content;  // what the stream reads, "" for none
  std::string name;     // archive_name afterwards
  bool expanded;        // archive_name points at expanded_archive_name
};

Opened open_archive(const std::string &name, const char *command = "x") {
  // Parsing sets up the state of the command that open_old_archive consults. The extra name "n"
  // avoids reading names from standard input, and the placeholder is replaced right afterwards.
  Args args{"kesto", command, "placeholder", "n"};
  parse(args);
  std::string copy = name;
  archive_name = copy.data();
  errno = 0;
  FILE *fp = open_old_archive();
  Opened o;
  if (fp) {
    char buf[64] = {0};
    o.content = std::string(buf, fread(buf, 1, sizeof buf - 1, fp));
    // Standard input is shared with the rest of the process and must stay open.
    if (fp != stdin) fclose(fp);
  }
  o.name = archive_name;
  // Compares addresses, not text: it tells whether the opener switched to its own buffer or kept
  // the caller's name.
  o.expanded = archive_name == expanded_archive_name;
  return o;
}

TEST(OpenOldArchive, TriesAddedExtensionsOnlyForUnknownOnes) {
  struct Case {
    std::vector<std::string> files;  // each holds its own name
    std::string name;
    std::string opened;  // "" for none
  };
  // The name is tried as it stands, then with ".lzh", then with ".lzs". An archive, program or
  // backup extension in either case stops the later attempts, while an unknown one such as ".c"
  // does not. A dot in a directory part is no extension.
  const Case cases[] = {
      {{"arc", "arc.lzh"}, "arc", "arc"},
      {{"arc.lzh"}, "arc", "arc.lzh"},
      {{"arc.lzs"}, "arc", "arc.lzs"},
      {{"arc.lzh", "arc.lzs"}, "arc", "arc.lzh"},
      {{"arc.lzh", "arc.LZH.lzh"}, "arc.LZH", ""},
      {{"arc.Lzh"}, "arc.Lzh", "arc.Lzh"},
      {{"a.exe.lzh"}, "a.exe", ""},
      {{"x.bak.lzh"}, "x.bak", ""},
      {{"x.X.lzh", "x.x.lzh"}, "x.X", ""},
      {{"arc.c.lzh"}, "arc.c", "arc.c.lzh"},
      {{"arc.c", "arc.c.lzh"}, "arc.c", "arc.c"},
      {{"dir.x/arc.lzh"}, "dir.x/arc", "dir.x/arc.lzh"},
      {{"arc/inner", "arc.lzh"}, "arc", "arc.lzh"},  // a directory of the name counts as absent
      {{}, "arc", ""},
  };
  for (const auto &c : cases) {
    e2e::Sandbox box;
    for (const auto &f : c.files) box.write(f, f);
    std::string name = box.path(c.name);
    Opened o = open_archive(name);
    EXPECT_EQ(o.content, c.opened) << c.name;
    std::string expect_name = c.opened.empty() ? name : box.path(c.opened);
    EXPECT_EQ(o.name, expect_name) << c.name;
    EXPECT_EQ(o.expanded, !c.opened.empty() && c.opened != c.name) << c.name;
  }
}

TEST(OpenOldArchive, RecordsModeAndGroupOfTheOpenedFile) {
  e2e::Sandbox box;
  box.write("arc.lzh", "x", 0640);
  struct stat st;
  ASSERT_EQ(stat(box.path("arc.lzh").c_str(), &st), 0);
  // Opened without its extension, so the recorded values must come from the file that was found,
  // not from the name first tried.
  open_archive(box.path("arc"));
  EXPECT_EQ(archive_file_mode, static_cast<int>(S_IFREG | 0640));
  EXPECT_EQ(archive_file_gid, static_cast<int>(st.st_gid));
  // A known value, so that a change made by the failing call below would show. The group, by
  // contrast, is set to -1 on failure.
  archive_file_mode = 0;
  open_archive(box.path("none.lzh"));
  EXPECT_EQ(archive_file_gid, -1);
  EXPECT_EQ(archive_file_mode, 0);  // a failed attempt leaves the mode alone
}

TEST(OpenOldArchive, StandardInputForReadingCommandsOnly) {
  struct Case {
    const char *command;
    bool is_stdin;
  };
  for (const Case c : {Case{"x", true}, Case{"e", true}, Case{"p", true}, Case{"t", true}, Case{"l", true},
                       Case{"v", true}, Case{"a", false}, Case{"c", false}, Case{"m", false}, Case{"u", false},
                       Case{"d", false}}) {
    Args args{"kesto", c.command, "-", "n"};
    parse(args);
    errno = 0;
    // Only the stream pointer is compared, so nothing is read from standard input. Commands that
    // write an archive must not get stdin back for "-".
    EXPECT_EQ(open_old_archive() == stdin, c.is_stdin) << c.command;
  }
  Args args{"kesto", "a", "-", "n"};
  parse(args);
  EXPECT_EQ(open_old_archive(), nullptr);
}

TEST(OpenOldArchive, LongNamesAreTriedOnlyAsTheyStand) {
  e2e::Sandbox box;
  std::string rel;
  while (box.path(rel).size() < 1030) rel += std::string(200, 'd') + "/";
  rel += "arc";
  box.write(rel + ".lzh", "extended");
  std::string name = box.path(rel);
  // An extension of 4 characters and the terminator need 1019 + 4 + 1 = 1024 bytes, so 1019 is the
  // longest name that can be extended.
  ASSERT_GT(name.size(), 1019u);
  // Cleared first so that even a partly written name would show in its first byte.
  memset(expanded_archive_name, 0, sizeof expanded_archive_name);
  Opened o = open_archive(name);
  EXPECT_EQ(o.content, "");
  EXPECT_EQ(o.name, name);
  EXPECT_EQ(expanded_archive_name[0], '\0');
  box.write(rel, "plain");
  EXPECT_EQ(open_archive(name).content, "plain");

  // 1019 characters still take an extension.
  std::string fits = name.substr(0, 1019);
  // The sandbox takes names relative to its root, so the root and its '/' are removed.
  std::string fits_rel = fits.substr(box.root().size() + 1);
  box.write(fits_rel + ".lzh", "fits");
  EXPECT_EQ(open_archive(fits).content, "fits");
}

TEST(Xfopen, FailureIsFatalAndNamesTheFile) {
  ScopedExitHook hook;
  CaptureStderr cap;
  int status = -1;
  try {
    xfopen("/nonexistent-dir/file", "r");
  } catch (const ProcessExit &e) {
    status = e.status;
  }
  // A status still at -1 would mean that the call returned instead of ending the process.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(cap.text(), "Kesto: Fatal error: /nonexistent-dir/file: No such file or directory\n");
  FILE *fp = xfopen("/dev/null", "r");
  EXPECT_NE(fp, nullptr);
  fclose(fp);
}

// ---- names ----

TEST(Names, BackupAndStandardArchiveNames) {
  struct Case {
    const char *name, *backup, *standard;
  };
  // Only the last extension of the last path component is replaced: "arc.tar.lzh" keeps ".tar",
  // and the dot in "dir.d" is ignored. A name that starts with a dot counts as all extension, so
  // "dir/.hidden" becomes "dir/.bak".
  const Case cases[] = {
      {"arc.lzh", "arc.bak", "arc.lzh"},
      {"arc", "arc.bak", "arc.lzh"},
      {"ARC.EXE", "ARC.bak", "ARC.lzh"},
      {"arc.tar.lzh", "arc.tar.bak", "arc.tar.lzh"},
      {"dir.d/arc", "dir.d/arc.bak", "dir.d/arc.lzh"},
      {"arc.bak", "arc.bak", "arc.lzh"},
      {"dir/.hidden", "dir/.bak", "dir/.lzh"},
      {"x.zip", "x.bak", "x.lzh"},
      {"arc.", "arc.bak", "arc.lzh"},
      {"/", "/.bak", "/.lzh"},
      {"", ".bak", ".lzh"},
  };
  for (const auto &c : cases) {
    char buf[FILENAME_LENGTH];
    build_backup_name(buf, c.name);
    EXPECT_STREQ(buf, c.backup) << c.name;
    build_standard_archive_name(buf, c.name);
    EXPECT_STREQ(buf, c.standard) << c.name;
  }
}

TEST(Names, NamesTooLongForTheBufferAreFatal) {
  std::string fits(1019, 'a');
  char buf[FILENAME_LENGTH];
  build_backup_name(buf, fits.c_str());
  EXPECT_EQ(std::string(buf), fits + ".bak");
  // 1015 + 4 characters are again 1019, and replacing ".exe" by ".lzh" leaves the length
  // unchanged.
  build_standard_archive_name(buf, (fits.substr(0, 1015) + ".exe").c_str());
  EXPECT_EQ(std::string(buf), fits.substr(0, 1015) + ".lzh");

  // One character above the limit. The name is refused, not shortened, since a shortened one could
  // be the name of another file.
  std::string too_long(1020, 'b');
  for (auto build : {build_backup_name, build_standard_archive_name}) {
    ScopedExitHook hook;
    CaptureStderr cap;
    int status = -1;
    try {
      build(buf, too_long.c_str());
    } catch (const ProcessExit &e) {
      status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(cap.text(), "Kesto: Fatal error: " + too_long + ": File name too long\n");
  }
}

// Sets TMPDIR (unset for null) while it lives.
class TmpdirGuard {
 public:
  // The old value is copied because the pointer from getenv may become invalid when the variable
  // is set again.
  explicit TmpdirGuard(const char *value) : had_(getenv("TMPDIR") != nullptr), old_(had_ ? getenv("TMPDIR") : "") {
    set(value);
  }
  // A variable that was unset becomes unset again, which is not the same as set but empty.
  ~TmpdirGuard() { set(had_ ? old_.c_str() : nullptr); }
  // Static so that a test can try several values while one guard object remembers the original.
  static void set(const char *value) {
    if (value)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  // Must stay declared ahead of old_, whose initialiser reads it.
  bool had_;
  std::string old_;
};

TEST(Names, TemporaryFilesAreUniqueOwnerOnlyAndInTmp) {
  TmpdirGuard no_tmpdir(nullptr);
  int fd1 = make_temporary_file();
  ASSERT_GE(fd1, 0);
  std::string first = temporary_name;
  int fd2 = make_temporary_file();
  ASSERT_GE(fd2, 0);
  std::string second = temporary_name;
  EXPECT_NE(first, second);
  for (const auto &n : {first, second}) {
    // "/tmp/kz" has 7 characters and the varying part 6.
    EXPECT_EQ(n.size(), 13u);
    EXPECT_EQ(n.rfind("/tmp/kz", 0), 0u);
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the file would be noticed.
    ASSERT_EQ(lstat(n.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(write(fd1, "x", 1), 1);
  close(fd1);
  close(fd2);
  unlink(first.c_str());
  unlink(second.c_str());

  build_temporary_name();
  std::string n = temporary_name;
  EXPECT_EQ(n.rfind("/tmp/kz", 0), 0u);
  EXPECT_EQ(n.size(), 13u);
  EXPECT_NE(n, "/tmp/kzXXXXXX");
  EXPECT_NE(access(n.c_str(), F_OK), 0);  // a name only: no file left behind
}

// TMPDIR names the directory of temporary files when this process may make
// files there; otherwise /tmp serves.
TEST(Names, TemporaryFilesGoToTmpdirWhenItIsUsable) {
  reset_process_state();
  e2e::Sandbox box;
  box.mkdir("t");
  box.write("file", "x");
  TmpdirGuard restore(nullptr);
  struct Case {
    std::string tmpdir;
    std::string dir;
  };
  const Case cases[] = {
      {box.path("t"), box.path("t") + "/"},
      {box.path("t") + "/", box.path("t") + "/"},
      {box.path("missing"), "/tmp/"},
      {box.path("file"), "/tmp/"},
      {"", "/tmp/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tmpdir);
    TmpdirGuard::set(c.tmpdir.c_str());
    int fd = make_temporary_file();
    ASSERT_GE(fd, 0);
    close(fd);
    std::string n = temporary_name;
    // The last 8 characters are "kz" and the varying part; what precedes them is the directory.
    // The second case shows that a '/' already present is not doubled.
    EXPECT_EQ(n.substr(0, n.size() - 8), c.dir);
    EXPECT_EQ(n.substr(n.size() - 8, 2), "kz");
    EXPECT_EQ(unlink(n.c_str()), 0);
  }
}

// ---- member selection ----

TEST(NeedFile, PatternsSelectWholeNames) {
  // Without patterns every member is selected.
  cmd_filec = 0;
  EXPECT_TRUE(need_file("anything"));
  // "*" also matches '/', which is how "*.txt" selects "dir/a.txt". Brackets stand for themselves:
  // "a[1].c" selects that very name and not "a1.c".
  std::vector<std::string> pats{"*.txt", "dir/*", "a[1].c"};
  std::vector<char *> v;
  for (auto &p : pats) v.push_back(p.data());
  cmd_filec = 3;
  cmd_filev = v.data();
  struct Case {
    const char *name;
    bool selected;
  };
  for (const Case c : {Case{"a.txt", true}, Case{"dir/a.txt", true}, Case{"a.TXT", false}, Case{"dir/b", true},
                       Case{"dir", false}, Case{"a[1].c", true}, Case{"a1.c", false}, Case{"", false}}) {
    EXPECT_EQ(need_file(c.name), c.selected) << c.name;
  }
  std::vector<std::string> prefix{"dir"};
  char *p0 = prefix[0].data();
  cmd_filec = 1;
  cmd_filev = &p0;
  EXPECT_FALSE(need_file("dir/a.txt"));
  EXPECT_TRUE(need_file("dir"));
  // The globals point at local data and must not keep doing so after the test.
  cmd_filec = 0;
  cmd_filev = nullptr;
}

// ---- the question ----

TEST(Inquire, AsksUntilAReplyBeginsWithALetter) {
  const std::string prompt = "a.txt OverWrite ?(Yes/No/All) ";
  struct Case {
    std::string input;
    int result;
    int asked;
  };
  // The result is the position of the reply's first character in "YyNnAa", so "Yes" gives 0 and
  // "yes" gives 1. The rest of the reply is ignored, but a leading blank is not skipped: " y" is
  // asked again. End of input gives -1, and a final line without a newline is still accepted.
  const Case cases[] = {
      {"Y\n", 0, 1},      {"y\n", 1, 1},         {"Yes\n", 0, 1},  {"yes\n", 1, 1},
      {"N\n", 2, 1},      {"x\nn\n", 3, 2},      {"n\n", 3, 1},    {"\nA\n", 4, 2},
      {"all\n", 5, 1},    {" y\n", -1, 2},       {"", -1, 1},      {"x\n", -1, 2},
      {"y", 1, 1},        {std::string(1023, 'x') + "a\n", 5, 2},
  };
  for (const auto &c : cases) {
    StdinFrom in(c.input);
    CaptureStderr cap;
    int r = inquire("OverWrite ?(Yes/No/All)", "a.txt", "YyNnAa");
    EXPECT_EQ(r, c.result) << c.input.substr(0, 20);
    std::string expect;
    for (int i = 0; i < c.asked; i++) expect += prompt;
    EXPECT_EQ(cap.text(), expect) << c.input.substr(0, 20);
  }
}

// ---- messages ----

TEST(Messages, FormsWithAndWithoutSystemError) {
  struct Case {
    void (*say)();
    const char *expect;
  };
  // The subject follows the text after one blank. A system error is added only when a number is
  // passed, after ": " or, when the subject is empty, without the colon.
  const Case cases[] = {
      // A leftover errno is not the failure being reported.
      {[] { errno = EACCES; message("Removing", "a.txt"); }, "Kesto: Removing a.txt\n"},
      {[] { errno = EACCES; warning("Cannot access", "b"); }, "Kesto: Warning: Cannot access b\n"},
      {[] { errno = EACCES; error("CRC error", "c"); }, "Kesto: Error: CRC error c\n"},
      {[] { error("Cannot extract", "d", ENOENT); }, "Kesto: Error: Cannot extract d: No such file or directory\n"},
      {[] { warning("Cannot open directory", "e", EACCES); }, "Kesto: Warning: Cannot open directory e: Permission denied\n"},
      {[] { message("Interrupted\n", ""); }, "Kesto: Interrupted\n \n"},
      {[] { message("Cannot", "", ENOENT); }, "Kesto: Cannot No such file or directory\n"},
  };
  for (const auto &c : cases) {
    CaptureStderr cap;
    c.say();
    EXPECT_EQ(cap.text(), c.expect);
  }
}

TEST(Messages, FatalErrorRemovesTheTemporaryFileOnlyWhileFlagged) {
  e2e::Sandbox box;
  for (boolean flagged : {FALSE, TRUE}) {
    reset_process_state();
    // Written anew in each pass, so that the outcome does not depend on what the previous pass
    // removed.
    box.write("tmpfile", "t");
    snprintf(temporary_name, sizeof temporary_name, "%s", box.path("tmpfile").c_str());
    remove_temporary_at_error = flagged;
    ScopedExitHook hook;
    CaptureStderr cap;
    int status = -1;
    // With errno at 0 no system error text is added. The second line break in the expected message
    // comes from the function itself.
    errno = 0;
    try {
      fatal_error("Virtual memory exhausted\n");
    } catch (const ProcessExit &e) {
      status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(cap.text(), "Kesto: Fatal error: Virtual memory exhausted\n\n");
    EXPECT_EQ(box.exists("tmpfile"), !flagged);
  }
  // Clears the flag and the name, so that a later fatal error does not try to remove this file.
  reset_process_state();
}

// ---- interruption ----

using Files = std::vector<std::pair<std::string, std::string>>;

struct InterruptCase {
  const char *what;
  int signo;
  Files before;
  bool temporary_open;  // the temporary archive is an open stream
  boolean remove_temporary, recover_archive, remove_extracting;
  std::string err;  // after "Kesto: Interrupted\n \n"
  Files after;      // everything left in the directory
};

// In a child process: names the archive arc.lzh, its backup arc.bak, the
// temporary file kztemp and the extracted file a.txt in box, sets the case's
// flags, delivers the signal through the handler, and reports how the child
// ended (the signal number, or minus the exit status).
int interrupt_child(const e2e::Sandbox &box, const InterruptCase &c) {
  // Pending output would be copied into the child and could then appear twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The messages go to a file in the sandbox because the parent reads them after the child has
    // ended.
    int fd = open(box.path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    reset_process_state();
    std::string arc = box.path("arc.lzh"), out = box.path("a.txt");
    archive_name = arc.data();
    writting_filename = out.data();
    snprintf(temporary_name, FILENAME_LENGTH, "%s", box.path("kztemp").c_str());
    snprintf(backup_archive_name, FILENAME_LENGTH, "%s", box.path("arc.bak").c_str());
    // Left open and unflushed, as it would be in the middle of writing an archive.
    if (c.temporary_open) {
      temporary_fp = fopen(temporary_name, "w");
      fputs("partial", temporary_fp);
    }
    remove_temporary_at_error = c.remove_temporary;
    recover_archive_when_interrupt = c.recover_archive;
    remove_extracting_file_when_interrupt = c.remove_extracting;
    signal(SIGINT, interrupt);
    signal(SIGHUP, interrupt);
    errno = ENOENT;  // must not show in the messages
    // raise returns only after the handler has returned, so the line below is reached only if the
    // handler failed to end the process.
    raise(c.signo);
    _exit(99);  // not reached: the handler ends the process by the signal
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // The sign keeps the two outcomes apart: SIGINT gives 2, while a child that went on to _exit
  // gives -99.
  return WIFSIGNALED(st) ? WTERMSIG(st) : -WEXITSTATUS(st);
}

TEST(Interrupt, UndoesTheWorkInProgressAndEndsByTheSignal) {
  // The three flags say how far the work has come. With the recovery flag set, the backup goes
  // back over the half-copied archive and the temporary file is removed. Once the new archive is
  // in place the flags are clear, and both it and the backup stay. A file extracted earlier is
  // kept; only the one being written is removed.
  const InterruptCase cases[] = {
      {"writing the temporary archive", SIGINT, {{"arc.lzh", "old"}}, true, TRUE, FALSE, FALSE, "",
       {{"arc.lzh", "old"}}},
      {"hang-up while writing the temporary archive", SIGHUP, {{"arc.lzh", "old"}}, true, TRUE, FALSE, FALSE, "",
       {{"arc.lzh", "old"}}},
      {"after the backup rename", SIGINT, {{"arc.bak", "old"}, {"arc.lzh", "half-copied"}, {"kztemp", "new"}},
       false, TRUE, TRUE, FALSE, "", {{"arc.lzh", "old"}}},
      {"after the new archive is in place", SIGHUP, {{"arc.bak", "old"}, {"arc.lzh", "new"}}, false, FALSE, FALSE,
       FALSE, "", {{"arc.bak", "old"}, {"arc.lzh", "new"}}},
      {"extracting a file", SIGINT, {{"done.txt", "complete"}, {"a.txt", "part"}}, false, FALSE, FALSE, TRUE,
       "Kesto: Removing @a.txt\n", {{"done.txt", "complete"}}},
  };
  for (const auto &c : cases) {
    e2e::Sandbox box;
    for (const auto &[name, content] : c.before) box.write(name, content);
    EXPECT_EQ(interrupt_child(box, c), c.signo) << c.what;
    std::string err = c.err;
    // '@' stands for the sandbox directory, which is not known when the table is written.
    if (auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, box.root() + "/");
    EXPECT_EQ(box.read("stderr.txt"), "Kesto: Interrupted\n \n" + err) << c.what;
    // Made by the helper, not by the code under test, so it must not appear in the listing below.
    unlink(box.path("stderr.txt").c_str());
    Files left;
    for (const auto &name : box.list()) left.emplace_back(name, box.read(name));
    EXPECT_EQ(left, c.after) << c.what;
  }
}

// ---- archive tail ----

TEST(ArchiveTail, IsOneZeroByte) {
  FILE *fp = tmpfile();
  fputs("members", fp);
  write_archive_tail(fp);
  EXPECT_EQ(ftell(fp), 8);
  rewind(fp);
  char buf[16];
  // Up to 16 bytes are asked for and 8 arrive: the 7 characters of "members" and the zero byte,
  // with nothing after it.
  EXPECT_EQ(fread(buf, 1, sizeof buf, fp), 8u);
  EXPECT_EQ(buf[7], '\0');
  fclose(fp);
}


// ---- member copy ----

// A member is copied whole: its header, the two bytes before it and its data.
// The packed size is an unsigned 32-bit field, so a size with the top bit set
// asks for more than 2 GiB (here more than the stream holds) and must not be
// taken for a negative or small count.
TEST(CopyOldOne, CopiesTheWholeMemberWithAnUnsignedPackedSize) {
  // The 22 bytes are the 20 of header_size and the two before it; the data adds 11, so a whole
  // copy has 33 bytes.
  const std::string member = std::string(22, 'h') + "packed data";
  {
    FILE *in = file_with(member + "next member");
    FILE *out = tmpfile();
    LzHeader hdr{};
    hdr.header_size = 20;
    hdr.packed_size = 11;
    copy_old_one(in, out, &hdr);
    // The input must stop right at "next member", from where the next header would be read.
    EXPECT_EQ(ftell(in), static_cast<long>(member.size()));
    EXPECT_EQ(ftell(out), static_cast<long>(member.size()));
    fclose(in);
    fclose(out);
  }
  {
    FILE *in = file_with(member);
    FILE *out = tmpfile();
    LzHeader hdr{};
    hdr.header_size = 20;
    // As a signed number the field holds -10, which a wrong reading could take as nothing to copy.
    // Read as unsigned it asks for far more than the 11 bytes that are left, and the copy must
    // fail.
    hdr.packed_size = static_cast<int32_t>(0xFFFFFFF6u);  // 4294967286 bytes
    ScopedExitHook hook;
    errno = 0;
    testing::internal::CaptureStderr();
    try {
      copy_old_one(in, out, &hdr);
      ADD_FAILURE() << "a member longer than the stream was copied as " << ftell(out) << " bytes";
    } catch (const ProcessExit &e) {
      EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kesto: Fatal error: file read error\n\n");
    fclose(in);
    fclose(out);
  }
}

}  // namespace
