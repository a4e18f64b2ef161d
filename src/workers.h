// Members coded on several threads, their results emitted in archive order.
//
// A command walk queues one item per member. An item's `run` codes the member
// on a worker thread into memory; everything the work would have printed is
// captured instead. The main thread emits the items strictly in the order
// they were queued (`emit`), replaying the captured output there, so that
// messages, progress lines, files and the archive come out exactly as when
// one thread does everything in turn.
// Module map and state ownership: docs/ARCHITECTURE.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

// Threads a command may use: KESTO_THREADS, or the online processors when it
// is unset. A value that is not a whole number from 1 to THREADS_MAX ends the
// run with a usage error (checked by `check_thread_setting` at start-up).
constexpr int THREADS_MAX = 1024;
int thread_count();
void check_thread_setting();

// Bytes that queued items may hold in memory at once (packed data read ahead
// and coded output waiting for its turn); with the coders' own state a run
// stays within 64 MB. A member that alone needs more is coded the
// single-threaded way, once the queue is empty.
constexpr size_t IN_FLIGHT_LIMIT = size_t{48} << 20;

// Makes the threads started while it lives have small stacks, which the
// thread library keeps for reuse when they end instead of unmapping each
// one (that interrupts every thread still running). For the main thread,
// which alone starts threads; glibc only, elsewhere the defaults stay.
class worker_stacks {
 public:
  worker_stacks();
  ~worker_stacks();
  worker_stacks(const worker_stacks &) = delete;
  worker_stacks &operator=(const worker_stacks &) = delete;

 private:
#ifdef __GLIBC__
  pthread_attr_t saved_;
  bool set_ = false;
#endif
};

// What one piece of work printed or wrote, in order.
struct captured {
  // report: a warning or error, counted when it is replayed
  enum kind : unsigned char { out, err, report, indicator, data };
  struct chunk {
    kind k;
    std::string text;
  };
  std::vector<chunk> chunks;
  size_t data_bytes = 0;
  bool exited = false;       // the work ended the process (fatal_error or kesto_exit)
  bool fatal = false;        // ... through fatal_error, whose clean-up is still to do
  int status = 0;

  void add(kind k, const char *p, size_t n);
  // Empties the record for another piece of work; the memory of short texts
  // is kept for its chunks.
  void clear();

 private:
  std::vector<std::string> spare_;
};

// The capture of the calling thread (null: print directly).
captured *current_capture();
// Prints directly from now on (the interrupt handler's messages).
void stop_capture();

// Thrown on a worker thread where the single-threaded run would end the
// process; the item's capture records how.
struct worker_exit {};
bool on_worker_thread();

// A write-only stream whose every write becomes one data chunk of c (with a
// 64 KiB buffer when `buffered`, for writers that put one byte at a time).
FILE *open_capture_stream(captured *c, bool buffered);
// The calling thread's own buffered capture stream, its writes now going to
// c: a worker that captures one member after another keeps one stream. Its
// data reaches c when it is flushed, which the caller does before c is read
// and before the stream is pointed at another capture.
FILE *thread_capture_stream(captured *c);

// Replays c on the main thread: printed text to its stream (indicator lines
// only when `quiet` is off), data chunks to data_out (none when null). A
// failed data write ends the run as the direct write would: with the fatal
// message write_error, or (null) with the error number as exit status.
// When the captured work ended the process, the replay ends it the same way.
void replay(const captured &c, FILE *data_out, const char *write_error);

// One queued member.
struct work_item {
  virtual ~work_item() = default;
  virtual void run() {}    // worker thread; prints into `out`
  virtual void emit() = 0;  // main thread, in queue order
  // Main thread, once emitted: the item is let go, or keeps itself (self) to
  // be queued again.
  virtual void emitted(std::unique_ptr<work_item> self) { (void)self; }
  bool has_job = false;     // run() is to be called
  bool alone = false;       // handed to a worker by itself, not in a batch
  size_t cost = 0;          // bytes it holds until emitted
  bool holds_file = false;  // it holds an open file until emitted
  captured pre;             // main-thread messages that come before the item
  captured out;             // the worker's capture
  std::atomic<bool> done{false};
};

class pipeline {
 public:
  // max_items bounds the items queued at once (each may hold an open file);
  // max_files, when given, bounds only those that hold one (`holds_file`),
  // and max_items the rest.
  pipeline(int threads, size_t max_items, size_t limit = IN_FLIGHT_LIMIT, size_t max_files = 0);
  ~pipeline();  // waits for running work; queued items are dropped unemitted
  pipeline(const pipeline &) = delete;
  pipeline &operator=(const pipeline &) = delete;

  // Whether an item of this cost can be queued at all.
  bool fits(size_t cost) const { return cost <= limit_; }
  // Queues the item (starting its job), emitting earlier items first while
  // the limits would be passed.
  void add(std::unique_ptr<work_item> item);
  // Emits every queued item, then the messages printed after the last one.
  void drain();
  bool idle() const { return queue_.empty(); }

 private:
  void emit_front();
  void emit_done();
  void submit_batch();
  bool start_worker();
  bool claim_wake();
  void worker_loop();
  void stop_workers();
  void update_capture();

  size_t limit_;
  size_t in_flight_ = 0;
  size_t max_items_;
  size_t max_files_;
  size_t files_ = 0;    // queued items that hold an open file
  size_t batch_items_;  // small members go to a worker in batches of up to this many
  std::vector<work_item *> batch_;
  size_t batch_cost_ = 0;
  std::deque<std::unique_ptr<work_item>> queue_;
  captured trailing_;  // main-thread messages after the last queued item
  bool emitting_ = false;

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::vector<work_item *>> jobs_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> main_waiting_{false};
  size_t idle_ = 0;         // workers waiting for a batch
  bool wake_sent_ = false;  // one of them has been woken and not yet looked
  size_t max_threads_;      // workers that may be started
  std::vector<std::thread> threads_;  // started so far (by the main thread only)

  friend void pipeline_before_fatal();
  friend void pipeline_before_exit();
};

// Called by fatal_error and kesto_exit on the main thread: emits what is
// queued before a main-thread fatal message (it comes after them), and
// stops the workers before the process ends.
void pipeline_before_fatal();
void pipeline_before_exit();
