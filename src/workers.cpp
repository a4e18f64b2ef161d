// Members coded on several threads, their results emitted in archive order.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "workers.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common.h"
#include "driver.h"
#include "segments.h"

// ---- the thread count ----

// -1 until read; 0 when KESTO_THREADS is set to something unusable.
static int parse_thread_setting() {
  const char *v = getenv("KESTO_THREADS");
  if (v == nullptr || *v == '\0') {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;
    return n > THREADS_MAX ? THREADS_MAX : static_cast<int>(n);
  }
  long n = 0;
  for (const char *p = v; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
    if (n > THREADS_MAX) return 0;
  }
  return static_cast<int>(n);
}

int thread_count() {
  static const int n = parse_thread_setting();
  return n < 1 ? 1 : n;
}

void check_thread_setting() {
  static const int n = parse_thread_setting();
  if (n >= 1) return;
  fprintf(stderr, "Kesto: KESTO_THREADS must be a whole number from 1 to %d\n", THREADS_MAX);
  kesto_exit(1);
}

// ---- captured output ----

static thread_local captured *tl_capture;
static thread_local bool tl_worker;

captured *current_capture() { return tl_capture; }
void stop_capture() { tl_capture = nullptr; }
bool on_worker_thread() { return tl_worker; }

// Texts up to this size (a progress line) keep their memory when the record
// is cleared, up to SPARE_TEXTS of them.
constexpr size_t SPARE_TEXT_MAX = 256;
constexpr size_t SPARE_TEXTS = 4;

void captured::add(kind k, const char *p, size_t n) {
  if (k == data) data_bytes += n;
  std::string text;
  if (!spare_.empty() && n <= SPARE_TEXT_MAX) {
    text = std::move(spare_.back());
    spare_.pop_back();
  }
  text.assign(p, n);
  chunks.push_back({k, std::move(text)});
}

void captured::clear() {
  for (chunk &ch : chunks)
    if (ch.text.capacity() <= SPARE_TEXT_MAX && spare_.size() < SPARE_TEXTS) spare_.push_back(std::move(ch.text));
  chunks.clear();
  data_bytes = 0;
  exited = fatal = false;
  status = 0;
}

static ssize_t capture_write(void *cookie, const char *p, size_t n) {
  static_cast<captured *>(cookie)->add(captured::data, p, n);
  return static_cast<ssize_t>(n);
}

FILE *open_capture_stream(captured *c, bool buffered) {
  cookie_io_functions_t io{};
  io.write = capture_write;
  FILE *fp = fopencookie(c, "w", io);
  if (fp == nullptr) return nullptr;
  if (buffered)
    setvbuf(fp, nullptr, _IOFBF, 1 << 16);
  else
    setvbuf(fp, nullptr, _IONBF, 0);
  return fp;
}

static thread_local captured *tl_stream_target;

static ssize_t capture_write_to_target(void *, const char *p, size_t n) {
  // Flushed after each use, the stream has nothing left for the flush of
  // every stream at exit, which may come from another thread.
  if (tl_stream_target) tl_stream_target->add(captured::data, p, n);
  return static_cast<ssize_t>(n);
}

FILE *thread_capture_stream(captured *c) {
  static thread_local FILE *stream;
  tl_stream_target = c;
  if (stream == nullptr) {
    cookie_io_functions_t io{};
    io.write = capture_write_to_target;
    stream = fopencookie(nullptr, "w", io);
    if (stream) setvbuf(stream, nullptr, _IOFBF, 1 << 16);
  }
  return stream;
}

void replay(const captured &c, FILE *data_out, const char *write_error) {
  for (const captured::chunk &ch : c.chunks) {
    switch (ch.k) {
      case captured::out:
        fwrite(ch.text.data(), 1, ch.text.size(), stdout);
        break;
      case captured::report:
        count_report();
        [[fallthrough]];
      case captured::err:
        fwrite(ch.text.data(), 1, ch.text.size(), stderr);
        fflush(stderr);
        break;
      case captured::indicator:
        if (quiet) break;
        fwrite(ch.text.data(), 1, ch.text.size(), stdout);
        fflush(stdout);
        break;
      case captured::data:
        if (data_out && fwrite(ch.text.data(), 1, ch.text.size(), data_out) < ch.text.size()) {
          if (write_error == nullptr) kesto_exit(errno);
          fatal_error(write_error, errno);
        }
        break;
    }
  }
  if (!c.exited) return;
  if (c.fatal) end_after_fatal_message(c.status);
  kesto_exit(c.status);
}

// ---- the pipeline ----

static pipeline *active_pipeline;

// A batch goes to a worker once its members hold this many bytes: one hand-
// over per batch keeps the cost of small members down.
constexpr size_t BATCH_BYTES = size_t{256} << 10;
// Looks at an item (some 30 ns each) before the main thread sleeps until it
// is done.
constexpr int SPIN_LOOKS = 2000;
static inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

pipeline::pipeline(int threads, size_t max_items, size_t limit, size_t max_files)
    : limit_(limit),
      max_items_(max_items),
      max_files_(max_files != 0 ? max_files : max_items),
      batch_items_(std::max<size_t>(1, std::min<size_t>(64, max_files_ / (static_cast<size_t>(threads) * 2)))),
      max_threads_(static_cast<size_t>(threads)) {
  active_pipeline = this;
  threads_.reserve(max_threads_);
  start_worker();
}

// Workers' stacks are small enough for the thread library to keep a run's
// worth of them when the workers end: unmapping each one would interrupt
// every thread still running. The work needs far less.
constexpr size_t WORKER_STACK_BYTES = size_t{2} << 20;

worker_stacks::worker_stacks() {
#ifdef __GLIBC__
  if (pthread_getattr_default_np(&saved_) != 0) return;
  pthread_attr_t a;
  size_t size = 0;
  if (pthread_getattr_default_np(&a) == 0) {
    if (pthread_attr_getstacksize(&a, &size) == 0 && size > WORKER_STACK_BYTES &&
        pthread_attr_setstacksize(&a, WORKER_STACK_BYTES) == 0)
      set_ = pthread_setattr_default_np(&a) == 0;
    pthread_attr_destroy(&a);
  }
  if (!set_) pthread_attr_destroy(&saved_);
#endif
}

worker_stacks::~worker_stacks() {
#ifdef __GLIBC__
  if (!set_) return;
  pthread_setattr_default_np(&saved_);
  pthread_attr_destroy(&saved_);
#endif
}

// Workers are started as the work needs them: one now, another whenever a
// batch is handed out while every worker is busy, up to the thread count. A
// walk that the main thread bounds (many small members) then starts and
// wakes no more threads than keep up with it.
bool pipeline::start_worker() {
  // Interrupts are taken by the main thread, which knows what is in
  // progress: the workers start with them blocked and keep them so.
  held_interrupts blocked;
  worker_stacks small;
  try {
    threads_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error &) {
    // No more threads to be had: the first one is needed, further ones
    // are not (those running take the work).
    if (threads_.empty()) throw;
    max_threads_ = threads_.size();
    return false;
  }
  return true;
}

pipeline::~pipeline() {
  stop_workers();
  if (active_pipeline == this) active_pipeline = nullptr;
  tl_capture = nullptr;
}

void pipeline::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  work_cv_.notify_all();
  for (std::thread &t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void pipeline::worker_loop() {
  tl_worker = true;
#ifdef SCHED_BATCH
  // A woken worker does not take the processor from the thread that woke
  // it, which is the main thread, whose walk the whole run waits for. Its
  // share of the processors stays that of any thread.
  const sched_param batch{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
#endif
  for (;;) {
    std::vector<work_item *> batch;
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_++;
      work_cv_.wait(lock, [this] {
        // Whoever looks here has taken any wake-up sent: the next may be sent.
        wake_sent_ = false;
        return stopping_ || !jobs_.empty();
      });
      idle_--;
      if (stopping_) return;
      batch = std::move(jobs_.front());
      jobs_.pop_front();
      // More batches wait: this worker wakes the next one, not the main thread.
      wake = !jobs_.empty() && claim_wake();
    }
    if (wake) work_cv_.notify_one();
    for (work_item *item : batch) {
      tl_capture = &item->out;
      try {
        item->run();
      } catch (const worker_exit &) {
      } catch (...) {
        static const char text[] = "Kesto: Fatal error: Not enough memory\n";
        item->out.add(captured::err, text, sizeof text - 1);
        item->out.exited = item->out.fatal = true;
        item->out.status = 1;
      }
      tl_capture = nullptr;
      // No lock per item: the main thread says it waits before it looks at
      // done, and this thread sets done before it looks whether the main
      // thread waits (both sequentially consistent), so one of them sees the
      // other. Taking the mutex before the notification makes sure that the
      // main thread is asleep or has not yet looked.
      item->done.store(true);
      if (main_waiting_.load()) {
        { std::lock_guard<std::mutex> lock(mutex_); }
        done_cv_.notify_one();
      }
      // Once the run is ending, the rest of the batch is not needed.
      if (stopping_.load()) return;
    }
  }
}

// Whether to wake a waiting worker (mutex_ held; the caller notifies once
// it has let the mutex go): not when none waits or a wake-up is on its way
// already. A woken worker hands the wake-up on while batches are left, so
// that the main thread, which bounds a walk of many small members, sends
// few of them.
bool pipeline::claim_wake() {
  if (idle_ == 0 || wake_sent_) return false;
  wake_sent_ = true;
  return true;
}

void pipeline::submit_batch() {
  if (batch_.empty()) return;
  bool all_busy, wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(batch_));
    all_busy = idle_ == 0 && !stopping_;
    wake = claim_wake();
  }
  batch_.clear();
  batch_cost_ = 0;
  if (wake) work_cv_.notify_one();
  if (all_busy && threads_.size() < max_threads_) start_worker();
}

void pipeline::update_capture() { tl_capture = (!queue_.empty() && !emitting_) ? &trailing_ : nullptr; }

void pipeline::add(std::unique_ptr<work_item> item) {
  emit_done();
  while (!queue_.empty() && (in_flight_ + item->cost > limit_ || queue_.size() >= max_items_ ||
                             (item->holds_file && files_ >= max_files_)))
    emit_front();
  item->pre = std::move(trailing_);
  trailing_ = captured{};
  work_item *p = item.get();
  in_flight_ += item->cost;
  if (item->holds_file) files_++;
  if (!item->has_job) item->done = true;
  queue_.push_back(std::move(item));
  if (p->has_job) {
    batch_.push_back(p);
    batch_cost_ += p->cost;
    if (p->alone || batch_cost_ >= BATCH_BYTES || batch_.size() >= batch_items_) submit_batch();
  }
  update_capture();
}

// Emits the items at the front that are ready, without waiting.
void pipeline::emit_done() {
  while (!queue_.empty() && queue_.front()->done.load()) emit_front();
}

void pipeline::emit_front() {
  work_item &item = *queue_.front();
  if (!item.done.load()) {
    submit_batch();  // the item may wait in the batch being gathered
    // A small member is done in a few microseconds: looking again for a
    // while costs less than sleeping and being woken for each one.
    for (int i = 0; i < SPIN_LOOKS && !item.done.load(std::memory_order_relaxed); i++) cpu_pause();
  }
  if (!item.done.load()) {
    std::unique_lock<std::mutex> lock(mutex_);
    main_waiting_ = true;
    done_cv_.wait(lock, [&item] { return item.done.load(); });
    main_waiting_ = false;
  }
  emitting_ = true;
  update_capture();
  replay(item.pre, nullptr, "");
  item.emit();
  in_flight_ -= item.cost;
  if (item.holds_file) files_--;
  std::unique_ptr<work_item> finished = std::move(queue_.front());
  queue_.pop_front();
  work_item *w = finished.get();
  w->emitted(std::move(finished));
  emitting_ = false;
  update_capture();
}

void pipeline::drain() {
  while (!queue_.empty()) emit_front();
  captured rest = std::move(trailing_);
  trailing_ = captured{};
  update_capture();
  replay(rest, nullptr, "");
}

void pipeline_before_fatal() {
  pipeline *p = active_pipeline;
  if (p == nullptr || tl_worker || p->emitting_) return;
  p->drain();
}

void pipeline_before_exit() {
  if (!tl_worker) stop_segment_workers();
  pipeline *p = active_pipeline;
  if (p == nullptr || tl_worker) return;
  tl_capture = nullptr;
  p->stop_workers();
}
