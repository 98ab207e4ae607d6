// Tests only: watch, and fail on purpose, the durability operations of core/fs (the
// syncs and renamePath), which every module uses to bring what it stored to disk. A
// test records their order with it (what is synced before it is renamed), and makes a
// sync fail the way a dying disk would (EIO, ENOSPC), which cannot be had for real.
#pragma once
#ifndef TW_CORE_TEST_HOOKS
#error "for tests only: link tw_core_test_hooks"
#endif

#include <functional>
#include <string>

namespace tw::fs {

struct DiskOp {
    enum class Kind { SyncData, SyncDirectory, SyncFileSystem, Rename };
    Kind kind;
    std::string path;  // the file, directory or rename source
    std::string to;    // the rename target; empty otherwise
};

// Called before each operation is made, on the thread that makes it. It returns 0 to
// let the operation go on, or an errno that the operation then fails with, unmade. An
// empty function removes the hook.
using DiskHook = std::function<int(const DiskOp&)>;
void setDiskHookForTests(DiskHook hook);

}  // namespace tw::fs
