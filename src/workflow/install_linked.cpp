// InstallOps with the fetch module linked in, for the programs and tests that link it
// directly. The window reaches the same functions through the loaded module instead.
#include "fetch/download.h"
#include "fetch/mirror.h"
#include "workflow/install.h"

namespace tw::workflow {

InstallOps::InstallOps(const fetch::TlsTrust& trust)
    : InstallOps(
          [trust](const std::string& url, const std::string& destDir, const fetch::FileFn& onFile) {
              return fetch::downloadDirectoryTree(url, destDir, onFile, trust);
          },
          [trust](const std::string& url, const std::string& target, const fetch::ProgressFn& progress) {
              return fetch::downloadWithProgress(url, target, progress, trust);
          }) {}

}  // namespace tw::workflow
