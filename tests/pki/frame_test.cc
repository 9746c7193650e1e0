// SPDX-License-Identifier: Apache-2.0
// The PKI frame: start-up, contexts, owned buffers and their release, list and file utilities.

#include <android/log.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "log_capture.h"
#include "pki.h"
#include "pki_internal.h"
#include "platform.h"
#include "qel_sync.h"
#include "temp_dir.h"

namespace {

using tessra::test::LogCapture;
using tessra::test::TempDir;

// Calls the toolkit's start-up, buffer, list and file helpers directly and compares their return
// codes, outputs and log lines with fixed expectations. Tests that expect a failed assertion open
// a LogCapture before the call, then count error lines by source prefix with asserts. Record sizes
// and offsets go through on32_64, so one set of tests serves both pointer widths. The library
// mutex and the algorithm tables belong to the whole process, so the start-up tests call
// pki_lib_init themselves and do not rely on running first.
constexpr char kAssertPrefixPki[] = "sys assert!!!! adaptation/pki/src/pki (";
// The space and bracket after the file name keep the two prefixes apart: a line from pki_util does
// not begin with "pki (", so each count belongs to one source.
constexpr char kAssertPrefixUtil[] = "sys assert!!!! adaptation/pki/src/pki_util (";

// asserts counts the failed-assertion lines logged with `prefix`.
std::size_t asserts(const LogCapture& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& line : log.with_tag("QelAgps")) {
    // Searching backwards from position 0 can match only at the start of the text, so a line that
    // merely quotes the prefix further on is not counted.
    if (line.priority == ANDROID_LOG_ERROR && line.text.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// on32_64 picks the expectation of this build's pointer width: the 32-bit target or a 64-bit host.
constexpr std::size_t on32_64(std::size_t bits32, std::size_t bits64) {
  // Any other pointer width stops the build here; without this it would silently take the 64-bit
  // numbers.
  static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
  return sizeof(void*) == 4 ? bits32 : bits64;
}

// The numbers fix the binary layout that other code relies on. On 32 bits pki_data_rec is 4 + 4 =
// 8 bytes; on 64 bits the length at offset 8 ends at 12 and padding brings the record to 16.
TEST(PkiRecords, LayoutOfThisPointerWidth) {
  EXPECT_EQ(sizeof(pki_data_rec), on32_64(8, 16));
  EXPECT_EQ(offsetof(pki_data_rec, len), on32_64(4, 8));
  EXPECT_EQ(sizeof(pki_x509_rec), on32_64(12, 24));
  EXPECT_EQ(offsetof(pki_x509_rec, der), 0u);
  EXPECT_EQ(offsetof(pki_x509_rec, x509), on32_64(8, 16));
  // These offsets are the same on both widths: month starts after two bytes, and reserved at 7 is
  // the last byte of the eight.
  EXPECT_EQ(sizeof(pki_time_rec), 8u);
  EXPECT_EQ(offsetof(pki_time_rec, month), 2u);
  EXPECT_EQ(offsetof(pki_time_rec, second), 6u);
  EXPECT_EQ(offsetof(pki_time_rec, reserved), 7u);
  EXPECT_EQ(sizeof(pki_name_rec), on32_64(112, 176));
  EXPECT_EQ(offsetof(pki_name_rec, len), on32_64(4, 8));
  // attr_value and attr_wide each span 13 pointers: 8 + 13 * 4 = 60 and 60 + 52 = 112 on 32 bits,
  // 16 + 13 * 8 = 120 and 120 + 104 = 176 on 64 bits. A new attribute moves the second offset and
  // the total.
  EXPECT_EQ(offsetof(pki_name_rec, attr_value), on32_64(8, 16));
  EXPECT_EQ(offsetof(pki_name_rec, attr_wide), on32_64(60, 120));
  EXPECT_EQ(sizeof(pki_list_elem), on32_64(4, 8));
}

TEST(PkiFrame, InitCreatesTheLibraryMutex) {
  pki_lib_init();
  EXPECT_NE(pki_lib_mutex_id, nullptr);
  // This holds only while kal_create_mutex hands out the same handle again, here even under
  // another name.
  EXPECT_EQ(pki_lib_mutex_id, kal_create_mutex("any"));
}

TEST(PkiFrame, EveryContextIsNullAndTheAlgorithmsAreMarkedLoaded) {
  pki_lib_init();
  // The second round runs with the tables already loaded, so creating a context again must give
  // the same answers.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    pki_context context = &context;  // anything but null
    EXPECT_EQ(pki_context_new(&context), PKI_SUCCESS);
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(tessra::pki::algorithms_loaded());
    // The context is null by now, so this also checks that releasing a null context is accepted.
    pki_context_release(context);
  }
}

// Threads that start the toolkit at the same moment each come back with the algorithm tables
// loaded (the others wait for the one that loads them) and decode a certificate at once.
TEST(PkiFrame, StartUpFromManyThreadsAtOnce) {
  SKIP_UNDER_EMULATION();
  std::vector<uint8_t> der;
  {
    // The certificate is turned from PEM into DER once, before any thread exists. The workers then
    // only read der, which needs no lock, and a failed ASSERT can still return without leaving
    // threads unjoined.
    std::FILE* file = std::fopen(tessra::test::fixture_path("peers/server.pem").c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    // Closed before the null check, because a failing ASSERT leaves the function at once.
    std::fclose(file);
    ASSERT_NE(cert, nullptr);
    // A null start pointer makes i2d_X509 allocate the buffer itself, so it has to go back through
    // OPENSSL_free after the copy.
    unsigned char* bytes = nullptr;
    const int len = i2d_X509(cert, &bytes);
    X509_free(cert);
    ASSERT_GT(len, 0);
    der.assign(bytes, bytes + len);
    OPENSSL_free(bytes);
  }
  constexpr int kThreads = 8;
  // The barrier opens when kThreads threads have arrived, so it must be built with the number of
  // threads started below; with fewer threads they would wait forever.
  std::barrier<> start(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Capturing by reference is sound because the threads are joined before der, start and ready
    // go out of scope.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      pki_lib_init();
      pki_context context = &context;
      // A worker reports a failure only by not raising ready; the main thread compares the count
      // after the joins.
      if (pki_context_new(&context) != PKI_SUCCESS || context != nullptr ||
          !tessra::pki::algorithms_loaded()) {
        return;
      }
      pki_x509_rec* x509 = nullptr;
      pki_name_rec* subject = nullptr;
      if (pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &x509) ==
              PKI_SUCCESS &&
          pki_x509_get_subject(x509, &subject) == PKI_SUCCESS) {
        ++ready;
      }
      // Both pointers start as null and the releases run after a failed decode too, so each path
      // gives back what it obtained.
      pki_name_release(&subject);
      pki_x509_release(&x509);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ready.load(), kThreads);
  EXPECT_EQ(pki_lib_mutex_id, kal_create_mutex("any"));
}

TEST(PkiFrame, ErrConvertIsAlwaysFailure) {
  // Even 0 converts to a failure, so the converted code cannot be used to find out whether an
  // error happened.
  for (uint32_t error : {0u, 1u, 12u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(error);
    EXPECT_EQ(pki_err_convert(error), PKI_ERROR_FAILURE);
  }
}

TEST(PkiInitData, CopiesAndReportsTheLength) {
  // The zero byte in the middle shows that the copy goes by the length and does not stop as a
  // string copy would.
  const uint8_t source[] = {1, 2, 3, 0, 5};
  uint8_t* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(pki_init_data(source, sizeof source, &data, &len), 1u);
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data, source);
  EXPECT_EQ(len, sizeof source);
  EXPECT_EQ(std::memcmp(data, source, sizeof source), 0);
  pki_lib_data_release(data);

  // Without a data address only the length is reported.
  len = 0;
  EXPECT_EQ(pki_init_data(source, 3, nullptr, &len), 1u);
  EXPECT_EQ(len, 3u);
}

TEST(PkiInitData, NothingToCopyIsAssertedAndCopiesNothing) {
  const uint8_t source[] = {9};
  struct Case {
    const uint8_t* src;
    uint32_t len;
  };
  // A missing source, a zero length and both together are refused in the same way.
  for (const Case& c : {Case{nullptr, 4}, Case{source, 0}, Case{nullptr, 0}}) {
    SCOPED_TRACE(c.len);
    // A fresh capture for each case, so the expected count of 1 is not mixed with the lines of
    // earlier cases.
    LogCapture log;
    auto* data = reinterpret_cast<uint8_t*>(&log);  // must be overwritten
    uint32_t len = 77;
    EXPECT_EQ(pki_init_data(c.src, c.len, &data, &len), 0u);
    EXPECT_EQ(data, nullptr);
    // The length is reported even though nothing was copied: the case {nullptr, 4} ends with null
    // data and a length of 4. Callers must go by the return value or the pointer, not by the
    // length.
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(asserts(log, kAssertPrefixPki), 1u) << log.dump();
  }
}

TEST(PkiDataRelease, FiveNamesOneEntry) {
  using Release = void (*)(void*);
  const Release names[] = {pki_lib_data_release, pki_x509_data_release, pki_pem_data_release,
                           pki_pkcs8key_data_release, pki_validate_data_release};
  for (Release release : names) {
    // Equal addresses mean that a buffer from one family may be released under any of the five
    // names. Giving one name a function of its own would break that.
    EXPECT_EQ(release, names[0]);
    release(nullptr);  // nothing happens
    release(OPENSSL_malloc(16));
  }
}

TEST(PkiUtil, AsciiTest) {
  struct Case {
    const char* text;
    uint32_t ascii;
  };
  // The border lies between 0x7f, the highest byte accepted, and 0x80, the lowest refused. An
  // empty string counts as ASCII, a null pointer does not.
  const Case kCases[] = {
      {"", 1},
      {"plain 7-bit text ~\x7f", 1},
      {"Zo\xc3\xab", 0},         // two-byte UTF-8
      {"\xe2\x82\xac", 0},       // three bytes
      {"a\xf0\x9f\x98\x80", 0},  // four bytes
      {"\x80", 0},
      {"ok\0\xff", 1},  // the test stops at the terminator
      {nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    EXPECT_EQ(pki_util_utf8_is_ascii_string(c.text), c.ascii);
  }
}

// A record of the caller's own, linked through its first field.
struct Item {
  // Must stay the first field: the list functions see only the element's address and write the
  // link there, so with value in front they would overwrite it.
  Item* next = nullptr;
  int value = 0;
};

// Needs a list that ends in null; an empty list gives an empty vector.
std::vector<int> values(Item* head) {
  std::vector<int> out;
  for (Item* p = head; p != nullptr; p = p->next) out.push_back(p->value);
  return out;
}

TEST(PkiList, AttachAppendsAtTheEnd) {
  Item items[4] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}, {nullptr, 4}};
  Item* head = nullptr;
  pki_util_list_attach_elem_to_end(&head, &items[0]);
  // The first attach to an empty list stores the caller's own element in head. Nothing is copied,
  // so the elements must outlive the list.
  EXPECT_EQ(head, &items[0]);
  for (int i = 1; i < 4; ++i) pki_util_list_attach_elem_to_end(&head, &items[i]);
  EXPECT_EQ(values(head), (std::vector<int>{1, 2, 3, 4}));
}

TEST(PkiList, Detach) {
  struct Case {
    const char* what;
    int detach;  // index of the item to detach; 4 is an item outside the list
    uint32_t result;
    std::vector<int> left;
  };
  const Case kCases[] = {
      {"head", 0, 1, {2, 3, 4}},
      {"middle", 2, 1, {1, 2, 4}},
      {"last", 3, 1, {1, 2, 3}},
      {"not in the list", 4, 0, {1, 2, 3, 4}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, since attaching and detaching change the links.
    Item items[5] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}, {nullptr, 4}, {nullptr, 5}};
    Item* head = nullptr;
    // Only the first four are linked, which leaves items[4] as the stranger for the last case.
    for (int i = 0; i < 4; ++i) pki_util_list_attach_elem_to_end(&head, &items[i]);
    // Saved before the call to compare afterwards. With index 2 detached the list reads 1, 2, 4,
    // yet the detached item still points at item 4, so a walk started from it runs back into the
    // list.
    Item* const old_next = items[c.detach].next;
    EXPECT_EQ(pki_util_list_detach_elem_from_list(&head, &items[c.detach]), c.result);
    EXPECT_EQ(values(head), c.left);
    EXPECT_EQ(items[c.detach].next, old_next);  // the detached element keeps its link
  }

  Item lonely{nullptr, 9};
  Item* empty = nullptr;
  EXPECT_EQ(pki_util_list_detach_elem_from_list(&empty, &lonely), 0u);
  EXPECT_EQ(empty, nullptr);
}

TEST(PkiList, NullArgumentsAreAssertedAndChangeNothing) {
  LogCapture log;
  Item item{nullptr, 1};
  Item* head = nullptr;
  pki_util_list_attach_elem_to_end(nullptr, &item);
  pki_util_list_attach_elem_to_end(&head, nullptr);
  EXPECT_EQ(pki_util_list_detach_elem_from_list(nullptr, &item), 0u);
  EXPECT_EQ(pki_util_list_detach_elem_from_list(&head, nullptr), 0u);
  EXPECT_EQ(head, nullptr);
  // Four calls, one assertion each, logged by pki_util and therefore counted with the other
  // prefix.
  EXPECT_EQ(asserts(log, kAssertPrefixUtil), 4u) << log.dump();
}

TEST(PkiFile, ExistsWhenItOpensReadOnly) {
  TempDir dir;
  const std::string present = dir.write("present.crt", "x");
  EXPECT_EQ(pki_util_file_exist(present.c_str()), 1u);
  EXPECT_EQ(pki_util_file_exist(dir.file("absent.crt").c_str()), 0u);
  // A null path is answered like an absent file.
  EXPECT_EQ(pki_util_file_exist(nullptr), 0u);
}

TEST(PkiFolder, SetupOutputFolder) {
  struct Case {
    std::string folder;
    uint32_t result;
    std::string text;  // what the buffer holds afterwards
  };
  // The longest result leaves room for the link name and the terminator: 250 + 10 + 1 = 261.
  static_assert(PKI_FILEIO_PATH_SIZE - 1 - PKI_FILEIO_LINK_NAME_LEN == 250);
  // A folder of 249 characters plus its separator makes 250, the limit; one of 250 would need 251.
  // With its separator already present, an input of 250 characters is still accepted.
  const std::string long_249(249, 'd');
  const std::string long_250(250, 'd');
  const std::string long_259(259, 'd');
  const Case kCases[] = {
      {"/data/certs", 12, "/data/certs/"},
      {"/data/certs/", 12, "/data/certs/"},
      {"C:\\certs\\", 9, "C:\\certs/"},  // the trailing backslash becomes the separator
      {"/data/certs\\", 12, "/data/certs/"},
      {"a", 2, "a/"},
      {"", 0, ""},
      {long_249, 250, long_249 + "/"},
      {long_249 + "/", 250, long_249 + "/"},
      {long_249 + "\\", 250, long_249 + "/"},
      {long_250, 0, ""},  // no room for its separator and a link name
      {long_250 + "/", 0, ""},
      {long_259, 0, ""},  // would fit the buffer alone, but the link name would be cut
      {long_259 + "/", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.folder);
    // The eight bytes past PKI_FILEIO_PATH_SIZE keep a small overrun inside the vector.
    std::vector<char> out(PKI_FILEIO_PATH_SIZE + 8, '\0');
    EXPECT_EQ(pki_fileio_setup_output_folder(c.folder.c_str(), out.data()), c.result);
    EXPECT_EQ(std::string(out.data()), c.text);
    // Nothing lands past the text, and never past the path buffer.
    EXPECT_EQ(out[c.text.size()], '\0');
  }
  char untouched[4] = {'k', 'e', 'e', 'p'};
  EXPECT_EQ(pki_fileio_setup_output_folder(nullptr, untouched), 0u);
  // The array has no terminator, so the comparison names its length of 4.
  EXPECT_EQ(std::string(untouched, 4), "keep");
  EXPECT_EQ(pki_fileio_setup_output_folder("/x", nullptr), 0u);
}

TEST(PkiFolder, FolderAndNameReachTheFileAsOnePath) {
  TempDir dir;
  dir.write("certs/1a2b3c4d.0", "link");
  // A real folder of the longest accepted length, 249 characters before its separator.
  ASSERT_LT(dir.path().size(), 240u) << "temporary directory path too long";
  std::string deep;
  // Splits the remaining length into nested folder names. With 229 left the names have 100, 100
  // and 26 characters, each with a slash: 101 + 101 + 27 = 229. Cutting 100 only above 110 leaves
  // at least 10 for the next round, never a lone 1 that would give an empty name.
  for (std::size_t left = 249 - dir.path().size(); left > 0;) {
    ASSERT_GE(left, 2u);
    const std::size_t part = left > 110 ? 100 : left - 1;
    deep += "/" + std::string(part, 'e');
    left -= part + 1;
  }
  const std::string long_folder = dir.path() + deep;
  ASSERT_EQ(long_folder.size(), 249u);
  // The leading slash is dropped because write takes a name relative to the temporary directory.
  dir.write(deep.substr(1) + "/1a2b3c4d.0", "link");
  for (const std::string& folder : {dir.file("certs"), dir.file("certs") + "/",
                                    dir.file("certs") + "\\", long_folder, long_folder + "\\"}) {
    SCOPED_TRACE(folder);
    char path[PKI_FILEIO_PATH_SIZE] = {};
    const uint32_t at = pki_fileio_setup_output_folder(folder.c_str(), path);
    ASSERT_GT(at, 0u);
    // Eight hex digits, a dot and one digit make "1a2b3c4d.0", 10 characters. For the long folder
    // that is 250 + 10 = 260, and the terminator takes the last byte of the buffer.
    const int name = std::snprintf(path + at, sizeof path - at, "%08lx.%d", 0x1a2b3c4dul, 0);
    EXPECT_EQ(name, static_cast<int>(PKI_FILEIO_LINK_NAME_LEN));
    EXPECT_EQ(std::strlen(path), at + PKI_FILEIO_LINK_NAME_LEN) << "the name was cut";
    EXPECT_EQ(pki_util_file_exist(path), 1u) << path;
  }
}

}  // namespace
