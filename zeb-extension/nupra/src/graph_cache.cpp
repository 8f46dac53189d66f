// Graphs kept for the rows of one statement (component nupra::solve).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/xact.h"
#include "miscadmin.h"
#include "storage/proc.h"
#include "utils/snapmgr.h"
}

#include <algorithm>
#include <utility>

#include "nupra/graph_cache.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/memory.hpp"
#include "zebx/pure/panic.hpp"

namespace nupra {
namespace {

// Process-wide, backend thread only.
std::uint64_t g_generation = 0;

// Bumping the generation on any abort makes every StatementStamp taken before it fail holds_now,
// so a graph read in a transaction that rolled back is never reused.
void on_transaction_event(XactEvent event, void*) {
    if (event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT) ++g_generation;
}

// A rollback to a savepoint counts the same way: the rows the graph was read from may have been
// taken back.
void on_subtransaction_event(SubXactEvent event, SubTransactionId, SubTransactionId, void*) {
    if (event == SUBXACT_EVENT_ABORT_SUB) ++g_generation;
}

// A rollback (to a savepoint too) takes back what the graph was read from.
void watch_aborts() {
    // Registration happens once per process; the flag is set only after both callbacks are
    // registered, so a failed registration is retried on the next call.
    static bool watching = false;
    if (watching) return;
    zeb::pg_guard([] {
        RegisterXactCallback(on_transaction_event, nullptr);
        RegisterSubXactCallback(on_subtransaction_event, nullptr);
    });
    watching = true;
}

// What fn_extra points to: the cache (process heap) and the callback that
// deletes it with the lookup record's memory context.
struct Anchor {
    // Owned through this pointer: release_anchor deletes it when the lookup record's memory
    // context is reset or deleted.
    CallCache* cache;
    MemoryContextCallback on_reset;
};

void release_anchor(void* arg) {
    auto* anchor = static_cast<Anchor*>(arg);
    // Nulling the pointer while deleting keeps it from being deleted twice.
    delete std::exchange(anchor->cache, nullptr);
}

}  // namespace

// Any catalogue change makes every stamp stale, in the same way as an abort.
void catalogue_changed() noexcept { ++g_generation; }

std::optional<StatementStamp> StatementStamp::now() {
    // Without an active snapshot nothing can be stamped, so the caller gets nothing to cache
    // under.
    if (!ActiveSnapshotSet()) return std::nullopt;
    Snapshot snapshot = GetActiveSnapshot();
    StatementStamp s;
    s.local_transaction_ = MyProc->lxid;
    s.transaction_command_ = GetCurrentCommandId(false);
    s.user_ = GetUserId();
    s.generation_ = g_generation;
    s.xmin_ = snapshot->xmin;
    s.xmax_ = snapshot->xmax;
    s.command_ = snapshot->curcid;
    s.suboverflowed_ = snapshot->suboverflowed;
    s.in_progress_.assign(snapshot->xip, snapshot->xip + snapshot->xcnt);
    if (snapshot->subxcnt > 0) s.sub_in_progress_.assign(snapshot->subxip, snapshot->subxip + snapshot->subxcnt);
    return s;
}

// True only when the transaction, command, user, generation and every snapshot field, in-progress
// lists included, are the same as when stamped.
bool StatementStamp::holds_now() const noexcept {
    if (!ActiveSnapshotSet()) return false;
    Snapshot snapshot = GetActiveSnapshot();
    if (local_transaction_ != MyProc->lxid || transaction_command_ != GetCurrentCommandId(false) ||
        user_ != GetUserId() || generation_ != g_generation ||
        xmin_ != snapshot->xmin || xmax_ != snapshot->xmax || command_ != snapshot->curcid ||
        suboverflowed_ != snapshot->suboverflowed || in_progress_.size() != snapshot->xcnt ||
        sub_in_progress_.size() != static_cast<std::size_t>(std::max(snapshot->subxcnt, 0)))
        return false;
    return std::equal(in_progress_.begin(), in_progress_.end(), snapshot->xip) &&
           std::equal(sub_in_progress_.begin(), sub_in_progress_.end(), snapshot->subxip);
}

CallCache& CallCache::of(const zeb::ZebFunctionCallInfo& fc) {
    FmgrInfo* flinfo = fc.raw()->flinfo;
    if (flinfo == nullptr) zeb::panic("A per-row call without a function lookup record");
    if (flinfo->fn_extra != nullptr) {
        auto* anchor = static_cast<Anchor*>(flinfo->fn_extra);
        if (anchor->cache != nullptr) return *anchor->cache;
    }
    watch_aborts();
    // The anchor is zero-filled in fn_mcxt. The cache stays in a unique_ptr until the reset
    // callback is registered, so a failing registration still frees it.
    MemoryContext owner = flinfo->fn_mcxt;
    auto* anchor = static_cast<Anchor*>(zeb::palloc_in(owner, sizeof(Anchor), true));
    auto cache = std::make_unique<CallCache>();
    anchor->on_reset.func = release_anchor;
    anchor->on_reset.arg = anchor;
    zeb::pg_guard([&] { MemoryContextRegisterResetCallback(owner, &anchor->on_reset); });
    anchor->cache = cache.release();
    flinfo->fn_extra = anchor;
    return *anchor->cache;
}

std::shared_ptr<const Solver> CallCache::find(std::string_view model, std::string_view graph) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->model != model || it->graph != graph) continue;
        // A stale entry is dropped and reported as a miss, so the caller loads the graph again.
        if (!it->stamp.holds_now()) {
            entries_.erase(it);
            return nullptr;
        }
        // Moves the hit to the front, keeping most recently used first: with [A, B, C], a hit on C
        // gives [C, A, B].
        std::rotate(entries_.begin(), it, it + 1);
        return entries_.front().solver;
    }
    return nullptr;
}

void CallCache::keep(const std::string& model, const std::string& graph, StatementStamp stamp,
                     std::shared_ptr<const Solver> solver) {
    // When full, the least recently used entry (the last) gives way to the new one, which goes to
    // the front.
    if (entries_.size() >= kMaxGraphs) entries_.pop_back();
    entries_.insert(entries_.begin(), Entry{model, graph, std::move(stamp), std::move(solver)});
}

}  // namespace nupra
