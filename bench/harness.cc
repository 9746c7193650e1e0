// The benchmark's processes and table (see harness.h).
#include "harness.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// The benchmark driver runs as a parent that prints the table and as children that each measure
// one row. The parent starts the same binary again for each measurement, reads three numbers from
// the child's stdout through a pipe, and reduces them to a median and range that it compares with
// the row's target. A child whose row counts memory puts a header-keeping allocator under OpenSSL
// first, because blocks allocated earlier would have no header. The heap counters are process-wide
// globals shared by the allocator hooks, Count and server_phase.
extern "C" bool tessra_bench_measured(bool (*body)(void*), void* state, long iterations) {
  bool ok = true;
  // The call stands left of && so that it still runs after a failure; the loop always does the
  // full number of iterations.
  for (long i = 0; i < iterations; ++i) ok = body(state) && ok;
  return ok;
}

namespace tessra::bench {

// ---- Heap counter ----

namespace heap {
namespace {

// Each block carries its size and whether it was counted in front of the caller's bytes; 16 bytes
// keep the caller's bytes aligned as malloc's are.
struct alignas(16) Header {
  std::size_t size;
  // Fixed when the block is allocated, so that freeing subtracts exactly what was added even if
  // counting was switched on or off in between.
  bool counted;
};
// The hooks convert between the two pointers with h + 1 and p - 1, which must move by exactly 16
// bytes to keep malloc's alignment.
static_assert(sizeof(Header) == 16);

bool g_counting = false;
// A depth, not a flag: with nested server phases, counting resumes only when the outermost one
// ends.
int g_server_depth = 0;
// Plain variables without locking, so the figures rely on one thread allocating at a time.
long g_live = 0, g_peak = 0, g_total = 0;

bool counts_now() { return g_counting && g_server_depth == 0; }

void add(Header* h, std::size_t size) {
  h->size = size;
  h->counted = counts_now();
  if (!h->counted) return;
  g_live += static_cast<long>(size);
  g_total += static_cast<long>(size);
  g_peak = std::max(g_peak, g_live);
}

void remove(const Header* h) {
  if (h->counted) g_live -= static_cast<long>(h->size);
}

void* counted_malloc(std::size_t size, const char*, int) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  add(h, size);
  return h + 1;
}

// A resize counts as a free followed by a new allocation. Growing a counted block from 100 to 300
// bytes leaves live at 300 and peak at 300, while the total rises to 400, since the old 100 stays
// in it.
void* counted_realloc(void* p, std::size_t size, const char* file, int line) {
  if (p == nullptr) return counted_malloc(size, file, line);
  Header* old = static_cast<Header*>(p) - 1;
  // Copied first because realloc may move the block and free the old header.
  const Header before = *old;
  auto* h = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
  // On failure the old block is still valid and still the caller's, so its count must stay
  // untouched.
  if (h == nullptr) return nullptr;
  remove(&before);
  add(h, size);
  return h + 1;
}

void counted_free(void* p, const char*, int) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  remove(h);
  std::free(h);
}

}  // namespace

// OpenSSL refuses new memory functions once it has allocated, and then this returns false. Success
// therefore means that every pointer reaching counted_free has a header in front of it.
bool install() {
  return CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;
}

Count::Count() {
  g_live = g_peak = g_total = 0;
  g_counting = true;
}
// Only stops the counting; the figures stay until the next Count resets them.
Count::~Count() { g_counting = false; }
long Count::peak() const { return g_peak; }
long Count::total() const { return g_total; }

void server_phase(bool entering) { g_server_depth += entering ? 1 : -1; }

}  // namespace heap

namespace {

constexpr std::string_view kPairedFlag = "--tessra-paired=";
constexpr std::string_view kRunFlag = "--tessra-run=";

// Each process places code, libraries, heap and stack at addresses of its own, and the caches
// favour one side or the other a little differently in each placement: every row is measured in
// kProcesses fresh processes, one after the other.
constexpr int kProcesses = 5;

const Row* find_row(std::span<const Row* const> rows, std::string_view name) {
  for (const Row* row : rows) {
    if (name == row->name) return row;
  }
  return nullptr;
}

// Runs this program again to measure `row`; false when the child failed or reported nothing.
bool measure_in_child(const Row& row, Measure* out) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return false;
  const std::string flag = std::string(kPairedFlag) + row.name;
  // The path is resolved in the child before it execs, where it still names this binary, so the
  // working directory and argv[0] do not matter.
  char program[] = "/proc/self/exe";
  char* child_argv[] = {program, const_cast<char*>(flag.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program, &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(pipe_ends[1]);
  std::string text;
  char buffer[128];
  // Reading to end of file comes before waitpid, so a child cannot block on a full pipe while the
  // parent waits for it. If the spawn failed there is no writer left and the loop ends at once.
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_ends[0]);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  return std::sscanf(text.c_str(), "%lf %lf %lf", &out->value, &out->adapter, &out->raw) == 3;
}

struct Summary {
  bool measured = false;
  double median = 0, low = 0, high = 0;  // of the rows' figures
  double adapter = 0, raw = 0;           // medians of the sides' own figures
};

// Failed children are left out, and the row counts as measured if at least one succeeded. With
// four figures the median is the third smallest.
Summary measure_over_processes(const Row& row) {
  std::vector<double> values, adapters, raws;
  for (int i = 0; i < kProcesses; ++i) {
    Measure m;
    if (!measure_in_child(row, &m)) continue;
    values.push_back(m.value);
    adapters.push_back(m.adapter);
    raws.push_back(m.raw);
  }
  if (values.empty()) return {};
  Summary s;
  s.measured = true;
  s.median = median(values);
  // Relies on median() having just sorted the vector, which makes the ends the minimum and
  // maximum.
  s.low = values.front();
  s.high = values.back();
  s.adapter = median(adapters);
  s.raw = median(raws);
  return s;
}

bool met(const Row& row, double value) {
  return row.kind == Kind::kThroughput ? value >= row.target : value <= row.target;
}

// TESSRA_BENCH_ROWS=a,b,... restricts the table to rows whose names contain one of the words.
bool selected(const Row& row) {
  const char* filter = std::getenv("TESSRA_BENCH_ROWS");
  if (filter == nullptr || *filter == '\0') return true;
  std::string_view words(filter);
  while (!words.empty()) {
    const std::size_t comma = words.find(',');
    const std::string_view word = words.substr(0, comma);
    // An empty word would be found in every name, so it is skipped: "pem,,x509" selects pem_walk,
    // x509_new and x509_getters, not the whole table.
    if (!word.empty() && std::string_view(row.name).find(word) != std::string_view::npos) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    words.remove_prefix(comma + 1);
  }
  return false;
}

// Returns how many rows and groups missed their target or could not be measured.
int print_table(std::span<const Row* const> rows) {
  std::printf("%-52s %12s %12s %11s %9s %13s  %-14s %s\n", "", "adapter", "raw", "adapter/raw",
              "paired", "range", "target", "");
  std::vector<std::pair<const Row*, Summary>> done;
  int missed = 0;
  for (const Row* row : rows) {
    if (!selected(*row)) continue;
    const Summary s = measure_over_processes(*row);
    done.emplace_back(row, s);
    const bool ok = s.measured && met(*row, s.median);
    if (!ok) ++missed;
    const char* verdict = !s.measured ? "not measured" : ok ? "met" : "MISSED";
    char target[32];
    char sides[2][32];
    char ratio[16] = "";
    switch (row->kind) {
      case Kind::kTime:
        std::snprintf(target, sizeof target, "time <= %.2f", row->target);
        break;
      case Kind::kThroughput:
        std::snprintf(target, sizeof target, "rate >= %.2f", row->target);
        break;
      case Kind::kBytes:
        std::snprintf(target, sizeof target, "raw + %.0f B", row->target);
        break;
    }
    if (row->kind == Kind::kBytes) {
      std::snprintf(sides[0], sizeof sides[0], "%.0f B", s.adapter);
      std::snprintf(sides[1], sizeof sides[1], "%.0f B", s.raw);
      std::printf("%-52s %12s %12s %11s %+9.0f %6.0f..%-6.0f %-14s %s\n", row->label, sides[0],
                  sides[1], "", s.median, s.low, s.high, target, verdict);
      continue;
    }
    std::snprintf(sides[0], sizeof sides[0], "%.2f us", s.adapter);
    std::snprintf(sides[1], sizeof sides[1], "%.2f us", s.raw);
    // This ratio always has times as adapter over raw, so it can differ from the paired figure.
    // For a throughput row, 2.00 us against 1.00 us shows 2.000 here but about 0.500 as paired.
    if (s.raw > 0) std::snprintf(ratio, sizeof ratio, "%.3f", s.adapter / s.raw);
    std::printf("%-52s %12s %12s %11s %9.3f %6.3f-%.3f  %-14s %s\n", row->label, sides[0], sides[1],
                ratio, s.median, s.low, s.high, target, verdict);
  }
  // Groups: the rows of one group must agree with each other within its spread.
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Row* first = done[i].first;
    if (first->group == nullptr) continue;
    bool seen_before = false;
    for (std::size_t j = 0; j < i; ++j) {
      seen_before = seen_before || (done[j].first->group != nullptr &&
                                    std::strcmp(done[j].first->group, first->group) == 0);
    }
    // A group is printed once, at its first member in table order.
    if (seen_before) continue;
    double low = 1e30, high = -1e30;
    int members = 0;
    bool all_measured = true;
    for (const auto& [row, s] : done) {
      if (row->group == nullptr || std::strcmp(row->group, first->group) != 0) continue;
      ++members;
      // An unmeasured row has a median of 0, which would distort the spread, so it rules out a
      // "met" verdict.
      all_measured = all_measured && s.measured;
      low = std::min(low, s.median);
      high = std::max(high, s.median);
    }
    // The row filter may leave a single member, which has nothing to agree with.
    if (members < 2) continue;
    const bool flat = all_measured && high - low <= first->group_spread;
    if (!flat) ++missed;
    std::printf("%s: paired ratios from %.3f to %.3f, spread %.3f (target <= %.2f) %s\n",
                first->group, low, high, high - low, first->group_spread,
                !all_measured ? "not measured"
                : flat        ? "met"
                              : "MISSED");
  }
  std::printf(
      "(adapter, raw: each side's median time per operation, or its bytes; paired: the median\n"
      " over short alternating blocks of both sides, in randomised order, measured in %d fresh\n"
      " processes: their median and range; the verdict uses the paired figure)\n",
      kProcesses);
  return missed;
}

}  // namespace

int main(int argc, char** argv, std::span<const Row* const> rows) {
  // A measuring child: the row's figure and both sides' own, on one line.
  if (argc == 2 && std::string_view(argv[1]).starts_with(kPairedFlag)) {
    const Row* row = find_row(rows, std::string_view(argv[1]).substr(kPairedFlag.size()));
    if (row == nullptr) return 2;
    // Must precede OPENSSL_init_ssl, which already allocates.
    if (row->counts_heap && !heap::install()) return 3;
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    const Measure m = row->measure();
    // The order must match the sscanf in measure_in_child.
    std::printf("%.6f %.6f %.6f\n", m.value, m.adapter, m.raw);
    return 0;
  }
  // One side of one row, for callgrind: --tessra-run=NAME:adapter|raw:ITERATIONS.
  if (argc == 2 && std::string_view(argv[1]).starts_with(kRunFlag)) {
    const std::string spec(std::string_view(argv[1]).substr(kRunFlag.size()));
    const std::size_t first = spec.find(':');
    // For "pem_walk:raw:1000" the colons are at 8 and 12, giving side "raw" and 1000 iterations.
    // Without a first colon the search restarts at 0 and fails too, and the next line rejects the
    // argument.
    const std::size_t second = spec.find(':', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos) return 2;
    const Row* row = find_row(rows, std::string_view(spec).substr(0, first));
    const std::string side = spec.substr(first + 1, second - first - 1);
    const long iterations = std::strtol(spec.c_str() + second + 1, nullptr, 10);
    if (row == nullptr || row->run_side == nullptr || (side != "adapter" && side != "raw")) {
      return 2;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return row->run_side(side == "adapter", iterations) ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr,
                 "usage: %s              the table of every row\n"
                 "       %s --tessra-run=NAME:adapter|raw:ITERATIONS\n"
                 "rows:",
                 argv[0], argv[0]);
    for (const Row* row : rows) std::fprintf(stderr, " %s", row->name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The exit status is 1 after any miss, so a script can act on the result.
  return print_table(rows) == 0 ? 0 : 1;
}

}  // namespace tessra::bench
