/* SPDX-License-Identifier: Apache-2.0 */
// The subcommands of tessra-pki, one function each (see pki_tool_commands.def).
#pragma once

namespace tessra::tools::pki {

#define TESSRA_PKI_COMMAND(name, function, synopsis) int function(int argc, char** argv);
#include "pki_tool_commands.def"
#undef TESSRA_PKI_COMMAND

}  // namespace tessra::tools::pki
