#include "fuzz_support.h"

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pki.h"

namespace tessra::fuzz {
namespace {

volatile std::size_t g_logged_bytes = 0;

// Reads the whole line, so that a line built from bad input is still checked by the sanitizers.
void drop_line(const struct __android_logger_data* data, const char* message) {
  g_logged_bytes = g_logged_bytes + std::strlen(message) + std::strlen(data->tag ? data->tag : "");
}

}  // namespace

void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\n==== contract broken: %s (%s:%d)\n", what, file, line);
  std::abort();
}

std::string fixture(const char* name) {
  std::string path = TESSRA_FIXTURE_DIR "/fuzz/";
  path += name;
  return path;
}

void init_library() {
  static const bool done = [] {
    __android_log_set_logger(drop_line);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    // The device directories resolve below the fixture set, where none of them exists.
    setenv("TESSRA_DEVICE_ROOT", TESSRA_FIXTURE_DIR "/fuzz/no-device", 1);
    pki_lib_init();
    pki_context context = nullptr;
    if (pki_context_new(&context) != PKI_SUCCESS) fail("pki_context_new", __FILE__, __LINE__);
    return true;
  }();
  (void)done;
}

}  // namespace tessra::fuzz
