/* SPDX-License-Identifier: Apache-2.0 */
// The benchmark's method, shared by every row: the library's side and raw OpenSSL doing the same
// work run in short alternating blocks, a coin deciding which side of a pair goes first, and the
// row's figure is the median of the per-block ratios. Each row is measured in kProcesses fresh
// processes (this program run again with --tessra-paired=NAME), and the table shows the median
// and range of their figures with the row's target and whether it was met. Where valgrind is
// installed, each side of a row is also run once under callgrind (--tessra-run=NAME:SIDE:N) and
// the table shows the ratio of their instruction counts beside the time.
//
// Time is the measuring thread's own processor time (CLOCK_THREAD_CPUTIME_ID), less the moments
// it hands work to the in-process TLS server, which runs in a thread of its own
// (server_thread.h): a row counts the client's work only, and time the machine gave to other
// processes does not count either.
//
// An operation is a class with a default constructor (its set-up, not measured) and
// `bool once()`, one iteration that returns false when it did not do what it measures. It may
// have `void prepare(int iterations)`, called before each block of that many iterations and not
// measured (a server that queues the data the block reads, or takes what the last block wrote).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <vector>

namespace tessra::bench {

// What one measuring process reports for a row: the row's figure (a ratio, or a difference of
// bytes) and the two sides' own figures (microseconds per iteration, or bytes).
struct Measure {
  double value = 0;
  double adapter = 0;
  double raw = 0;
};

enum class Kind {
  kTime,        // value = adapter time / raw time; met when value <= target
  kThroughput,  // value = raw time / adapter time (throughput ratio); met when value >= target
  kBytes,       // value = adapter bytes - raw bytes; met when value <= target
  kBytesRatio,  // value = adapter bytes / raw bytes; met when value <= target
};

struct Row {
  const char* label;  // as the table shows it
  const char* name;   // for --tessra-paired=NAME and --tessra-run=NAME:SIDE:N
  Kind kind;
  double target;
  Measure (*measure)();
  // Runs one side (adapter when true) for `iterations` iterations, for instruction counts;
  // nullptr when the row has no such side.
  bool (*run_side)(bool adapter, long iterations) = nullptr;
  // Iterations of each side under callgrind, and the most the instruction ratio (adapter / raw)
  // may be (0: shown, no target).
  long instruction_iterations = 0;
  double instruction_target = 0;
  // Rows of one group must also agree with each other: the spread of their medians is shown
  // against `group_spread`.
  const char* group = nullptr;
  double group_spread = 0;
  // A row whose children must count allocations installs the counter first.
  bool counts_heap = false;
  // A row that only shows a figure (the peers' program): no target, never missed.
  bool shown_only = false;
};

// median sorts `v` (which the caller may then read in order) and returns its middle element,
// the upper one of an even count.
inline double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- Placement ----
//
// A measuring process runs its own thread on one processor and every in-process server thread on
// another, both chosen when it starts: left to the scheduler, a server thread sometimes shares the
// client's processor and sometimes not, which changes the client's cache misses on the bytes the
// server hands it, for one side of a pair more than for the other.
namespace placement {

// pin_measuring_thread keeps the calling thread on the measuring processor (a no-op where the
// process may not choose).
void pin_measuring_thread();
// pin_server_thread keeps the calling thread on the servers' processor.
void pin_server_thread();

}  // namespace placement

// ---- The client's clock ----

namespace cpu_clock {

// The calling thread's processor time in seconds.
inline double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time the thread spent inside Pauses.
inline thread_local double t_paused = 0;

// client_seconds is the thread's processor time less its pauses.
inline double client_seconds() { return thread_seconds() - t_paused; }

// While a Pause lives, the thread's time does not count (it waits for the server thread).
class Pause {
 public:
  Pause() : start_(thread_seconds()) {}
  ~Pause() { t_paused += thread_seconds() - start_; }
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

 private:
  double start_;
};

}  // namespace cpu_clock

// failed_operation ends a measuring child whose operation failed (the table shows the row as not
// measured).
[[noreturn]] void failed_operation();

template <class Op>
void prepare(Op& op, int iterations) {
  if constexpr (requires { op.prepare(iterations); }) op.prepare(iterations);
}

// paired_time measures a pair of operations: blocks of `block` iterations of each side, for at
// least `seconds` of the thread's time and at least five pairs. value is the median of the
// per-block ratios (adapter / raw), adapter and raw the median microseconds per iteration of each
// side.
template <class Adapter, class Raw>
Measure paired_time(int block, double seconds) {
  Adapter adapter;
  Raw raw;
  bool ok = true;
  auto time_block = [block, &ok](auto& side) {
    prepare(side, block);
    const double start = cpu_clock::client_seconds();
    for (int i = 0; i < block; ++i) ok = side.once() && ok;
    return cpu_clock::client_seconds() - start;
  };
  std::minstd_rand generator(20261222);
  std::bernoulli_distribution adapter_first;
  std::vector<double> ratios, adapter_times, raw_times;
  double spent = 0;
  while (spent < seconds || ratios.size() < 5) {
    double adapter_time, raw_time;
    if (adapter_first(generator)) {
      adapter_time = time_block(adapter);
      raw_time = time_block(raw);
    } else {
      raw_time = time_block(raw);
      adapter_time = time_block(adapter);
    }
    spent += adapter_time + raw_time;
    ratios.push_back(adapter_time / raw_time);
    adapter_times.push_back(adapter_time * 1e6 / block);
    raw_times.push_back(raw_time * 1e6 / block);
  }
  // A side that did not do its work measured nothing: the row is not measured.
  if (!ok) failed_operation();
  return {median(ratios), median(adapter_times), median(raw_times)};
}

// paired_throughput is paired_time with the ratio turned into one of throughputs.
template <class Adapter, class Raw>
Measure paired_throughput(int block, double seconds) {
  Measure m = paired_time<Adapter, Raw>(block, seconds);
  m.value = 1 / m.value;
  return m;
}

// run_side runs one side of a pair `iterations` times inside tessra_bench_measured (the function
// to give callgrind's --toggle-collect), after two iterations outside it that settle what is made
// on first use; false when an iteration failed.
template <class Adapter, class Raw>
bool run_side(bool adapter, long iterations);

// ---- The heap counter, for the rows that measure memory ----
//
// tessra-bench counts what OpenSSL's allocator hands out (the adapter allocates through it);
// the peers' program counts the C library's allocator, which every TLS library there uses.

namespace heap {

// install puts the counter in place; it must run before the first allocation it is to see.
bool install();

// While a Count lives, the blocks that its thread allocates are counted: bytes live now (and
// their peak). Blocks allocated before it, or by other threads (the server's), are not counted
// when they are freed either. Only one may live at a time.
class Count {
 public:
  Count();
  ~Count();
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  long live() const;
  long peak() const;
};

}  // namespace heap

// main runs the table, a measuring child (--tessra-paired=NAME) or one side of one row for
// instruction counts (--tessra-run=NAME:adapter|raw:ITERATIONS). `sides` names the two columns
// ("adapter" and "raw" unless given).
struct SideNames {
  const char* adapter = "adapter";
  const char* raw = "raw";
};
int main(int argc, char** argv, std::span<const Row* const> rows, SideNames sides = {});

}  // namespace tessra::bench

extern "C" {
// The measured loop of --tessra-run; kept out of line so that callgrind can count it alone.
bool tessra_bench_measured(bool (*body)(void*), void* state, long iterations);
}

namespace tessra::bench {

template <class Side>
bool run_one_side(long iterations) {
  Side side;
  for (int i = 0; i < 2; ++i) {
    prepare(side, 1);
    if (!side.once()) return false;
  }
  prepare(side, static_cast<int>(iterations));
  return tessra_bench_measured([](void* s) { return static_cast<Side*>(s)->once(); }, &side,
                               iterations);
}

template <class Adapter, class Raw>
bool run_side(bool adapter, long iterations) {
  return adapter ? run_one_side<Adapter>(iterations) : run_one_side<Raw>(iterations);
}

}  // namespace tessra::bench
