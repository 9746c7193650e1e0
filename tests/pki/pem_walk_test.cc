// SPDX-License-Identifier: Apache-2.0
// Walking a PEM text by index: consecutive calls on the same text read on from the last block,
// and every call gives exactly what the designed re-read from the start gives: result, label,
// bytes, the whole error queue (the caller's errors and the decoder's, notes included) and the
// trace lines. The designed re-read is the decoder called on a copy of the text at another
// address, which never continues a walk. Whether a call read on or from the start is seen from
// OpenSSL's allocator: the re-read of block i reads (and allocates for) i + 1 blocks.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "log_capture.h"
#include "pki.h"
#include "pki_pem.h"
#include "platform.h"
#include "temp_dir.h"

namespace {

using tessra::test::fixture_path;
using tessra::test::LogCapture;

// ---- Allocations counted per thread ----

thread_local long t_allocations = 0;

void* count_malloc(std::size_t size, const char*, int) {
  ++t_allocations;
  return std::malloc(size);
}
void* count_realloc(void* p, std::size_t size, const char*, int) { return std::realloc(p, size); }
void count_free(void* p, const char*, int) { std::free(p); }

const bool kHooksInstalled = CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) == 1;

// ---- One call and everything it leaves behind ----

struct QueuedEntry {
  unsigned long code;
  std::string func;
  int line;
  std::string data;
  bool operator==(const QueuedEntry&) const = default;
};

struct Outcome {
  uint32_t result = 0;
  std::string label;
  std::string bytes;
  uint32_t len = 0;
  std::vector<QueuedEntry> queue;
  std::vector<std::string> traces;
  long allocations = 0;

  // Everything the caller can see; the allocations tell only how the answer was found.
  bool same_answer(const Outcome& other) const {
    return result == other.result && label == other.label && bytes == other.bytes &&
           len == other.len && queue == other.queue && traces == other.traces;
  }
};

std::string describe(const Outcome& o) {
  std::string text = "result " + std::to_string(o.result) + ", label '" + o.label + "', " +
                     std::to_string(o.bytes.size()) + " bytes, queue:";
  for (const QueuedEntry& e : o.queue) {
    text += " [" + std::to_string(ERR_GET_LIB(e.code)) + "/" +
            std::to_string(ERR_GET_REASON(e.code)) + " " + e.func + ":" + std::to_string(e.line) +
            " '" + e.data + "']";
  }
  for (const std::string& t : o.traces) text += " | " + t;
  return text;
}

// call decodes block `index` of the `len` bytes at `text` after queuing two errors of the caller's
// own (the newest with a note), and takes the whole queue off afterwards.
Outcome call(const char* text, uint32_t len, uint32_t index, bool record_log = true) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "caller's %s", "note");
  Outcome out;
  char* label = nullptr;
  uint8_t* data = nullptr;
  {
    std::unique_ptr<LogCapture> log(record_log ? new LogCapture : nullptr);
    const long before = t_allocations;
    out.result = pki_pem_decode_by_index(nullptr, reinterpret_cast<const uint8_t*>(text), len,
                                         index, &label, &data, &out.len);
    out.allocations = t_allocations - before;
    if (log) out.traces = log->texts("AGPS_LIB_TRC");
  }
  if (label != nullptr) out.label = label;
  if (data != nullptr) out.bytes.assign(reinterpret_cast<char*>(data), out.len);
  pki_pem_data_release(label);
  pki_pem_data_release(data);
  const char* func = nullptr;
  const char* note = nullptr;
  int line = 0;
  int flags = 0;
  for (unsigned long code; (code = ERR_get_error_all(nullptr, &line, &func, &note, &flags)) != 0;) {
    out.queue.push_back({code, func != nullptr ? func : "", line,
                         note != nullptr && (flags & ERR_TXT_STRING) != 0 ? note : ""});
  }
  return out;
}

Outcome call(const std::string& text, uint32_t index, bool record_log = true) {
  return call(text.data(), static_cast<uint32_t>(text.size()), index, record_log);
}

// The designed re-read: the text copied to one of two buffers in turn, so that no call of the
// reference is at the address of the call before it.
class Designed {
 public:
  Outcome at(const std::string& text, uint32_t index, bool record_log = true) {
    std::string& copy = (flip_ = !flip_) ? a_ : b_;
    copy = text;
    return call(copy, index, record_log);
  }

 private:
  std::string a_ = std::string(64, 'a');
  std::string b_ = std::string(64, 'b');
  bool flip_ = false;
};

// The allocations of the designed read of a text's first block: a call that allocates more than
// twice as much read more than one block. The first call of a process allocates what OpenSSL
// sets up once, so the second one counts.
long one_block(const std::string& text) {
  Designed designed;
  designed.at(text, 0);
  return designed.at(text, 0).allocations;
}

std::string file(const char* name) { return tessra::test::read_file(fixture_path(name)); }

std::string bundle() { return tessra::test::read_file("/etc/ssl/certs/ca-certificates.crt"); }

constexpr const char* kEmptyCertificate =
    "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";

// `pem` with characters outside the base64 alphabet in the body line at about `at`.
std::string damaged_at(std::string pem, std::size_t at) {
  const std::size_t line = pem.find('\n', at) + 1;
  pem.replace(line + 5, 4, "!*?%");
  return pem;
}
std::string damaged(const std::string& pem) { return damaged_at(pem, 30); }

// Blocks of every kind: certificates, keys with header lines, refused labels, prose between.
std::string mixed() {
  return "# a bundle\r\n" + file("pem_walk/ca.pem") + file("pem_walk/ca_pub.pem") +
         "subject: prose between blocks\n" + file("pem_walk/ca_enc.pem") +
         file("pem_walk/leaf.pem") + file("pem_walk/ca.crl") + file("pem_walk/leaf_trad.pem") +
         file("pem_walk/leaf.key");
}

// The number of blocks the designed re-read finds before its first failure.
uint32_t readable_blocks(const std::string& text) {
  Designed designed;
  uint32_t n = 0;
  for (uint32_t r;
       (r = designed.at(text, n, false).result) == PKI_SUCCESS || r == PKI_ERROR_PEM_TYPE;)
    ++n;
  return n;
}

TEST(PemWalk, HooksAreInstalled) { ASSERT_TRUE(kHooksInstalled); }

// ---- Walks from 0 past the end ----

TEST(PemWalk, EveryIndexGivesTheDesignedAnswer) {
  const std::string cert = file("pem_walk/ca.pem");
  const std::string leaf = file("pem_walk/leaf.pem");
  std::string no_final_newline = cert + leaf;
  no_final_newline.pop_back();
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"Debian's CA bundle", bundle()},
      {"mixed blocks, refused labels, header lines", mixed()},
      {"damaged block in the middle", cert + leaf + damaged(cert) + leaf},
      {"empty body in the middle", cert + kEmptyCertificate + leaf},
      {"missing end line at the end", cert + leaf + cert.substr(0, cert.find("-----END"))},
      {"no final line feed", no_final_newline},
      {"long prose lines between blocks",
       cert + std::string(700, 'x') + "\n" + leaf + std::string(300, 'y') + cert},
      {"begin line in prose first", "see -----BEGIN CERTIFICATE- here\n" + cert + leaf},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint32_t readable = readable_blocks(c.text);
    ASSERT_GE(readable, 1u);
    const long single = one_block(c.text);
    std::vector<Outcome> walk;
    for (uint32_t index = 0; index <= readable + 2; ++index) walk.push_back(call(c.text, index));
    Designed designed;
    for (uint32_t index = 0; index < walk.size(); ++index) {
      SCOPED_TRACE(index);
      const Outcome want = designed.at(c.text, index);
      EXPECT_TRUE(walk[index].same_answer(want))
          << "walk:     " << describe(walk[index]) << "\ndesigned: " << describe(want);
      // Up to the first failure each call reads one block; the one after it reads from the start.
      if (index >= 1 && index <= readable) {
        EXPECT_LE(walk[index].allocations, 2 * single) << "read on";
      }
      // After it, a call reads every readable block again and then fails where the walk's call
      // at `readable` did: more than that call by at least one block's read.
      if (index >= 4 && index > readable) {
        EXPECT_GT(walk[index].allocations, walk[readable].allocations + single / 2)
            << "read from the start";
      }
    }
  }
}

// ---- Calls in any order ----

TEST(PemWalk, RepeatedSkippedAndBackwardIndexesReadFromTheStart) {
  const std::string text = mixed();
  const uint32_t blocks = readable_blocks(text);
  ASSERT_EQ(blocks, 7u);
  const long single = one_block(text);
  struct Step {
    uint32_t index;
    bool reads_on;  // the call before it ended in block index - 1 of this text
  };
  const Step kSteps[] = {
      {0, false}, {1, true},  {1, false},          {2, true},  {4, false},
      {5, true},  {3, false}, {3, false},          {0, false}, {1, true},
      {2, true},  {3, true},  {4, true},           {5, true},  {6, true},
      {7, true},  {8, false}, {7, false},          {0, false}, {6, false},
      {7, true},  {6, false}, {UINT32_MAX, false}, {0, false}, {UINT32_MAX, false},
  };
  std::vector<Outcome> walk;
  for (const Step& step : kSteps) walk.push_back(call(text, step.index));
  Designed designed;
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ", index " + std::to_string(kSteps[i].index));
    const Outcome want = designed.at(text, kSteps[i].index);
    EXPECT_TRUE(walk[i].same_answer(want))
        << "walk:     " << describe(walk[i]) << "\ndesigned: " << describe(want);
    if (kSteps[i].reads_on) {
      EXPECT_LE(walk[i].allocations, 2 * single);
    } else if (kSteps[i].index >= 4) {
      EXPECT_GT(walk[i].allocations, 2 * single);
    }
  }
}

TEST(PemWalk, AnotherTextOrLengthReadsFromTheStart) {
  const std::string text = mixed();
  const std::string other = file("pem_walk/leaf.pem") + text;
  const long single = one_block(text);
  Designed designed;
  for (uint32_t index = 0; index < 4; ++index) call(text, index);
  // The same pointer with a shorter length: the text ends inside block 4.
  const uint32_t cut = static_cast<uint32_t>(text.find(file("pem_walk/ca.crl")) + 40);
  const Outcome shorter = call(text.data(), cut, 4);
  EXPECT_TRUE(shorter.same_answer(designed.at(text.substr(0, cut), 4))) << describe(shorter);
  EXPECT_EQ(shorter.result, PKI_ERROR_DECODE);
  EXPECT_GT(shorter.allocations, 2 * single);
  // Another text in between: the first text's walk is not continued.
  for (uint32_t index = 0; index < 4; ++index) call(text, index);
  call(other, 0);
  const Outcome after_other = call(text, 4);
  EXPECT_TRUE(after_other.same_answer(designed.at(text, 4)));
  EXPECT_GT(after_other.allocations, 2 * single);
  // The other text, one block longer at the front, walks on its own.
  const Outcome other_1 = call(other, 1);
  const Outcome other_2 = call(other, 2);
  EXPECT_TRUE(other_2.same_answer(designed.at(other, 2)));
  EXPECT_LE(other_2.allocations, 2 * single);
  EXPECT_TRUE(other_1.same_answer(designed.at(other, 1)));
}

// ---- A caller that changes its text between two calls ----

TEST(PemWalk, ChangedTextIsNeverServedAStalePosition) {
  const std::string original = bundle();
  const long single = one_block(original);
  constexpr uint32_t kWalked = 10;  // blocks 0..9 are read before the change
  // Where block `index` of the original begins.
  const auto block_start = [&](uint32_t index) {
    std::size_t at = 0;
    for (uint32_t i = 0; i <= index; ++i) at = original.find("-----BEGIN", i == 0 ? 0 : at + 1);
    return at;
  };
  struct Case {
    const char* name;
    std::string (*change)(const std::string& text, std::size_t last, std::size_t next);
    bool reads_on;  // the change lies after the position reached, so reading on is right
  };
  const Case kCases[] = {
      {"another bundle of the same length in the buffer",
       [](const std::string& text, std::size_t, std::size_t) {
         // The blocks from the 20th on first, then the others: the same length, other bytes.
         const std::size_t at = [&] {
           std::size_t p = 0;
           for (int i = 0; i < 20; ++i) p = text.find("-----BEGIN", p + 1);
           return p;
         }();
         return text.substr(at) + text.substr(0, at);
       },
       false},
      {"the block read last damaged",
       [](const std::string& text, std::size_t last, std::size_t) {
         return text.substr(0, last) + damaged(text.substr(last));
       },
       false},
      {"the first begin line broken",
       [](const std::string& text, std::size_t, std::size_t) {
         std::string changed = text;
         changed[changed.find("BEGIN")] = 'X';
         return changed;
       },
       false},
      {"a line feed of the block read last removed",
       [](const std::string& text, std::size_t last, std::size_t) {
         std::string changed = text;
         const std::size_t line = changed.find('\n', last + 100);
         changed.erase(line, 1);
         return changed + "\n";
       },
       false},
      {"the next block damaged",
       [](const std::string& text, std::size_t, std::size_t next) {
         return text.substr(0, next) + damaged(text.substr(next));
       },
       true},
      {"text after the next block changed",
       [](const std::string& text, std::size_t, std::size_t next) {
         std::string changed = text;
         changed.replace(changed.find("-----BEGIN", next + 1), 10, "----------");
         return changed;
       },
       true},
  };
  const std::size_t last = block_start(kWalked - 1);
  const std::size_t next = block_start(kWalked);
  Designed designed;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string buffer = original;
    for (uint32_t index = 0; index < kWalked; ++index) ASSERT_EQ(call(buffer, index).result, 0u);
    const std::string changed = c.change(original, last, next);
    ASSERT_EQ(changed.size(), buffer.size());
    ASSERT_NE(changed, original);
    std::memcpy(buffer.data(), changed.data(), changed.size());  // in place, same pointer
    const Outcome got = call(buffer, kWalked);
    const Outcome want = designed.at(changed, kWalked);
    EXPECT_TRUE(got.same_answer(want))
        << "walk:     " << describe(got) << "\ndesigned: " << describe(want);
    if (c.reads_on) {
      EXPECT_LE(got.allocations, 2 * single);
    } else {
      EXPECT_GT(got.allocations, 2 * single);
    }
    // And the walk goes on from the changed text's own answer.
    const Outcome then = call(buffer, kWalked + 1);
    EXPECT_TRUE(then.same_answer(designed.at(changed, kWalked + 1))) << describe(then);
  }
}

// ---- Threads ----

TEST(PemWalk, ThreadsWalkOnTheirOwn) {
  SKIP_UNDER_EMULATION();
  const std::string texts[] = {bundle(), mixed()};
  // What the designed re-read gives for each index of each text, without trace lines (one log
  // recorder serves one thread).
  std::vector<Outcome> want[2];
  Designed designed;
  for (int t = 0; t < 2; ++t) {
    const uint32_t n = readable_blocks(texts[t]) + 2;
    for (uint32_t index = 0; index < n; ++index)
      want[t].push_back(designed.at(texts[t], index, false));
  }
  const long single = one_block(texts[1]);
  // Four threads: two on each text (the same buffer), interleaving their calls.
  std::vector<std::string> failures[4];
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const int t = w % 2;
      for (int round = 0; round < 3; ++round) {
        for (uint32_t index = 0; index < want[t].size(); ++index) {
          const Outcome got = call(texts[t], index, false);
          if (!got.same_answer(want[t][index])) {
            failures[w].push_back("index " + std::to_string(index) + ": " + describe(got));
          }
          if (index >= 1 && index + 2 < want[t].size() && got.allocations > 2 * single * 4) {
            failures[w].push_back("index " + std::to_string(index) + " read from the start");
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int w = 0; w < 4; ++w) {
    SCOPED_TRACE(w);
    EXPECT_TRUE(failures[w].empty()) << failures[w].front();
  }
}

}  // namespace
