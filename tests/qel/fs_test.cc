// SPDX-License-Identifier: Apache-2.0
#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform.h"
#include "qel_fs.h"
#include "qel_internal.h"
#include "temp_dir.h"

namespace {

using tessra::test::LogCapture;
using tessra::test::LogLine;
using tessra::test::read_file;
using tessra::test::TempDir;

// Runs the FS_* calls on real files in a temporary directory and checks both what is left on disk
// and what is logged. FS_Open turns a path and flags into an int32_t handle, which the read,
// write, size and close calls then take. A failed file open gives -1 and a failed directory open
// gives 0, so the tests compare with different values. FS_Read and FS_Write return FS_NO_ERROR
// even when they fail, and the outcome is in the count they store. LogCapture and ScopedUmask act
// by scope and must exist before the calls they are meant for.
constexpr const char* kTag = "QelAgps";

// Sets the process umask for the life of the object, so that permissions are checked exactly.
class ScopedUmask {
 public:
  // umask() installs the new mask and returns the previous one, so one call both sets and saves.
  // The mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// The mask 07777 strips the file type and keeps the permission, set-id and sticky bits: a mode of
// 0100640 gives 0640. When stat fails the result is all ones, which no masked mode can equal.
mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The count includes ".", ".." and the descriptor that opendir itself uses, so it is higher than
// the real number. It is meaningful only when compared with another result of this function.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  if (DIR* fds = ::opendir("/proc/self/fd"); fds != nullptr) {
    while (::readdir(fds) != nullptr) ++count;
    ::closedir(fds);
  }
  return count;
}

// The trace of FS_Read for a count pointer, as the platform prints addresses (low 32 bits).
std::string read_trace(int32_t fd, int32_t length, const int32_t* count_ptr, int32_t count) {
  char line[128];
  std::snprintf(line, sizeof line, " -> FS_Read(): fd(%d) Length(%d), pRead(0x%x), nRead(%d)", fd,
                length, static_cast<unsigned>(reinterpret_cast<uintptr_t>(count_ptr)), count);
  return line;
}

// Reads from the current position in pieces of up to 64 bytes and leaves the position at the end.
// A count of 0 (end of file) or -1 (error) stops the loop, and what was collected so far is
// returned.
std::string read_all(int32_t fd) {
  std::string out;
  char buffer[64];
  for (;;) {
    // Preset to -1 so that a call that stored no count would end the loop instead of appending old
    // data.
    int32_t count = -1;
    EXPECT_EQ(FS_Read(fd, buffer, sizeof buffer, &count), FS_NO_ERROR);
    if (count <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(count));
  }
}

TEST(FsOpenFile, MissingFileWithoutCreateFailsAndLogsThePath) {
  TempDir dir;
  const std::string path = dir.file("missing.pem");
  // Neither value has the create flag, so the open must fail with 2 (ENOENT) and leave no file
  // behind.
  for (uint32_t flags : {FS_FLAG_READ_ONLY, 0u}) {
    SCOPED_TRACE(flags);
    LogCapture log;
    EXPECT_EQ(FS_Open(path.c_str(), flags), -1);
    char first[256];
    std::snprintf(first, sizeof first, "FS_Open[FILE]: %s flg(0x%x)", path.c_str(), flags);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                               {ANDROID_LOG_DEBUG, kTag, first},
                               {ANDROID_LOG_ERROR, kTag, "  -> file[" + path + "] open err(2)"}}));
    EXPECT_FALSE(tessra::test::file_exists(path));
  }
}

TEST(FsOpenFile, FlagsChooseAccessCreationAndTruncation) {
  struct Case {
    uint32_t flags;
    bool writable;
    bool emptied;
  };
  constexpr Case kCases[] = {
      {FS_FLAG_READ_ONLY, false, false},
      {0, true, false},
      {FS_FLAG_CREATE, true, true},
      {FS_FLAG_CREATE | FS_FLAG_READ_ONLY, true, true},    // create wins: read-write
      {FS_FLAG_READ_ONLY | 0x1 | 0x200000, false, false},  // unknown bits are ignored
      {0x4 | 0x80000000u, true, false},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags);
    // Written anew for each case, because the previous one may have emptied or extended the file.
    const std::string path = dir.write("data.bin", "abc");
    LogCapture log;
    const int32_t fd = FS_Open(path.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(log.contains(kTag, ANDROID_LOG_DEBUG, "  -> file fd(" + std::to_string(fd) + ")"));
    // Reading to the end also moves the position there, so the write below appends. With flags 0
    // the file ends as "abcXY", and with the create flag, which empties it first, as "XY".
    EXPECT_EQ(read_all(fd), c.emptied ? "" : "abc");
    int32_t written = 0;
    FS_Write(fd, "XY", 2, &written);
    EXPECT_EQ(written, c.writable ? 2 : -1);
    // 9 is EBADF, the error for writing to a descriptor opened for reading only.
    EXPECT_EQ(log.contains(kTag, ANDROID_LOG_ERROR, "write err: 9"), !c.writable);
    EXPECT_EQ(FS_Close(fd), FS_NO_ERROR);
    EXPECT_EQ(read_file(path), std::string(c.emptied ? "" : "abc") + (c.writable ? "XY" : ""));
  }
}

TEST(FsOpenFile, CreateMakesAnEmptyFileWithMode0660BeforeTheUmask) {
  TempDir dir;
  struct Case {
    mode_t umask;
    mode_t expected;
  };
  // The umask takes bits away from 0660: with 027 the group loses write, which leaves 0640.
  for (const Case& c : {Case{0, 0660}, Case{027, 0640}}) {
    SCOPED_TRACE(c.umask);
    // The mode is applied only when a file is created, so each case needs a name of its own:
    // "new0" and, as 027 is 23 in decimal, "new23".
    const std::string path = dir.file("new" + std::to_string(c.umask));
    ScopedUmask mask(c.umask);
    const int32_t fd = FS_Open(path.c_str(), FS_FLAG_CREATE);
    ASSERT_GE(fd, 0);
    FS_Close(fd);
    EXPECT_EQ(permissions(path), c.expected);
    EXPECT_EQ(read_file(path), "");
  }
}

TEST(FsOpenFile, NullPathFailsWithoutTouchingAnything) {
  LogCapture log;
  // A null path gives the same results as other failures: -1 for a file and 0 for a directory. The
  // 14 in the log lines is EFAULT, the system's answer to a bad address.
  EXPECT_EQ(FS_Open(nullptr, FS_FLAG_CREATE), -1);
  EXPECT_EQ(FS_Open(nullptr, FS_FLAG_DIRECTORY | FS_FLAG_CREATE), 0);
  FS_CreateDir(nullptr);
  EXPECT_TRUE(log.contains(kTag, ANDROID_LOG_ERROR, "  -> file[(null)] open err(14)"));
  EXPECT_TRUE(log.contains(kTag, ANDROID_LOG_ERROR, "mkdir err: 14"));
}

TEST(FsOpenDirectory, MissingDirectoryWithoutCreateGivesZeroAndMakesNothing) {
  TempDir dir;
  const std::string path = dir.file("certs");
  LogCapture log;
  EXPECT_EQ(FS_Open(path.c_str(), FS_FLAG_DIRECTORY), 0);
  // Directory opens log the call as a warning and the failure as debug, while file opens log the
  // call as debug and the failure as an error.
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{ANDROID_LOG_WARN, kTag, "FS_Open[DIR]: " + path + " flg(0x800)"},
                                  {ANDROID_LOG_DEBUG, kTag, "    -> opendir err(2)"}}));
  EXPECT_FALSE(tessra::test::file_exists(path));
}

TEST(FsOpenDirectory, CreateMakesTheDirectoryWithMode0770AndOpensIt) {
  TempDir dir;
  const std::string path = dir.file("certs");
  // With an empty umask the directory keeps the full 0770 that is checked below.
  ScopedUmask mask(0);
  LogCapture log;
  const int32_t handle = FS_Open(path.c_str(), FS_FLAG_DIRECTORY | FS_FLAG_CREATE);
  EXPECT_NE(handle, 0);
  EXPECT_TRUE(is_directory(path));
  EXPECT_EQ(permissions(path), 0770u);
  const std::vector<LogLine> lines = log.lines();
  // The size is asserted first because the checks below index the list. The four lines also fix
  // the order: try to open, fail with 2, create the directory, open again.
  ASSERT_EQ(lines.size(), 4u) << log.dump();
  EXPECT_EQ(lines[0], (LogLine{ANDROID_LOG_WARN, kTag, "FS_Open[DIR]: " + path + " flg(0x10800)"}));
  EXPECT_EQ(lines[1], (LogLine{ANDROID_LOG_DEBUG, kTag, "    -> opendir err(2)"}));
  EXPECT_EQ(lines[2], (LogLine{ANDROID_LOG_WARN, kTag, "FS_CreateDir: " + path}));
  EXPECT_EQ(lines[3].priority, ANDROID_LOG_DEBUG);
  // The stream address between these two parts changes from run to run, so only the start and the
  // end of the line are compared.
  EXPECT_TRUE(lines[3].text.starts_with("      -> opendir fd(0x")) << lines[3].text;
  EXPECT_TRUE(lines[3].text.ends_with(") ok after creating")) << lines[3].text;
  // The handle counts as a directory handle from the open until FS_Close, and no longer.
  EXPECT_TRUE(tessra::qel::is_directory_handle(handle));
  FS_Close(handle);
  EXPECT_FALSE(tessra::qel::is_directory_handle(handle));
}

TEST(FsOpenDirectory, ExistingDirectoryOpensAtOnce) {
  TempDir dir;
  for (uint32_t flags : {FS_FLAG_DIRECTORY, FS_FLAG_DIRECTORY | FS_FLAG_CREATE}) {
    SCOPED_TRACE(flags);
    LogCapture log;
    const int32_t handle = FS_Open(dir.path().c_str(), flags);
    EXPECT_NE(handle, 0);
    const std::vector<LogLine> lines = log.lines();
    // Two lines even with the create flag: the first attempt to open succeeds, so no FS_CreateDir
    // line may appear.
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_TRUE(lines[1].text.starts_with("  -> opendir fd(0x")) << lines[1].text;
    FS_Close(handle);
  }
}

// logged_stream returns the stream address that an "opendir fd(%p)" line of `log` names, 0 when
// there is none.
uintptr_t logged_stream(const LogCapture& log) {
  for (const std::string& text : log.texts(kTag)) {
    const std::size_t at = text.find("opendir fd(");
    if (at == std::string::npos) continue;
    // 11 is the length of "opendir fd(". In base 16 strtoull accepts the leading 0x and stops at
    // the closing bracket.
    return static_cast<uintptr_t>(std::strtoull(text.c_str() + at + 11, nullptr, 16));
  }
  return 0;
}

TEST(FsOpenDirectory, HandleCarriesTheStreamOrItsDescriptor) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    uint32_t flags;
  };
  // "present" is made here in advance, while "made" is only a path that FS_Open has to create. The
  // two cases cover the open at the first attempt and the open after creating.
  const Case kCases[] = {
      {"existing", dir.mkdir("present"), FS_FLAG_DIRECTORY},
      {"created", dir.file("made"), FS_FLAG_DIRECTORY | FS_FLAG_CREATE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const int32_t handle = FS_Open(c.path.c_str(), c.flags);
    ASSERT_NE(handle, 0);
    const uintptr_t stream = logged_stream(log);
    ASSERT_NE(stream, 0u) << log.dump();
#if UINTPTR_MAX == 0xFFFFFFFF
    // 32-bit pointers: the handle is the stream itself, bit for bit.
    EXPECT_EQ(static_cast<uint32_t>(handle), static_cast<uint32_t>(stream));
#else
    // Wider pointers are not cut to 32 bits: the handle is a descriptor of that directory.
    struct stat by_handle {};
    struct stat by_path {};
    ASSERT_EQ(::fstat(handle, &by_handle), 0);
    ASSERT_EQ(::stat(c.path.c_str(), &by_path), 0);
    // An inode number is unique only within one file system, so the device is compared as well.
    EXPECT_EQ(by_handle.st_ino, by_path.st_ino);
    EXPECT_EQ(by_handle.st_dev, by_path.st_dev);
#endif
    EXPECT_TRUE(tessra::qel::is_directory_handle(handle));
    EXPECT_EQ(FS_Close(handle), FS_NO_ERROR);
    EXPECT_FALSE(tessra::qel::is_directory_handle(handle));
  }
}

TEST(FsOpenDirectory, FailuresAfterCreatingAreReported) {
  TempDir dir;
  const std::string file = dir.write("plain", "x");
  struct Case {
    std::string path;
    std::string mkdir_line;
    int mkdir_priority;
    std::string last_line;
  };
  // Opening is tried again even when creating failed, so the last line carries the error of that
  // second attempt. With a missing parent both steps give 2 (ENOENT). With a plain file in the way
  // mkdir reports EEXIST, which covers an entry of any type, and opening then gives 20 (ENOTDIR).
  const Case kCases[] = {
      {dir.file("no/such/parent"), "mkdir err: 2", ANDROID_LOG_ERROR,
       "      -> opendir errno(2) No such file or directory after creating"},
      {file, "EEXIST --> dir already exists", ANDROID_LOG_WARN,
       "      -> opendir errno(20) Not a directory after creating"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    EXPECT_EQ(FS_Open(c.path.c_str(), FS_FLAG_DIRECTORY | FS_FLAG_CREATE), 0);
    EXPECT_TRUE(log.contains(kTag, c.mkdir_priority, c.mkdir_line)) << log.dump();
    EXPECT_EQ(log.lines().back(), (LogLine{ANDROID_LOG_DEBUG, kTag, c.last_line}));
  }
  EXPECT_EQ(read_file(file), "x");
}

TEST(FsOpenDirectory, HandlesAreDistinctAndCloseReleasesTheirStreams) {
  TempDir dir;
  // Taken before the first open, so that the comparison at the end shows whether a descriptor was
  // left open.
  const std::size_t before = open_descriptor_count();
  std::vector<int32_t> handles;
  for (int i = 0; i < 50; ++i) {
    const std::string path = dir.mkdir("d" + std::to_string(i));
    handles.push_back(FS_Open(path.c_str(), FS_FLAG_DIRECTORY));
    ASSERT_NE(handles.back(), 0);
  }
  // A file handle held beside the 50 directory handles. FS_Close takes both kinds and has only the
  // number to tell them apart, so the values must not overlap.
  const int32_t file = FS_Open(dir.write("f", "content").c_str(), FS_FLAG_READ_ONLY);
  ASSERT_GE(file, 0);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_NE(handles[i], file);
    for (std::size_t j = i + 1; j < handles.size(); ++j) EXPECT_NE(handles[i], handles[j]);
  }
  for (int32_t handle : handles) EXPECT_EQ(FS_Close(handle), FS_NO_ERROR);
  // Closing the directories left the file alone.
  EXPECT_EQ(read_all(file), "content");
  FS_Close(file);
  EXPECT_EQ(open_descriptor_count(), before);
}

// The table of open directories is fixed: one open beyond it fails as a refused open (handle 0,
// EMFILE, its stream closed again) until a handle is closed.
TEST(FsOpenDirectory, FullTableRefusesTheNextOpenUntilOneIsClosed) {
  TempDir dir;
  const std::string path = dir.mkdir("many");
  const std::size_t before = open_descriptor_count();
  std::vector<int32_t> handles;
  {
    // This capture ends with the block, before the next one is built, and keeps the lines of the
    // filling opens out of the checks below.
    LogCapture quiet;
    for (std::size_t i = 0; i < tessra::qel::kMaxOpenDirectories; ++i) {
      // The same path is opened each time. Every open takes an entry of its own in the table, even
      // for a directory that is already open.
      handles.push_back(FS_Open(path.c_str(), FS_FLAG_DIRECTORY));
      ASSERT_NE(handles.back(), 0) << i;
    }
  }
  LogCapture log;
  // Cleared first, so that an EMFILE found afterwards was set by this call.
  errno = 0;
  EXPECT_EQ(FS_Open(path.c_str(), FS_FLAG_DIRECTORY), 0);
  EXPECT_EQ(errno, EMFILE);
  // The directory itself opens, and the refusal follows as the third line.
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[2],
            (LogLine{ANDROID_LOG_ERROR, kTag, "    -> too many open directories (128)"}));
  // Only the streams behind the handed out handles may remain. One more would mean that the
  // refused open kept its stream.
  EXPECT_EQ(open_descriptor_count(), before + handles.size());

  EXPECT_EQ(FS_Close(handles.back()), FS_NO_ERROR);
  handles.back() = FS_Open(path.c_str(), FS_FLAG_DIRECTORY);
  EXPECT_NE(handles.back(), 0);
  EXPECT_TRUE(tessra::qel::is_directory_handle(handles.back()));
  for (int32_t handle : handles) EXPECT_EQ(FS_Close(handle), FS_NO_ERROR);
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(FsOpenDirectory, ConcurrentOpenAndCloseKeepTheTableConsistent) {
  SKIP_UNDER_EMULATION();  // starts threads, which user-mode emulation cannot run
  TempDir dir;
  const std::string path = dir.mkdir("shared");
  LogCapture log;  // keeps the 4800 lines off stderr
  const std::size_t before = open_descriptor_count();
  std::vector<std::thread> threads;
  // One slot per thread, so the threads can count without a lock. The slots are read only after
  // the joins.
  std::vector<int> failures(8, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int32_t handle = FS_Open(path.c_str(), FS_FLAG_DIRECTORY);
        // Tested while this thread still holds the handle, so opens and closes in the other
        // threads must not remove its entry.
        if (handle == 0 || !tessra::qel::is_directory_handle(handle)) ++failures[t];
        FS_Close(handle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(FsCreateDir, ReportsSuccessAndLogsTheOutcome) {
  TempDir dir;
  ScopedUmask mask(0);
  const std::string fresh = dir.file("fresh");
  struct Case {
    std::string path;
    std::vector<LogLine> extra;
    bool exists_after;
  };
  // The order matters: the second row finds the directory that the first one made. The third has
  // no parent directory and fails with 2 (ENOENT).
  const Case kCases[] = {
      {fresh, {}, true},
      {fresh, {{ANDROID_LOG_WARN, kTag, "EEXIST --> dir already exists"}}, true},
      {dir.file("a/b"), {{ANDROID_LOG_ERROR, kTag, "mkdir err: 2"}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    // The result is FS_NO_ERROR even when mkdir fails. Only the log and the disk show the
    // difference.
    EXPECT_EQ(FS_CreateDir(c.path.c_str()), FS_NO_ERROR);
    std::vector<LogLine> expected = {{ANDROID_LOG_WARN, kTag, "FS_CreateDir: " + c.path}};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(is_directory(c.path), c.exists_after);
  }
  // The mode set by the first call is still there after the second one met the existing directory.
  EXPECT_EQ(permissions(fresh), 0770u);
}

TEST(FsRead, CountsBytesEndOfFileAndErrors) {
  TempDir dir;
  const int32_t fd = FS_Open(dir.write("five", "12345").c_str(), FS_FLAG_READ_ONLY);
  ASSERT_GE(fd, 0);
  char buffer[16] = {};
  struct Step {
    int32_t length;
    int32_t expected;
    std::string data;
  };
  // The steps share one descriptor, so the position carries over. From "12345" the first step
  // takes "123", a length of 0 takes nothing, and a length of 10 gets only the "45" that is left.
  // The next step finds the end of the file and counts 0, and the negative length counts -1.
  const Step kSteps[] = {{3, 3, "123"}, {0, 0, ""}, {10, 2, "45"}, {10, 0, ""}, {-1, -1, ""}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.length);
    LogCapture log;
    // 99 is the result of no step, so a count that was never stored shows.
    int32_t count = 99;
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    EXPECT_EQ(FS_Read(fd, buffer, step.length, &count), FS_NO_ERROR);
    EXPECT_EQ(count, step.expected);
    EXPECT_EQ(std::string(buffer, step.data.size()), step.data);
    EXPECT_EQ(buffer[step.data.size()], 'z');  // nothing written past the count
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{ANDROID_LOG_DEBUG, kTag,
                                                  read_trace(fd, step.length, &count, count)}}));
  }
  FS_Close(fd);

  // A closed handle: -1, still FS_NO_ERROR. A null count pointer is allowed.
  LogCapture log;
  // 0 would also be a valid count, so the -1 checked below must have been stored by the call.
  int32_t count = 0;
  EXPECT_EQ(FS_Read(fd, buffer, 4, &count), FS_NO_ERROR);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(FS_Read(fd, buffer, 4, nullptr), FS_NO_ERROR);
  // With a null count pointer the trace prints 0x0 as the address but still shows the result of
  // the read.
  EXPECT_EQ(log.texts(kTag), (std::vector<std::string>{read_trace(fd, 4, &count, -1),
                                                       read_trace(fd, 4, nullptr, -1)}));
}

TEST(FsWrite, StoresTheCountOrMinusOneAndLogsErrors) {
  TempDir dir;
  const std::string path = dir.file("out");
  const int32_t fd = FS_Open(path.c_str(), FS_FLAG_CREATE);
  ASSERT_GE(fd, 0);
  struct Case {
    int32_t handle;
    int32_t length;
    int32_t expected;
    std::vector<LogLine> lines;
  };
  // A length of 0 is a success and logs no error. The length -2 gives 22 (EINVAL) and the handle
  // -1 gives 9 (EBADF), both after the line that announces the call.
  const Case kCases[] = {
      {fd, 5, 5, {{ANDROID_LOG_DEBUG, kTag, "FS_Write: len(5)"}}},
      {fd, 0, 0, {{ANDROID_LOG_DEBUG, kTag, "FS_Write: len(0)"}}},
      {fd,
       -2,
       -1,
       {{ANDROID_LOG_DEBUG, kTag, "FS_Write: len(-2)"},
        {ANDROID_LOG_ERROR, kTag, "write err: 22"}}},
      {-1,
       3,
       -1,
       {{ANDROID_LOG_DEBUG, kTag, "FS_Write: len(3)"}, {ANDROID_LOG_ERROR, kTag, "write err: 9"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    LogCapture log;
    int32_t count = 99;
    EXPECT_EQ(FS_Write(c.handle, "hello", c.length, &count), FS_NO_ERROR);
    EXPECT_EQ(count, c.expected);
    EXPECT_EQ(log.lines(), c.lines);
  }
  // Without a count pointer the byte is still written. Only the first row above stored data, so
  // the file ends as "hello!".
  EXPECT_EQ(FS_Write(fd, "!", 1, nullptr), FS_NO_ERROR);
  FS_Close(fd);
  EXPECT_EQ(read_file(path), "hello!");
}

TEST(FsGetFileSize, GivesTheWholeSizeAndKeepsThePosition) {
  TempDir dir;
  std::string content;
  // Neighbouring bytes differ, so a position that moved by even one byte would change what
  // read_all returns below.
  for (int i = 0; i < 100; ++i) content += static_cast<char>('A' + i % 26);
  const int32_t fd = FS_Open(dir.write("f", content).c_str(), FS_FLAG_READ_ONLY);
  ASSERT_GE(fd, 0);
  char buffer[40];
  int32_t count = 0;
  // Moves the position to 40, so that the test can tell the whole size, 100, from the 60 bytes
  // that remain.
  FS_Read(fd, buffer, 40, &count);
  ASSERT_EQ(count, 40);
  LogCapture log;
  int32_t size = 0;
  EXPECT_EQ(FS_GetFileSize(fd, &size), FS_NO_ERROR);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{{ANDROID_LOG_DEBUG, kTag,
                             " ->  FS_GetFileSize(): fd(" + std::to_string(fd) + ") sz(100)"}}));
  // Starts at offset 40 only if FS_GetFileSize put the position back after its seeks.
  EXPECT_EQ(read_all(fd), content.substr(40));
  FS_Close(fd);

  size = 0;
  EXPECT_EQ(FS_GetFileSize(fd, &size), FS_NO_ERROR);  // closed: the seeks fail
  EXPECT_EQ(size, -1);
}

TEST(FsLoading, WholeFileAsTheCallersLoadIt) {
  TempDir dir;
  // 70000 does not fit in 16 bits, where it would become 4464. The pattern below runs through all
  // 256 byte values, zero included, so a load that stopped at a zero byte would fail.
  std::string content(70000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string path = dir.write("blob.der", content);
  const int32_t fd = FS_Open(path.c_str(), FS_FLAG_READ_ONLY);
  ASSERT_GE(fd, 0);
  int32_t size = 0;
  FS_GetFileSize(fd, &size);
  ASSERT_EQ(size, 70000);
  std::string loaded(static_cast<std::size_t>(size), '\0');
  int32_t count = 0;
  // A single read must deliver the whole file, since the size was used for both the buffer and the
  // length.
  FS_Read(fd, loaded.data(), size, &count);
  FS_Close(fd);
  EXPECT_EQ(count, size);
  EXPECT_EQ(loaded, content);
}

TEST(FsEmptyOperations, XDeleteIsDeleteUnderASecondName) {
  // Both names must have the same address, which is why the table in the next test expects the
  // FS_Delete message from FS_XDelete too.
  EXPECT_EQ(reinterpret_cast<const void*>(&FS_XDelete), reinterpret_cast<const void*>(&FS_Delete));
}

TEST(FsEmptyOperations, LogOneLineAndChangeNothing) {
  TempDir dir;
  const std::string path = dir.write("keep.pem", "data");
  const char* name = path.c_str();
  // Passed to the find calls as their result buffer. It must still hold this text afterwards.
  char found[8] = "intact";
  struct Case {
    std::function<int32_t()> call;
    const char* message;
  };
  // The calls have different parameters, so each is wrapped in a lambda without any.
  // FS_GetAttributes is given a missing file to show that even this returns FS_NO_ERROR.
  const Case kCases[] = {
      {[&] { return FS_SetCurrentDir(name); }, "FS_SetCurrentDir"},
      {[] { return FS_GetDrive(1, 2, 3); }, "empty FS_GetDrive(): always return FS_NO_ERROR"},
      {[] { return FS_Commit(1); }, "empty FS_Commit(): always return FS_NO_ERROR"},
      {[&] { return FS_GetAttributes(dir.file("missing").c_str()); },
       "empty FS_GetAttributes(): always return FS_NO_ERROR"},
      {[&] { return FS_SetAttributes(name, 0x01); },
       "empty FS_SetAttributes(): always return FS_NO_ERROR"},
      {[&] { return FS_Delete(name); }, "empty FS_Delete(): always return FS_NO_ERROR"},
      {[&] { return FS_XDelete(name); }, "empty FS_Delete(): always return FS_NO_ERROR"},
      {[] { return FS_Extend(1, 100); }, "empty FS_Extend(): always return FS_NO_ERROR"},
      {[&] { return FS_FindFirst(name, 0, 0, nullptr, found, sizeof found); },
       "empty FS_FindFirst(): always return FS_NO_ERROR"},
      {[&] { return FS_FindNext(1, nullptr, found, sizeof found); },
       "empty FS_FindNext(): always return FS_NO_ERROR"},
      {[] { return FS_FindClose(1); }, "empty FS_FindClose(): always return FS_NO_ERROR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    EXPECT_EQ(c.call(), FS_NO_ERROR);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{ANDROID_LOG_WARN, kTag, c.message}}));
  }
  // The file has survived both delete calls with its content.
  EXPECT_EQ(read_file(path), "data");
  EXPECT_STREQ(found, "intact");
}

}  // namespace
