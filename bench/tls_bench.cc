// The TLS adapter against raw OpenSSL 3 over the same in-memory transport: a full TLS 1.2
// handshake, a resumed one, and 16 KiB application-data transfers each way. Both clients talk
// to the same in-process OpenSSL server through the same two byte queues; the adapter's client
// reaches them through its transport callbacks, the raw client through a minimal BIO of its
// own. After the runs a table shows each pair side by side with the adapter / raw ratio.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sec_ssl.h"

namespace {

// ---- Certificates, made by the openssl tool in a temporary directory ----

// The environment variable that hands the directory to the measuring child processes.
constexpr const char* kPkiVariable = "TESSRA_BENCH_PKI";

struct Pki {
  std::string dir;
  bool owned = true;
  std::string file(const char* name) const { return dir + "/" + name; }

  Pki() {
    if (const char* inherited = std::getenv(kPkiVariable)) {
      dir = inherited;
      owned = false;
      return;
    }
    char path[] = "/tmp/tessra_bench_XXXXXX";
    if (mkdtemp(path) == nullptr) std::abort();
    dir = path;
    const std::string command =
        "cd " + dir +
        " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
        " -subj '/CN=Tessra Bench CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost >/dev/null 2>&1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30"
        " -extfile ext.cnf -out server.pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::abort();
    if (setenv(kPkiVariable, dir.c_str(), 1) != 0) std::abort();
  }
  ~Pki() {
    if (!owned) return;
    const std::string command = "rm -rf " + dir;
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
};

const Pki& pki() {
  static const Pki* p = new Pki();
  return *p;
}

X509* load_ca() {
  BIO* bio = BIO_new_file(pki().file("ca.pem").c_str(), "r");
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return ca;
}

// ---- The in-memory transport and the server ----

struct Queue {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(1 << 18);
  std::size_t head = 0, tail = 0;

  std::size_t size() const { return tail - head; }
  void push(const void* data, std::size_t n) {
    if (head == tail) head = tail = 0;
    if (tail + n > bytes.size()) bytes.resize(tail + n);
    std::memcpy(bytes.data() + tail, data, n);
    tail += n;
  }
  std::size_t pop(void* out, std::size_t n) {
    if (n > size()) n = size();
    std::memcpy(out, bytes.data() + head, n);
    head += n;
    return n;
  }
};

struct Link {
  Queue to_server, to_client;
  SSL_CTX* server_ctx = nullptr;
  SSL* server = nullptr;
  BIO* server_in = nullptr;
  BIO* server_out = nullptr;
  std::vector<char> scratch = std::vector<char>(1 << 15);

  Link() {
    server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(server_ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate_file(server_ctx, pki().file("server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(server_ctx, pki().file("server.key").c_str(), SSL_FILETYPE_PEM);
  }
  ~Link() {
    SSL_free(server);
    SSL_CTX_free(server_ctx);
  }

  void begin() {
    SSL_free(server);
    to_server.head = to_server.tail = to_client.head = to_client.tail = 0;
    server = SSL_new(server_ctx);
    server_in = BIO_new(BIO_s_mem());
    server_out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(server_in, -1);
    SSL_set_bio(server, server_in, server_out);
    SSL_set_accept_state(server);
  }

  // step: the server takes what arrived, runs its handshake or reads data, and sends its output.
  void step() {
    if (to_server.size() != 0) {
      BIO_write(server_in, to_server.bytes.data() + to_server.head,
                static_cast<int>(to_server.size()));
      to_server.head = to_server.tail;
    }
    if (!SSL_is_init_finished(server)) {
      SSL_do_handshake(server);
    } else {
      while (SSL_read(server, scratch.data(), static_cast<int>(scratch.size())) > 0) {
      }
    }
    ERR_clear_error();
    int n;
    while ((n = BIO_read(server_out, scratch.data(), static_cast<int>(scratch.size()))) > 0) {
      to_client.push(scratch.data(), static_cast<std::size_t>(n));
    }
  }

  void server_send(const void* data, int n) {
    SSL_write(server, data, n);
    step();
  }

  // The client's side of the queues: -4 when there is nothing to read.
  int read(void* buffer, int length) {
    if (to_client.size() == 0) return SEC_SSL_ERR_WOULD_BLOCK;
    return static_cast<int>(to_client.pop(buffer, static_cast<std::size_t>(length)));
  }
  int write(const void* buffer, int length) {
    to_server.push(buffer, static_cast<std::size_t>(length));
    return length;
  }
};

// ---- The adapter's client ----

int32_t adapter_read(void* buffer, int32_t length, int32_t, void* arg) {
  return static_cast<Link*>(arg)->read(buffer, length);
}
int32_t adapter_write(const void* buffer, int32_t length, int32_t, void* arg) {
  return static_cast<Link*>(arg)->write(buffer, length);
}

struct AdapterClient {
  sec_ssl_ctx_rec* ctx;
  explicit AdapterClient(Link* link) {
    ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    X509* ca = load_ca();
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->ctx), ca);
    X509_free(ca);
    sec_ssl_ctx_set_io_funcs(ctx, adapter_read, adapter_write);
    static const uint8_t identity[] = "localhost:7275";
    sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, sizeof identity - 1, identity, link, nullptr);
  }
  ~AdapterClient() { sec_ssl_ctx_free(ctx); }

  template <class Op>
  static int32_t drive(sec_ssl_conn_rec* conn, Link& link, Op op) {
    for (;;) {
      const int32_t r = op();
      if (r > 0) return r;
      if (sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) return r;
      link.step();
    }
  }
  static bool connect(sec_ssl_conn_rec* conn, Link& link, int32_t is_reuse) {
    return drive(conn, link, [&] { return sec_ssl_connect(conn, is_reuse); }) == 1;
  }
};

// ---- The raw OpenSSL client, on a minimal BIO over the same queues ----

int raw_bio_read(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  const int r = static_cast<Link*>(BIO_get_data(bio))->read(buffer, length);
  if (r == SEC_SSL_ERR_WOULD_BLOCK) BIO_set_retry_read(bio);
  return r;
}
int raw_bio_write(BIO* bio, const char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  return static_cast<Link*>(BIO_get_data(bio))->write(buffer, length);
}
long raw_bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
int raw_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* raw_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench queues");
    BIO_meth_set_read(m, raw_bio_read);
    BIO_meth_set_write(m, raw_bio_write);
    BIO_meth_set_ctrl(m, raw_bio_ctrl);
    BIO_meth_set_create(m, raw_bio_create);
    return m;
  }();
  return method;
}

struct RawClient {
  SSL_CTX* ctx;
  RawClient() {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // OpenSSL's default security level, which the adapter holds TLS 1.2 to (it lowers the level
    // only for TLS 1.0 and 1.1). A raw client at level 0 would skip checks of key, signature and
    // group strength that the adapter's TLS 1.2 handshake makes, and the ratio would count them
    // as the adapter's overhead.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509* ca = load_ca();
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
  }
  ~RawClient() { SSL_CTX_free(ctx); }

  SSL* make(Link* link) const {
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(raw_bio_method());
    BIO* wbio = BIO_new(raw_bio_method());
    BIO_set_data(rbio, link);
    BIO_set_data(wbio, link);
    SSL_set_bio(ssl, rbio, wbio);
    return ssl;
  }
  template <class Op>
  static int drive(SSL* ssl, Link& link, Op op) {
    for (;;) {
      const int r = op();
      if (r > 0) return r;
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return r;
      link.step();
    }
  }
};

// ---- The measured operations, each on state of its own that lives across iterations ----
//
// once() runs one iteration and returns false when it did not do what it measures.

constexpr int kBulk = 16 * 1024;

struct AdapterFull {
  Link link;
  AdapterClient client{&link};
  [[gnu::noinline]] bool once() {
    link.begin();
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx);
    // is_reuse 0 drops the cached session: every handshake is a full one.
    const bool ok = AdapterClient::connect(conn, link, 0) && sec_ssl_session_reused(conn) == 0;
    sec_ssl_shutdown(conn);
    sec_ssl_free(conn);
    return ok;
  }
};

struct RawFull {
  Link link;
  RawClient client;
  [[gnu::noinline]] bool once() {
    link.begin();
    SSL* ssl = client.make(&link);
    const bool ok = RawClient::drive(ssl, link, [&] { return SSL_connect(ssl); }) == 1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

struct AdapterResumed {
  Link link;
  AdapterClient client{&link};
  AdapterResumed() {
    link.begin();
    sec_ssl_conn_rec* first = sec_ssl_new(client.ctx);
    AdapterClient::connect(first, link, 0);
    // Closed with close-notify, as a client does: OpenSSL resumes no session of a connection
    // freed without one.
    sec_ssl_shutdown(first);
    sec_ssl_free(first);
  }
  [[gnu::noinline]] bool once() {
    link.begin();
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx);
    const bool ok = AdapterClient::connect(conn, link, 1) && sec_ssl_session_reused(conn) == 1;
    sec_ssl_shutdown(conn);
    sec_ssl_free(conn);
    return ok;
  }
};

struct RawResumed {
  Link link;
  RawClient client;
  SSL_SESSION* session = nullptr;
  RawResumed() {
    link.begin();
    SSL* first = client.make(&link);
    RawClient::drive(first, link, [&] { return SSL_connect(first); });
    SSL_shutdown(first);
    session = SSL_get1_session(first);
    SSL_free(first);
  }
  ~RawResumed() { SSL_SESSION_free(session); }
  [[gnu::noinline]] bool once() {
    link.begin();
    SSL* ssl = client.make(&link);
    SSL_set_session(ssl, session);
    const bool ok = RawClient::drive(ssl, link, [&] { return SSL_connect(ssl); }) == 1 &&
                    SSL_session_reused(ssl) == 1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

// An established connection of either kind for the transfers.
struct AdapterConnection {
  Link link;
  AdapterClient client{&link};
  sec_ssl_conn_rec* conn = nullptr;
  std::vector<char> out = std::vector<char>(kBulk, 'd'), in = std::vector<char>(kBulk);
  AdapterConnection() {
    link.begin();
    conn = sec_ssl_new(client.ctx);
    AdapterClient::connect(conn, link, 0);
  }
  ~AdapterConnection() { sec_ssl_free(conn); }
  int write(const void* b, int n) { return sec_ssl_write(conn, b, n); }
  int read(void* b, int n) { return sec_ssl_read(conn, b, n); }
};

struct RawConnection {
  Link link;
  RawClient client;
  SSL* ssl = nullptr;
  std::vector<char> out = std::vector<char>(kBulk, 'd'), in = std::vector<char>(kBulk);
  RawConnection() {
    link.begin();
    ssl = client.make(&link);
    RawClient::drive(ssl, link, [&] { return SSL_connect(ssl); });
  }
  ~RawConnection() { SSL_free(ssl); }
  int write(const void* b, int n) { return SSL_write(ssl, b, n); }
  int read(void* b, int n) { return SSL_read(ssl, b, n); }
};

// 16 KiB from the client to the server, which decrypts it.
template <class Connection>
struct Write16K : Connection {
  [[gnu::noinline]] bool once() {
    const bool ok = this->write(this->out.data(), kBulk) == kBulk;
    this->link.step();
    return ok;
  }
};

// 16 KiB from the server, which encrypts it, to the client.
template <class Connection>
struct Read16K : Connection {
  [[gnu::noinline]] bool once() {
    this->link.server_send(this->out.data(), kBulk);
    return this->read(this->in.data(), kBulk) == kBulk;
  }
};

template <class Operation>
void run(benchmark::State& state) {
  Operation operation;
  for (auto _ : state) {
    if (!operation.once()) state.SkipWithError("the operation failed");
  }
}

template <class Operation>
void run_bulk(benchmark::State& state) {
  run<Operation>(state);
  state.SetBytesProcessed(state.iterations() * kBulk);
}

BENCHMARK(run<AdapterFull>)->Name("BM_FullHandshake_Adapter")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<RawFull>)->Name("BM_FullHandshake_Raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<AdapterResumed>)->Name("BM_ResumedHandshake_Adapter")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<RawResumed>)->Name("BM_ResumedHandshake_Raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(run_bulk<Write16K<AdapterConnection>>)
    ->Name("BM_Write16K_Adapter")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(run_bulk<Write16K<RawConnection>>)
    ->Name("BM_Write16K_Raw")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(run_bulk<Read16K<AdapterConnection>>)
    ->Name("BM_Read16K_Adapter")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(run_bulk<Read16K<RawConnection>>)->Name("BM_Read16K_Raw")->Unit(benchmark::kMicrosecond);

// ---- Paired comparison ----
//
// On a busy machine separate runs drift apart. Here the two sides run in short alternating
// blocks, and the result is the median of the per-block time ratios (adapter / raw). A coin
// decides which side of a pair runs first, so that interference with a period of about two
// blocks (another process's timer, say) cannot settle on one side.

template <class Adapter, class Raw>
double paired_ratio(int block, double seconds) {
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
  std::vector<double> ratios;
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
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Keeps each benchmark's median time per iteration (in microseconds) for the side-by-side table.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> micros;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations <= 0) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") micros[name] = run.GetAdjustedRealTime();
      } else if (micros.count(name) == 0) {
        micros[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

struct Row {
  const char* label;
  const char* name;
  bool transfer;  // compared by throughput (raw time / adapter time), else by time
  double (*paired)();
};

const Row kRows[] = {
    {"full TLS 1.2 handshake", "FullHandshake", false,
     [] { return paired_ratio<AdapterFull, RawFull>(3, 2.0); }},
    {"resumed handshake", "ResumedHandshake", false,
     [] { return paired_ratio<AdapterResumed, RawResumed>(40, 3.0); }},
    {"16 KiB write", "Write16K", true,
     [] {
       return 1 / paired_ratio<Write16K<AdapterConnection>, Write16K<RawConnection>>(400, 2.0);
     }},
    {"16 KiB read", "Read16K", true,
     [] { return 1 / paired_ratio<Read16K<AdapterConnection>, Read16K<RawConnection>>(400, 2.0); }},
};

// The flag that makes a child process measure one row's paired ratio and print it.
constexpr std::string_view kPairedFlag = "--tessra-paired=";

// Each process places code, libraries, heap and stack at addresses of its own, and the caches
// favour one side or the other a little differently in each placement. The paired ratio of a
// row is therefore measured in kProcesses fresh processes, one after the other, and the table
// shows their median and range.
constexpr int kProcesses = 5;

struct Paired {
  double median = 0, low = 0, high = 0;
};

// Runs this program again to measure row `index`; 0 when the child failed. A row none of whose
// children reports a ratio is shown as not measured.
double paired_in_child(std::size_t index) {
  int out[2];
  if (pipe(out) != 0) return 0;
  const std::string flag = std::string(kPairedFlag) + std::to_string(index);
  char program[] = "/proc/self/exe";
  char* child_argv[] = {program, const_cast<char*>(flag.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program, &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return 0;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 0;
  }
  return std::strtod(text.c_str(), nullptr);
}

Paired paired_over_processes(std::size_t index) {
  std::vector<double> ratios;
  for (int i = 0; i < kProcesses; ++i) {
    const double ratio = paired_in_child(index);
    if (ratio > 0) ratios.push_back(ratio);
  }
  if (ratios.empty()) return {};
  std::sort(ratios.begin(), ratios.end());
  return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

void print_table(const std::map<std::string, double>& micros) {
  auto find = [&](const std::string& name) {
    const auto it = micros.find(name);
    return it != micros.end() ? it->second : 0.0;
  };
  // Targets: handshakes within 1.03 x raw time, transfers at least 0.97 x raw throughput.
  constexpr double kHandshakeTarget = 1.03;
  constexpr double kTransferTarget = 0.97;
  constexpr double kResumedOverFullTarget = 0.15;
  std::printf("\n%-24s %13s %13s %14s %14s %13s %-13s %s\n", "", "adapter (us)", "raw (us)",
              "adapter / raw", "paired ratio", "range", "", "target (paired)");
  for (std::size_t index = 0; index < std::size(kRows); ++index) {
    const Row& row = kRows[index];
    const double adapter = find(std::string("BM_") + row.name + "_Adapter");
    const double raw = find(std::string("BM_") + row.name + "_Raw");
    const double ratio = adapter <= 0 || raw <= 0 ? 0
                         : row.transfer           ? raw / adapter
                                                  : adapter / raw;
    const Paired paired = paired_over_processes(index);
    const bool met =
        row.transfer ? paired.median >= kTransferTarget : paired.median <= kHandshakeTarget;
    const char* verdict = paired.median <= 0 ? "not measured" : met ? "met" : "MISSED";
    std::printf(
        "%-24s %13.2f %13.2f %14.3f %14.3f %6.3f-%.3f %-13s %s %.2f %s\n", row.label, adapter, raw,
        ratio, paired.median, paired.low, paired.high, row.transfer ? "(throughput)" : "(time)",
        row.transfer ? ">=" : "<=", row.transfer ? kTransferTarget : kHandshakeTarget, verdict);
  }
  const double full = find("BM_FullHandshake_Adapter");
  const double resumed = find("BM_ResumedHandshake_Adapter");
  if (full > 0) {
    std::printf("adapter resumed / full handshake time: %.3f (target <= %.2f %s)\n", resumed / full,
                kResumedOverFullTarget,
                resumed / full <= kResumedOverFullTarget ? "met" : "MISSED");
  }
  std::printf(
      "(times: medians of the repetitions above; paired ratio: median over short\n"
      " alternating blocks of both sides, the steadier figure on a busy machine, measured\n"
      " in %d fresh processes: their median and range)\n",
      kProcesses);
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  pki();
  if (argc == 2 && std::string_view(argv[1]).starts_with(kPairedFlag)) {
    const auto index = std::strtoul(argv[1] + kPairedFlag.size(), nullptr, 10);
    if (index >= std::size(kRows)) return 2;
    std::printf("%.6f\n", kRows[index].paired());
    delete &pki();
    return 0;
  }
  {
    Link link;
    const AdapterClient adapter(&link);
    const RawClient raw;
    if (SSL_CTX_get_security_level(adapter.ctx->ctx) != SSL_CTX_get_security_level(raw.ctx)) {
      std::fprintf(stderr, "the raw client runs at another security level than the adapter\n");
      return 1;
    }
  }
  // Interleaved repetitions of each, so that a slow moment of a busy machine does not land on one
  // side only; the table uses their medians.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_table(reporter.micros);
  delete &pki();
  return 0;
}
