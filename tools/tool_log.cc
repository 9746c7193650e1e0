/*
 * Sets liblog's process-wide logger and minimum priority together, so a call affects lines logged
 * afterwards from anywhere in the process, not just one component.
 */
#include "tool_log.h"

#include <android/log.h>

namespace tessra::tools {
namespace {

void drop_log_line(const struct __android_logger_data*, const char*) {}

}  // namespace

void route_library_log(bool verbose) {
  if (verbose) {
    __android_log_set_logger(__android_log_stderr_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  } else {
    __android_log_set_logger(drop_log_line);
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
  }
}

}  // namespace tessra::tools
