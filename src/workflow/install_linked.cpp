// InstallOps with the download code linked in, for the programs and tests that link it
// directly. The window reaches the same operations through the loaded module instead.
#include "fetch/module/operations.h"
#include "workflow/install.h"

namespace tw::workflow {

InstallOps::InstallOps(const fetch::TlsTrust& trust) : InstallOps(fetch::module::linkedOperations(trust)) {}

}  // namespace tw::workflow
