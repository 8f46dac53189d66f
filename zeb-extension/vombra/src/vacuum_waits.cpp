// The vacuum pass's waits between its two looks at the references: for the
// transactions whose snapshots are older than the first look, and for
// those that were writing then.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "storage/sinvaladt.h"
}

#include "vacuum_pass.hpp"

namespace vombra::vacuum_pass {

// Waits until every other transaction of this database whose snapshot may
// be older than the one the references were collected under (its xmin no
// newer than `horizon`) has ended: such a snapshot may still see a row that
// was deleted before, and copy its value into a new row. As CREATE INDEX
// CONCURRENTLY does: sessions without a snapshot, lazy vacuums and safe
// concurrent index builds (which copy no row) are not waited for, nor is
// this backend. Each wait is a lock wait: a cancel or statement_timeout
// ends it, and a transaction that waits for a lock this one holds makes a
// cycle that the deadlock detector breaks.
void Pass::wait_for_older_snapshots(TransactionId horizon) {
    int n = 0;
    // The list lives in the batch context until the waits are over.
    VirtualTransactionId* vxids = in_context(batch_.get(), [&] {
        return zeb::pg_guard([&] {
            return GetCurrentVirtualXIDs(horizon, true, false, PROC_IS_AUTOVACUUM | PROC_IN_VACUUM | PROC_IN_SAFE_IC,
                                         &n);
        });
    });
    for (int i = 0; i < n; ++i) {
        zeb::check_for_interrupts();
        const VirtualTransactionId v = vxids[i];
        if (zeb::pg_guard([&] { return VirtualXactLock(v, false); })) continue;  // ended meanwhile
        const int pid = zeb::pg_guard([&] {
            const PGPROC* proc = BackendIdGetProc(v.backendId);
            return proc != nullptr ? proc->pid : 0;
        });
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra vacuum: waiting for transaction " + std::to_string(v.backendId) + "/" +
                        std::to_string(v.localTransactionId) + " (process " + std::to_string(pid) +
                        "), whose snapshot is older than the pass's references");
        zeb::pg_guard([&] { (void)VirtualXactLock(v, true); });
    }
    batch_.reset();
}

namespace {

// The transaction that `xid` names may be copying a value into a row, as
// long as it is not a lazy vacuum or a safe concurrent index build, or a
// transaction of another database. A prepared transaction (no process)
// counts: it may hold such a row until it is committed.
bool may_write_references(TransactionId xid) {
    return zeb::pg_guard([&] {
        const int pid = BackendXidGetPid(xid);
        if (pid == 0) return true;
        const PGPROC* proc = BackendPidGetProc(pid);
        if (proc == nullptr) return false;  // ended meanwhile
        if (proc->databaseId != MyDatabaseId) return false;
        return (proc->statusFlags & (PROC_IS_AUTOVACUUM | PROC_IN_VACUUM | PROC_IN_SAFE_IC)) == 0;
    });
}

}  // namespace

// Waits until every transaction that was writing when the references were
// collected has ended: a row it inserted (INSERT INTO t2 SELECT v FROM t,
// then idle in its transaction or prepared) was invisible to that look, and
// the row it copied from may have been deleted since. Its snapshot may be
// gone already (READ COMMITTED between statements, a prepared transaction),
// so the wait for older snapshots does not find it. Each wait is a lock
// wait, ended by a cancel, statement_timeout or the deadlock detector.
void Pass::wait_for_writers(const std::vector<TransactionId>& writers) {
    for (const TransactionId xid : writers) {
        zeb::check_for_interrupts();
        if (!may_write_references(xid)) continue;
        if (zeb::pg_guard([&] { return ConditionalXactLockTableWait(xid); })) continue;  // ended meanwhile
        const int pid = zeb::pg_guard([&] { return BackendXidGetPid(xid); });
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra vacuum: waiting for transaction " + std::to_string(xid) +
                        (pid != 0 ? " (process " + std::to_string(pid) + ")" : std::string(" (prepared)")) +
                        ", whose rows the pass's references could not see");
        zeb::pg_guard([&] { XactLockTableWait(xid, nullptr, nullptr, XLTW_None); });
    }
}

}  // namespace vombra::vacuum_pass
