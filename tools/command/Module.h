// One call of the module through the substitute host: the six arguments are built from a
// ModuleInput, the gateway runs exactly as a host runs it, and the fifteen results are read back.
#ifndef KESTREL_TOOLS_COMMAND_MODULE_H
#define KESTREL_TOOLS_COMMAND_MODULE_H

#include <string>

#include "host/SubstituteHost.h"
#include "tools/data/ModuleData.h"

namespace KESTREL::tools {

struct ModuleCall {
  bool ok = false;
  // When !ok: the host error the call ended in (identifier may be empty).
  std::string error_id;
  std::string error_message;
  ModuleResult result;
  // Everything the module printed on the host console during the call.
  std::string console;
  // Arrays the module neither returned nor freed (a fault of the module; the host freed them).
  std::size_t leaked_arrays = 0;
};

// Runs gateway (normally mexFunction) with the six arguments of input and fifteen results. The
// host console is echoed to the writer that was installed before (by default the process's
// standard output) while it is recorded in ModuleCall::console.
// With hide_check_tables the raw gradient-check tables are recorded in `console` but not shown.
ModuleCall CallModule(const host::GatewayFunction& gateway, const ModuleInput& input,
                      bool hide_check_tables = false);

// The six arguments as host arrays, owned by the caller. A dense B, D and X read input's values
// in place: input must outlive the arrays. A sparse B goes as the host's sparse array, which the
// module reads in place.
std::vector<host::ArrayPtr> MakeArguments(const ModuleInput& input);

// Reads the fifteen results; a result of the wrong kind is a std::runtime_error naming it.
ModuleResult ReadResults(const std::vector<mxArray*>& outputs);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_MODULE_H
