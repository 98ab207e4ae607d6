/*
 * Turns the disk operations reported to a test hook into a log of text lines, and answers each
 * with an errno, 0 when no chosen failure fits it. The hook captures `this`, so the destructor
 * must take it out again. Operations come in on any thread, hence mu_ around the log, the failures
 * and the callback.
 */
#include "support/disk_log.h"

#include <utility>

namespace tw::test {

std::string describe(const fs::DiskOp& op) {
    switch (op.kind) {
        case fs::DiskOp::Kind::SyncData: return "fdatasync " + op.path;
        case fs::DiskOp::Kind::SyncDirectory: return "fsync " + (op.path.empty() ? std::string(".") : op.path);
        case fs::DiskOp::Kind::SyncFileSystem: return "syncfs " + op.path;
        case fs::DiskOp::Kind::Rename: return "rename " + op.path + " " + op.to;
    }
    return "?";
}

DiskLog::DiskLog() {
    fs::setDiskHookForTests([this](const fs::DiskOp& op) { return seen(op); });
}

DiskLog::~DiskLog() { fs::setDiskHookForTests({}); }

int DiskLog::seen(const fs::DiskOp& op) {
    std::function<void(const fs::DiskOp&)> look;
    int errnum = 0;
    {
        const std::lock_guard lock(mu_);
        ops_.push_back(describe(op));
        for (const Failure& f : failures_) {
            const bool pathMatches = op.path.find(f.pathPart) != std::string::npos ||
                                     (!op.to.empty() && op.to.find(f.pathPart) != std::string::npos);
            // There is no break, so the failure added last wins. An empty pathPart is found in
            // every path.
            if (f.kind == op.kind && pathMatches) errnum = f.errnum;
        }
        look = look_;
    }
    // Runs on a copy and outside the lock, so the callback may itself call ops() or failWith();
    // with mu_ held it would deadlock.
    if (look) look(op);
    return errnum;
}

DiskLog::Ops DiskLog::ops() const {
    const std::lock_guard lock(mu_);
    return ops_;
}

void DiskLog::failWith(fs::DiskOp::Kind kind, int errnum, std::string pathPart) {
    const std::lock_guard lock(mu_);
    failures_.push_back(Failure{kind, errnum, std::move(pathPart)});
}

void DiskLog::onEach(std::function<void(const fs::DiskOp&)> look) {
    const std::lock_guard lock(mu_);
    look_ = std::move(look);
}

}  // namespace tw::test
