// Where the library's Android log lines go while a tool runs.
#pragma once

namespace tessra::tools {

// route_library_log sends the library's Android log lines to stderr when `verbose`, else drops
// them: the tools say what went wrong in their own words.
void route_library_log(bool verbose);

}  // namespace tessra::tools
