// The durability operations of core/fs as a test sees them (core/testing/disk_hook.h):
// while a DiskLog lives, every sync and rename made through core/fs, on any thread, is
// logged in order as "fdatasync PATH", "fsync DIR", "syncfs DIR" or "rename FROM TO";
// and a chosen kind of operation can be made to fail, as a dying disk would.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/disk_hook.h"

namespace tw::test {

class DiskLog {
public:
    using Ops = std::vector<std::string>;

    DiskLog();
    ~DiskLog();
    DiskLog(const DiskLog&) = delete;
    DiskLog& operator=(const DiskLog&) = delete;

    Ops ops() const;
    // From now on every operation of `kind` whose path (or rename target) holds
    // `pathPart` fails with `errnum` and is not made. It is logged all the same.
    void failWith(fs::DiskOp::Kind kind, int errnum, std::string pathPart = {});
    // Called with each operation just before it is made (or fails), after it is logged:
    // a test looks at the disk at that moment.
    void onEach(std::function<void(const fs::DiskOp&)> look);

private:
    int seen(const fs::DiskOp& op);

    mutable std::mutex mu_;
    Ops ops_;
    struct Failure {
        fs::DiskOp::Kind kind;
        int errnum;
        std::string pathPart;
    };
    std::vector<Failure> failures_;
    std::function<void(const fs::DiskOp&)> look_;
};

// The logged form of an operation: "fdatasync PATH" and so on.
std::string describe(const fs::DiskOp& op);

}  // namespace tw::test
