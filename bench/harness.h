// The benchmark's method, shared by every row: the library's side and raw OpenSSL doing the same
// work run in short alternating blocks, a coin deciding which side of a pair goes first, and the
// row's figure is the median of the per-block ratios. Each row is measured in kProcesses fresh
// processes (this program run again with --tessra-paired=NAME), and the table shows the median
// and range of their figures with the row's target and whether it was met.
//
// An operation is a class with a default constructor (its set-up, not measured) and
// `bool once()`, one iteration that returns false when it did not do what it measures.
#pragma once

#include <algorithm>
#include <chrono>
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
  // Rows of one group must also agree with each other: the spread of their medians is shown
  // against `group_spread`.
  const char* group = nullptr;
  double group_spread = 0;
  // A row whose children must count OpenSSL's allocations installs the counter first.
  bool counts_heap = false;
};

// median sorts `v` (which the caller may then read in order) and returns its middle element,
// the upper one of an even count.
inline double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// paired_time measures a pair of operations: blocks of `block` iterations of each side, for at
// least `seconds` and at least five pairs. value is the median of the per-block ratios (adapter /
// raw), adapter and raw the median microseconds per iteration of each side.
template <class Adapter, class Raw>
Measure paired_time(int block, double seconds) {
  Adapter adapter;
  Raw raw;
  using Clock = std::chrono::steady_clock;
  auto time_block = [block](auto& side) {
    const auto start = Clock::now();
    for (int i = 0; i < block; ++i) side.once();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::minstd_rand generator(20261222);
  std::bernoulli_distribution adapter_first;
  std::vector<double> ratios, adapter_times, raw_times;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline || ratios.size() < 5) {
    double adapter_time, raw_time;
    if (adapter_first(generator)) {
      adapter_time = time_block(adapter);
      raw_time = time_block(raw);
    } else {
      raw_time = time_block(raw);
      adapter_time = time_block(adapter);
    }
    ratios.push_back(adapter_time / raw_time);
    adapter_times.push_back(adapter_time * 1e6 / block);
    raw_times.push_back(raw_time * 1e6 / block);
  }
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
// to give callgrind's --toggle-collect); false when an iteration failed.
template <class Adapter, class Raw>
bool run_side(bool adapter, long iterations);

// ---- The heap counter (OpenSSL's allocator), for the rows that measure memory ----

namespace heap {

// install puts the counter under OpenSSL's allocator; it must run before OpenSSL allocates.
bool install();

// While a Count lives, allocations made outside server phases are counted: bytes live now (and
// their peak) and bytes allocated in all. Only one may live at a time.
class Count {
 public:
  Count();
  ~Count();
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  long peak() const;
  long total() const;
};

// server_phase is the MemoryLink hook that keeps the in-process server's allocations out.
void server_phase(bool entering);

}  // namespace heap

// main runs the table, a measuring child (--tessra-paired=NAME) or one side of one row for
// instruction counts (--tessra-run=NAME:adapter|raw:ITERATIONS).
int main(int argc, char** argv, std::span<const Row* const> rows);

}  // namespace tessra::bench

extern "C" {
// The measured loop of --tessra-run; kept out of line so that callgrind can count it alone.
bool tessra_bench_measured(bool (*body)(void*), void* state, long iterations);
}

namespace tessra::bench {

template <class Adapter, class Raw>
bool run_side(bool adapter, long iterations) {
  if (adapter) {
    Adapter side;
    return tessra_bench_measured([](void* s) { return static_cast<Adapter*>(s)->once(); }, &side,
                                 iterations);
  }
  Raw side;
  return tessra_bench_measured([](void* s) { return static_cast<Raw*>(s)->once(); }, &side,
                               iterations);
}

}  // namespace tessra::bench
