// SPDX-License-Identifier: Apache-2.0
// The benchmark's processes and table (see harness.h).
#include "harness.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// Runs the benchmark in one of three roles that main picks from the command line. With no
// argument, print_table acts as parent: it filters the rows, has count_instructions run each side
// under valgrind, then has measure_over_processes time each row in fresh children. Those children
// are this same program started with one of the two flags, and they answer through text in an
// unlinked scratch file plus their exit status. Instruction counting finishes before timing
// starts, so the callgrind runs cannot disturb the measured times.
extern "C" bool tessra_bench_measured(bool (*body)(void*), void* state, long iterations) {
  bool ok = true;
  // The body stands left of && so that it still runs after a failure; the other way round, one
  // failed iteration would skip all later ones and the count would no longer cover `iterations`
  // operations.
  for (long i = 0; i < iterations; ++i) ok = body(state) && ok;
  return ok;
}

namespace tessra::bench {

namespace placement {
namespace {

// -1 in both fields means no placement was chosen, and pin then leaves the thread alone. The two
// are set together or not at all.
struct Processors {
  int measuring = -1;
  int servers = -1;
};

// The processor this process started on measures; the next one it may use serves.
const Processors& processors() {
  // Chosen once per process and kept, because pinning narrows the very affinity mask this reads: a
  // second evaluation on the pinned thread would see a single processor and choose nothing.
  static const Processors chosen = [] {
    Processors p;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return p;
    const int here = sched_getcpu();
    if (here < 0 || !CPU_ISSET(here, &allowed)) return p;
    // Walks upwards from the current processor and wraps at CPU_SETSIZE, so the result is the
    // nearest higher allowed number, or else the lowest one. With 0-3 allowed and here = 3, the
    // numbers from 4 up are not in the set and the walk wraps round to 0.
    for (int step = 1; step < CPU_SETSIZE; ++step) {
      const int next = (here + step) % CPU_SETSIZE;
      if (CPU_ISSET(next, &allowed)) {
        p.measuring = here;
        p.servers = next;
        break;
      }
    }
    return p;
  }();
  return chosen;
}

// Failure to pin is ignored: the thread then runs wherever the scheduler puts it, and the
// measurement goes on.
void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

}  // namespace

void pin_measuring_thread() { pin(processors().measuring); }
void pin_server_thread() { pin(processors().servers); }

}  // namespace placement

// The non-zero status is what matters: exited_well turns it into a failed child, and the parent
// leaves that process out of the row's figures.
void failed_operation() {
  std::fprintf(stderr, "an iteration failed\n");
  std::exit(5);
}

namespace {

// Parent and child share these prefixes: measure_in_child and count_instructions build arguments
// from them, and main recognises its role by them.
constexpr std::string_view kPairedFlag = "--tessra-paired=";
constexpr std::string_view kRunFlag = "--tessra-run=";

// Each process places code, libraries, heap and stack at addresses of its own, and the caches
// favour one side or the other a little differently in each placement: every row is measured in
// kProcesses fresh processes, one after the other.
constexpr int kProcesses = 5;

// Matches the whole name, unlike selected, which accepts a part of it. Returns nullptr for an
// unknown name.
const Row* find_row(std::span<const Row* const> rows, std::string_view name) {
  for (const Row* row : rows) {
    if (name == row->name) return row;
  }
  return nullptr;
}

// Resolves the link to a real path because the result is handed to valgrind: in that process
// /proc/self/exe would name valgrind's own executable. readlink writes no terminating zero, so the
// string is built from the returned length.
std::string own_program() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(path, static_cast<std::size_t>(n));
}

// Starts `argv` (looked up on PATH) with its stdout or stderr (`fd`) going to `output`; 0 when
// it could not be started.
pid_t start(const std::vector<std::string>& argv, int fd, int output) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must outlive the spawn call; the const_cast
  // only satisfies the signature of posix_spawnp.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output, fd);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : 0;
}

// Blocks until the child ends. Death by a signal counts as failure, as does any non-zero exit
// status.
bool exited_well(pid_t child) {
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_fd(int fd) {
  std::string text;
  char buffer[4096];
  // The child wrote through a duplicate of this descriptor and the two share one file offset,
  // which now stands at the end of the output. Without the seek nothing would be read.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A file for a child's output, gone from the directory at once.
int scratch_file() {
  char name[] = "/tmp/tessra-bench.XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

// Runs this program again to measure `row`; false when the child failed or reported nothing.
bool measure_in_child(const Row& row, Measure* out) {
  const int fd = scratch_file();
  if (fd < 0) return false;
  // The running program itself, even if its file has been rebuilt meanwhile.
  const pid_t child =
      start({"/proc/self/exe", std::string(kPairedFlag) + row.name}, STDOUT_FILENO, fd);
  const bool ok = child != 0 && exited_well(child);
  const std::string text = read_fd(fd);
  close(fd);
  // The order must match the line main prints for a paired child: figure, adapter, raw. Fewer than
  // three numbers count as a failure, and `out` may then be partly filled.
  return ok && std::sscanf(text.c_str(), "%lf %lf %lf", &out->value, &out->adapter, &out->raw) == 3;
}

// ---- Instruction counts ----

// Instructions per iteration of each side of each row, by row name; missing where callgrind
// could not count them.
struct Instructions {
  std::optional<double> adapter, raw;
  std::optional<double> ratio() const {
    // No ratio unless both sides were counted and raw is positive, which also avoids a division by
    // zero.
    if (!adapter || !raw || *raw <= 0) return std::nullopt;
    return *adapter / *raw;
  }
};

// TESSRA_BENCH_INSTRUCTIONS=0 leaves callgrind out (the table then shows no instruction ratio and
// judges by time alone).
bool instructions_wanted() {
  const char* setting = std::getenv("TESSRA_BENCH_INSTRUCTIONS");
  // Only the exact text "0" switches counting off; an unset variable or any other value leaves it
  // on.
  return setting == nullptr || std::string_view(setting) != "0";
}

// Counts every side of `rows` under callgrind, several at a time (each count is exact whatever
// else runs), before any row is timed.
std::map<std::string, Instructions> count_instructions(std::span<const Row* const> rows) {
  struct Job {
    const Row* row;
    bool adapter;
    int fd = -1;
    pid_t pid = 0;
  };
  std::vector<Job> jobs;
  for (const Row* row : rows) {
    // Such rows get no entry in the result, so the table shows "-" for their instruction ratio.
    if (row->run_side == nullptr || row->instruction_iterations <= 0) continue;
    jobs.push_back({row, true});
    jobs.push_back({row, false});
  }
  std::map<std::string, Instructions> counts;
  // Half the hardware threads, held between 1 and 8: 12 threads give 6 jobs, 32 give 8.
  // hardware_concurrency may return 0 when it does not know, which gives 1.
  const unsigned parallel = std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2));
  const std::string program = own_program();
  std::size_t next = 0, running = 0, finished = 0;
  // Each job counts as finished exactly once, either when it fails to start or when its child is
  // reaped. The inner loop refills the free slots, then one wait releases the next slot.
  while (finished < jobs.size()) {
    while (running < parallel && next < jobs.size()) {
      Job& job = jobs[next++];
      job.fd = scratch_file();
      const std::string run = std::string(kRunFlag) + job.row->name + ":" +
                              (job.adapter ? "adapter" : "raw") + ":" +
                              std::to_string(job.row->instruction_iterations);
      if (job.fd >= 0) {
        // Collection is switched on only inside tessra_bench_measured, so set-up and the warm-up
        // iterations stay out of the count. The profile itself goes to /dev/null because only the
        // summary on stderr is read.
        job.pid = start({"valgrind", "--tool=callgrind", "--toggle-collect=tessra_bench_measured",
                         "--callgrind-out-file=/dev/null", program, run},
                        STDERR_FILENO, job.fd);
      }
      // pid is still 0 when there was no scratch file or the spawn failed. The job is dropped
      // without a count; where valgrind is not installed, this can happen to every job.
      if (job.pid == 0) {
        ++finished;
        if (job.fd >= 0) close(job.fd);
        continue;
      }
      ++running;
    }
    // Nothing is running only when all remaining jobs failed to start; there is no child to wait
    // for, and the outer condition ends the loop.
    if (running == 0) continue;
    int status = 0;
    const pid_t done = wait(&status);
    if (done <= 0) break;
    for (Job& job : jobs) {
      if (job.pid != done) continue;
      --running;
      ++finished;
      const std::string text = read_fd(job.fd);
      close(job.fd);
      const std::size_t at = text.find("Collected : ");
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos) {
        // 12 is the length of "Collected : ", so parsing starts at the number. A total of 5000000
        // over 1000 iterations is stored as 5000 per iteration.
        const double total = std::strtod(text.c_str() + at + 12, nullptr);
        Instructions& entry = counts[job.row->name];
        (job.adapter ? entry.adapter : entry.raw) =
            total / static_cast<double>(job.row->instruction_iterations);
      }
    }
  }
  return counts;
}

// ---- The table ----

struct Summary {
  bool measured = false;
  double median = 0, low = 0, high = 0;  // of the rows' figures
  double adapter = 0, raw = 0;           // medians of the sides' own figures
};

// A failed child is skipped, and the figures come from those that remain; with four values, median
// takes the third smallest. Only when all of them fail is the row unmeasured. The sides' medians
// are taken separately from the ratio's, so s.adapter / s.raw need not equal s.median.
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
  // front and back are the smallest and largest only because the median call above has sorted
  // `values`; keep that order.
  s.low = values.front();
  s.high = values.back();
  s.adapter = median(adapters);
  s.raw = median(raws);
  return s;
}

// Throughput is the one kind where larger is better. With a target of 0.95, a rate of 0.97 is met,
// while a time ratio of 0.97 is not.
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
    // Empty words are skipped, since an empty string is found in any name: without this test
    // "a,,b" would select every row.
    if (!word.empty() && std::string_view(row.name).find(word) != std::string_view::npos) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    words.remove_prefix(comma + 1);
  }
  return false;
}

// `text` is reused for the instruction part, so the first part is copied into `out` beforehand.
std::string target_text(const Row& row) {
  if (row.shown_only) return "-";
  char text[64];
  switch (row.kind) {
    case Kind::kTime:
      std::snprintf(text, sizeof text, "time <= %.2f", row.target);
      break;
    case Kind::kThroughput:
      std::snprintf(text, sizeof text, "rate >= %.2f", row.target);
      break;
    case Kind::kBytes:
      std::snprintf(text, sizeof text, "raw + %.0f B", row.target);
      break;
    case Kind::kBytesRatio:
      std::snprintf(text, sizeof text, "<= %.2f x raw", row.target);
      break;
  }
  std::string out = text;
  if (row.instruction_target > 0) {
    std::snprintf(text, sizeof text, ", instr <= %.4f", row.instruction_target);
    out += text;
  }
  return out;
}

// Returns how many rows and groups missed; main turns any miss into exit status 1, so the table
// can serve as a check in a script.
int print_table(std::span<const Row* const> rows, SideNames sides) {
  std::vector<const Row*> chosen;
  for (const Row* row : rows) {
    if (selected(*row)) chosen.push_back(row);
  }
  const bool count = instructions_wanted();
  const std::map<std::string, Instructions> instructions =
      count ? count_instructions(chosen) : std::map<std::string, Instructions>{};

  std::printf("%-52s %12s %12s %9s %13s  %9s  %-30s %s\n", "", sides.adapter, sides.raw, "paired",
              "range", "instr", "target", "");
  std::vector<std::pair<const Row*, Summary>> done;
  int missed = 0;
  for (const Row* row : chosen) {
    const Summary s = measure_over_processes(*row);
    done.emplace_back(row, s);
    std::optional<double> ratio;
    if (const auto it = instructions.find(row->name); it != instructions.end()) {
      ratio = it->second.ratio();
    }
    const bool time_ok = s.measured && met(*row, s.median);
    // Without callgrind (TESSRA_BENCH_INSTRUCTIONS=0) a row is judged by its time alone.
    const bool instructions_ok = row->instruction_target <= 0 || !count ||
                                 (ratio.has_value() && *ratio <= row->instruction_target);
    // A shown-only row has no target to miss, but it still adds to `missed` when no process could
    // measure it.
    const bool ok = row->shown_only ? s.measured : time_ok && instructions_ok;
    if (!ok) ++missed;
    const char* verdict = !s.measured       ? "not measured"
                          : row->shown_only ? ""
                          : ok              ? "met"
                                            : "MISSED";
    char instr[16] = "-";
    if (ratio) std::snprintf(instr, sizeof instr, "%.5f", *ratio);
    const std::string target = target_text(*row);
    char side_text[2][32];
    // Byte rows print the sides in bytes. A kBytes figure is a difference, so it is printed signed
    // and without decimals; the ratio kinds get three.
    if (row->kind == Kind::kBytes || row->kind == Kind::kBytesRatio) {
      std::snprintf(side_text[0], sizeof side_text[0], "%.0f B", s.adapter);
      std::snprintf(side_text[1], sizeof side_text[1], "%.0f B", s.raw);
      if (row->kind == Kind::kBytes) {
        std::printf("%-52s %12s %12s %+9.0f %6.0f..%-6.0f  %9s  %-30s %s\n", row->label,
                    side_text[0], side_text[1], s.median, s.low, s.high, instr, target.c_str(),
                    verdict);
      } else {
        std::printf("%-52s %12s %12s %9.3f %6.3f-%.3f  %9s  %-30s %s\n", row->label, side_text[0],
                    side_text[1], s.median, s.low, s.high, instr, target.c_str(), verdict);
      }
      continue;
    }
    std::snprintf(side_text[0], sizeof side_text[0], "%.2f us", s.adapter);
    std::snprintf(side_text[1], sizeof side_text[1], "%.2f us", s.raw);
    std::printf("%-52s %12s %12s %9.3f %6.3f-%.3f  %9s  %-30s %s\n", row->label, side_text[0],
                side_text[1], s.median, s.low, s.high, instr, target.c_str(), verdict);
  }
  // Groups: the rows of one group must agree with each other within its spread.
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Row* first = done[i].first;
    // Each group is reported once, at its first row, and that row's group_spread is the limit for
    // the whole group.
    if (first->group == nullptr) continue;
    bool seen_before = false;
    for (std::size_t j = 0; j < i; ++j) {
      seen_before = seen_before || (done[j].first->group != nullptr &&
                                    std::strcmp(done[j].first->group, first->group) == 0);
    }
    if (seen_before) continue;
    // Starting values beyond any real ratio, so the first member replaces both. Medians of 1.02,
    // 1.05 and 1.03 give a spread of 0.03, which meets a limit of 0.05.
    double low = 1e30, high = -1e30;
    int members = 0;
    bool all_measured = true;
    for (const auto& [row, s] : done) {
      if (row->group == nullptr || std::strcmp(row->group, first->group) != 0) continue;
      ++members;
      all_measured = all_measured && s.measured;
      // An unmeasured row brings a median of 0 and pulls `low` down with it; all_measured keeps
      // such a group from being reported as met or missed on that spread.
      low = std::min(low, s.median);
      high = std::max(high, s.median);
    }
    // One row has nothing to agree with; the row filter can leave a group in that state.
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
      "(%s, %s: each side's median processor time per operation (the client's thread only), or\n"
      " its bytes; paired: the median over short alternating blocks of both sides, in randomised\n"
      " order, measured in %d fresh processes: their median and range; instr: %s / %s\n"
      " instructions per operation, counted by callgrind; the verdict uses the paired figure and\n"
      " the instruction ratio where the target names one)\n",
      sides.adapter, sides.raw, kProcesses, sides.adapter, sides.raw);
  if (!count) std::printf("(instructions not counted: TESSRA_BENCH_INSTRUCTIONS=0)\n");
  return missed;
}

}  // namespace

int main(int argc, char** argv, std::span<const Row* const> rows, SideNames sides) {
  // A measuring child: the row's figure and both sides' own, on one line.
  if (argc == 2 && std::string_view(argv[1]).starts_with(kPairedFlag)) {
    const Row* row = find_row(rows, std::string_view(argv[1]).substr(kPairedFlag.size()));
    if (row == nullptr) return 2;
    // The counter goes in before OpenSSL is initialised, because OpenSSL refuses new memory
    // functions once it has allocated.
    if (row->counts_heap && !heap::install()) return 3;
    // Pinned before the row runs, so the processors are chosen from this thread's position before
    // any server thread the row starts asks for its own.
    placement::pin_measuring_thread();
    // Keeps the system's OpenSSL configuration file from being loaded, so its settings do not
    // affect the figures.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    const Measure m = row->measure();
    std::printf("%.6f %.6f %.6f\n", m.value, m.adapter, m.raw);
    return 0;
  }
  // One side of one row, for callgrind: --tessra-run=NAME:adapter|raw:ITERATIONS.
  if (argc == 2 && std::string_view(argv[1]).starts_with(kRunFlag)) {
    const std::string spec(std::string_view(argv[1]).substr(kRunFlag.size()));
    const std::size_t first = spec.find(':');
    // The search resumes after the first colon. "x:raw:100" splits into the row "x", the side
    // "raw" and 100 iterations.
    const std::size_t second = spec.find(':', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos) return 2;
    const Row* row = find_row(rows, std::string_view(spec).substr(0, first));
    const std::string side = spec.substr(first + 1, second - first - 1);
    const long iterations = std::strtol(spec.c_str() + second + 1, nullptr, 10);
    // The side is always spelled "adapter" or "raw" here, whatever column names `sides` gives the
    // table.
    if (row == nullptr || row->run_side == nullptr || (side != "adapter" && side != "raw")) {
      return 2;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return row->run_side(side == "adapter", iterations) ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr,
                 "usage: %s              the table of every row\n"
                 "       %s --tessra-run=NAME:%s|raw:ITERATIONS\n"
                 "rows:",
                 argv[0], argv[0], "adapter");
    for (const Row* row : rows) std::fprintf(stderr, " %s", row->name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  return print_table(rows, sides) == 0 ? 0 : 1;
}

}  // namespace tessra::bench
