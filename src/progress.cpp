// The live percentage on the progress line.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common.h"

namespace {

struct display {
  bool live = false;   // a percentage may be shown for this member
  bool shown = false;  // one is on the screen now
  uint64_t total = 0;
  uint64_t done = 0;
  int percent = -1;
  int64_t last_ns = 0;  // when the last one was shown (or the count began)
};

display current;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether standard output is a terminal, and the update interval: both asked
// once per run. isatty sets errno on a stream that is not a terminal, which
// must not turn the next message into a system error.
int64_t interval_ns = -1;
bool stdout_is_terminal = false;

void read_settings() {
  int saved = errno;
  stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  long ms = progress_default_interval_ms;
  if (const char *env = getenv("KESTO_PROGRESS_MS")) {
    char *end;
    long v = strtol(env, &end, 10);
    if (*env != '\0' && *end == '\0' && v >= 0) ms = v;
  }
  interval_ns = static_cast<int64_t>(ms) * 1000000;
  errno = saved;
}

// Four columns: "  7%" to "100%".
constexpr const char back4[] = "\b\b\b\b";

// Whether "NAME\t- " and four columns more fit on one line of the terminal
// (counting a byte a column, which errs on the safe side for multibyte
// characters). A terminal that tells no width is taken to be wide enough.
bool fits_on_line(const char *name) {
  int saved = errno;
  winsize ws{};
  bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
  errno = saved;
  if (!known) return true;
  size_t column = (strlen(name) / 8 + 1) * 8 + 2;
  return column + 4 < ws.ws_col;
}

}  // namespace

// Nothing here writes the state unless a percentage may be shown (a member on
// the screen's line), so that members coded quietly on several threads share
// nothing but reads of it.
void progress_begin(const char *name, uint64_t total, FILE *out) {
  if (quiet || total < progress_min_total || out == stdout) return;
  if (interval_ns < 0) read_settings();
  if (!stdout_is_terminal || !fits_on_line(name)) return;
  current = {};
  current.live = true;
  current.total = total;
  current.last_ns = now_ns();
}

void progress_set(uint64_t done) {
  display &d = current;
  if (!d.live) return;
  d.done = done;
  int percent = done >= d.total ? 100 : static_cast<int>(done * 100 / d.total);
  if (percent == d.percent) return;
  int64_t now = now_ns();
  if (now - d.last_ns < interval_ns) return;
  d.last_ns = now;
  d.percent = percent;
  printf("%s%3d%%", d.shown ? back4 : "", percent);
  fflush(stdout);
  d.shown = true;
}

progress_hook progress_display_hook() {
  return {[](void *, uint64_t done) { progress_set(done); }, nullptr};
}

void progress_add(uint64_t n) {
  if (current.live) progress_set(current.done + n);
}

void progress_end() {
  if (!current.live) return;
  if (current.shown) {
    printf("%s    %s", back4, back4);
    fflush(stdout);
  }
  current = {};
}
