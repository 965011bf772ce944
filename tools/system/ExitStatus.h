// The exit statuses of the kestrel command (README.md, "Exit status").
#ifndef KESTREL_TOOLS_SYSTEM_EXITSTATUS_H
#define KESTREL_TOOLS_SYSTEM_EXITSTATUS_H

namespace KESTREL::tools {

constexpr int kExitSuccess = 0;
constexpr int kExitInternal = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModuleError = 3;
// --require-converged: the run ended without meeting its stopping criterion.
constexpr int kExitNotConverged = 4;

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_SYSTEM_EXITSTATUS_H
