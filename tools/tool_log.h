/* SPDX-License-Identifier: Apache-2.0 */
// Where the library's Android log lines go while a tool runs.
#pragma once

namespace tessra::tools {

// route_library_log sends the library's Android log lines to stderr when `verbose`, one line
// each ("<tag> <priority letter>: <text>", a message of several lines as several, none empty),
// else drops them: the tools say what went wrong in their own words.
void route_library_log(bool verbose);

}  // namespace tessra::tools
