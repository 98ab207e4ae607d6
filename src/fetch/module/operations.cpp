#include "fetch/module/operations.h"

namespace tw::fetch::module {

Operations linkedOperations(const TlsTrust& trust) {
    return Operations{
        .downloadDirectoryTree =
            [trust](const std::string& url, const std::string& destDir, const FileFn& onFile) {
                return fetch::downloadDirectoryTree(url, destDir, onFile, trust);
            },
        .downloadWithProgress =
            [trust](const std::string& url, const std::string& target, const ProgressFn& progress) {
                return fetch::downloadWithProgress(url, target, progress, trust);
            },
    };
}

}  // namespace tw::fetch::module
