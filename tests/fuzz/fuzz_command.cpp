// Runs the whole t and x commands, as the program does, on one archive built
// from the input (format: support/fuzz_archive.h), whose members may declare
// sizes up to 4 GiB over a few bytes of packed data. For every member that
// is decoded it checks that decoding stays bounded:
// - the output never exceeds what the packed data can encode plus one block
//   (support/decode_bound.h), checked as the output grows, so that a member
//   decoding filler towards a huge declared size fails at once;
// - the decoder takes no more of the archive than the packed data;
// and after x that nothing was made outside the extraction directory and no
// file there is larger than a member could decode.
//
// The calls of the commands to decode_lzhuf are routed through the wrapper
// below (the link option --wrap), which watches each member's output through
// the progress hook. The bounds of the block methods and of -pm2- grow by
// megabytes per byte of packed data, and decoding that much on every run
// would leave no time for anything else: a member whose bound is above
// CHECKED_BOUND_LIMIT is stopped, as if its data had ended, once its output
// passes OUTPUT_BUDGET. Every bound up to the limit is checked in full,
// which covers the small members of every method.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "driver.h"
#include "intrface.h"
#include "slidehuf.h"
#include "support/decode_bound.h"
#include "support/exit_hook.h"
#include "support/fuzz_archive.h"
#include "support/process_reset.h"

constexpr uint64_t CHECKED_BOUND_LIMIT = 40u << 20;
constexpr uint64_t OUTPUT_BUDGET = 4u << 20;

static FILE *report_stream;  // the real standard error, for failures
static std::string sandbox;  // holds the archive and the extraction directory
static std::string archive_path;
static std::string out_dir;
static uint64_t archive_size;
static uint64_t largest_bound;  // over the members decoded from the current input

[[noreturn]] static void fail(const char *what, const char *method, uint64_t packed, uint64_t original,
                              uint64_t got, uint64_t bound) {
  fprintf(report_stream, "bounded decoding violated: %s: method %s, packed %llu, original %llu: %llu > %llu\n",
          what, method, static_cast<unsigned long long>(packed), static_cast<unsigned long long>(original),
          static_cast<unsigned long long>(got), static_cast<unsigned long long>(bound));
  fflush(report_stream);
  __builtin_trap();
}

namespace {

// What the wrapper knows of the member being decoded.
struct Watch {
  const char *method;
  uint64_t packed;    // the packed bytes the member can read
  uint64_t original;
  uint64_t bound;     // most output allowed
  uint64_t budget;    // output at which decoding is stopped
  progress_hook chained;
};

struct BudgetSpent {
  uint64_t done;
};

void watch_output(void *context, uint64_t done) {
  Watch &w = *static_cast<Watch *>(context);
  if (w.chained.report) w.chained.report(w.chained.context, done);
  if (done > w.bound) fail("output", w.method, w.packed, w.original, done, w.bound);
  if (done > w.budget) throw BudgetSpent{done};
}

}  // namespace

// decode_lzhuf as the linker sees it (it is wrapped by the link option
// --wrap=<this name>).
#define REAL_DECODE __real__Z12decode_lzhufP8_IO_FILES0_llPKciRK13progress_hook
#define WRAP_DECODE __wrap__Z12decode_lzhufP8_IO_FILES0_llPKciRK13progress_hook

extern "C" codec_result REAL_DECODE(FILE *infp, FILE *outfp, long original_size, long packed_size,
                                    const char *name, int method, const progress_hook &progress);

extern "C" codec_result WRAP_DECODE(FILE *infp, FILE *outfp, long original_size, long packed_size,
                                    const char *name, int method, const progress_hook &progress) {
  const method_info &m = method_table[method];
  const long start = ftell(infp);
  const uint64_t declared = static_cast<uint32_t>(packed_size);
  // What is left of the archive limits the data as much as the packed size.
  const uint64_t left = start >= 0 && static_cast<uint64_t>(start) < archive_size ? archive_size - start : 0;
  Watch w{m.id, std::min(declared, left), static_cast<uint32_t>(original_size), 0, 0, progress};
  w.bound = std::min(w.original, decode_bound::output_bound(m.id, w.packed));
  w.budget = w.bound <= CHECKED_BOUND_LIMIT ? w.bound : OUTPUT_BUDGET;
  // Members may also be found inside other members' data: the bound of every
  // member decoded counts, not only of those the input built.
  largest_bound = std::max(largest_bound, w.bound);

  codec_result r{};
  try {
    r = REAL_DECODE(infp, outfp, original_size, packed_size, name, method, progress_hook{watch_output, &w});
  } catch (const BudgetSpent &spent) {
    // Stopped as though the data had ended: the walk goes on past the bytes read.
    r.original = static_cast<uint32_t>(spent.done);
    r.packed = static_cast<uint32_t>(ftell(infp) - start);
    r.crc = 0;
    r.ended_early = true;
    return r;
  } catch (const ProcessExit &) {
    // A fatal error ends the process, which closes the file being written.
    if (outfp != nullptr && outfp != stdout) fclose(outfp);
    throw;
  }
  const uint64_t read = static_cast<uint64_t>(ftell(infp) - start);
  const std::string v = decode_bound::violation(m.id, w.packed, w.original, r.original, read);
  if (!v.empty()) {
    fprintf(report_stream, "%s\n", v.c_str());
    __builtin_trap();
  }
  return r;
}

// ---- the sandbox ----

static ssize_t swallow(void *, const char *, size_t n) { return static_cast<ssize_t>(n); }

static FILE *sink() {
  cookie_io_functions_t io{};
  io.write = swallow;
  return fopencookie(nullptr, "w", io);
}

// Removes everything below `dir` (made writable first: extracted
// directories may carry any mode).
static void clear_directory(const std::string &dir) {
  chmod(dir.c_str(), 0700);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string &n : names) {
    const std::string path = dir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      clear_directory(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

// The sizes of the regular files below `dir`; the names of anything else.
static void walk_files(const std::string &dir, std::vector<std::pair<std::string, uint64_t>> &files) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      walk_files(path, files);
    else
      files.emplace_back(path, static_cast<uint64_t>(st.st_size));
  }
  closedir(d);
}

static void check_sandbox() {
  std::vector<std::pair<std::string, uint64_t>> files;
  walk_files(sandbox, files);
  for (const auto &[path, size] : files) {
    if (path == archive_path) continue;
    if (path.compare(0, out_dir.size() + 1, out_dir + "/") != 0) {
      fprintf(report_stream, "extracted outside the target directory: %s\n", path.c_str());
      __builtin_trap();
    }
    if (size > largest_bound) fail("extracted file", "any", 0, 0, size, largest_bound);
  }
}

static void run(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  reset_process_state();
  try {
    ScopedExitHook hook;
    kesto_main(static_cast<int>(args.size()), argv.data());
  } catch (const ProcessExit &) {
  }
  reset_process_state();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // One thread unless the environment asks for more: starting workers costs
  // more than the rest of a run. A campaign runs some processes with two.
  setenv("KESTO_THREADS", "1", 0);
  report_stream = fdopen(dup(2), "w");
  if (getenv("KESTO_FUZZ_SHOW") == nullptr) {
    stdout = sink();
    stderr = sink();
  }
  // Standard input is never a terminal here: no question is asked and no
  // name list is waited for.
  const int null_fd = open("/dev/null", O_RDONLY);
  dup2(null_fd, 0);
  close(null_fd);
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/kesto-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  sandbox = tmpl;
  archive_path = sandbox + "/a.lzh";
  out_dir = sandbox + "/out";
  atexit([] {
    clear_directory(sandbox);
    rmdir(sandbox.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_archive::Input in = fuzz_archive::parse(data, size);
  const fuzz_archive::Bytes bytes = fuzz_archive::archive(in);
  archive_size = bytes.size();
  largest_bound = 0;

  FILE *fp = fopen(archive_path.c_str(), "wb");
  if (fp == nullptr) abort();
  fwrite(bytes.data(), 1, bytes.size(), fp);
  fclose(fp);
  mkdir(out_dir.c_str(), 0700);

  run({"kesto", "t", archive_path});
  run({"kesto", std::string(in.flags & 2 ? "xf" : "x") + "w=" + out_dir, archive_path});
  check_sandbox();
  clear_directory(out_dir);
  return 0;
}
