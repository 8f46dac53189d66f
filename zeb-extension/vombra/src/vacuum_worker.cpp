// The vacuum worker's life: its registration (one per database of
// vombra.databases_for_vacuuming), its start, its one pass and the
// emptying of the trash that follows.
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "storage/latch.h"
#include "tcop/tcopprot.h"
#include "utils/guc.h"
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "vacuum_pass.hpp"
#include "zebx/bindings/entry.hpp"
#include "zebx/bindings/services.hpp"
#include "zebx/pure/panic.hpp"

namespace vombra {

namespace {

using vacuum_pass::kComponent;
using vacuum_pass::Pass;
using vacuum_pass::warning;

// The worker's pass; nullopt when it failed (reported at WARNING). `busy`
// tells whether another pass of the database was running, so that this one
// did nothing.
std::optional<std::uint64_t> vvacuum_one_pass(bool full, bool& busy) {
    Pass pass(false, full);
    auto r = pass.run();
    busy = pass.busy();
    if (r.ok()) return *r;
    warning("vvacuum_one_pass failed, " + r.error().message());
    return std::nullopt;
}

// Connects the worker to the database that its registration names.
void connect_worker() {
    zeb::pg_guard([] { ResetLatch(MyLatch); });
    char dbname[BGW_EXTRALEN + 1] = {};
    std::memcpy(dbname, MyBgworkerEntry->bgw_extra, BGW_EXTRALEN);
    zeb::background_worker_initialize_connection(dbname, nullptr, 0);
}

// How the worker's transactions run.
void set_worker_transactions() {
    // Every statement of the pass takes its snapshot after its locks, so a
    // table rewritten by ALTER TABLE or refilled after TRUNCATE shows its
    // rows; a transaction snapshot (a database's default isolation of
    // REPEATABLE READ) would see such a table empty.
    zeb::pg_guard([] {
        SetConfigOption("default_transaction_isolation", "read committed", PGC_SUSET, PGC_S_OVERRIDE);
    });
    // The worker ends its own transactions.
    zeb::set_transaction_control_allowed(true);
}

void vacuum_worker_body() {
    if (!params_filled()) fill_vombra_params();
    const auto started = std::chrono::steady_clock::now();
    connect_worker();
    // Once a pass has succeeded in this database (the control file holds
    // its window), a pass that moves nothing is routine and logs at LOG;
    // the first pass, a pass that moves files and a pass that fails log at
    // WARNING, as every fault does.
    const fs::path db_dir = build_dir_path_dbroot(storage_root());
    const bool routine = read_number_file(db_dir / kControlFileName).has_value();
    zeb::report(routine ? zeb::kLog : zeb::kWarning, kComponent, __LINE__, "vombra vacuum process started");
    const bool full = full_pass_due(read_number_file(db_dir / kFullPassFileName),
                                    static_cast<std::uint64_t>(std::time(nullptr)),
                                    static_cast<std::uint64_t>(full_pass_interval()));
    set_worker_transactions();
    bool busy = false;
    const std::optional<std::uint64_t> moved = vvacuum_one_pass(full, busy);
    const std::uint64_t n = moved.value_or(0);
    if (busy)
        zeb::report(zeb::kLog, kComponent, __LINE__,
                    "vombra vacuum: another vacuum pass of this database is running; this worker's pass is skipped");
    else if (full)
        zeb::report(moved ? zeb::kLog : zeb::kWarning, kComponent, __LINE__, "vombra vacuum: this pass was a full pass");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", secs);
    const bool quiet = routine && moved && n == 0;
    zeb::report(quiet ? zeb::kLog : zeb::kWarning, kComponent, __LINE__,
                "vombra vacuum process pass finished. Erased " + std::to_string(n) + " image(s) in " + elapsed + " secs");
    worker_empty_trash();
}

}  // namespace

// Fills the registration record of the worker of one database.
static BackgroundWorker worker_record(const WorkerTexts& texts, int restart_time) {
    BackgroundWorker w;
    std::memset(&w, 0, sizeof w);
    std::memcpy(w.bgw_name, texts.name.data(), texts.name.size());
    std::strcpy(w.bgw_type, kWorkerType);
    w.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    w.bgw_start_time = BgWorkerStart_RecoveryFinished;
    w.bgw_restart_time = restart_time;
    std::strcpy(w.bgw_library_name, "libvombra");
    std::strcpy(w.bgw_function_name, "vombra_vacuum_main");
    w.bgw_main_arg = 0;
    std::memcpy(w.bgw_extra, texts.extra.data(), texts.extra.size());
    w.bgw_notify_pid = 0;
    return w;
}

// Workers exist only when the library is preloaded: a session that loads it
// on demand registers nothing and reports nothing (a WARNING saying that
// workers were registered would be sent to its client, and be untrue).
void register_vacuum_workers() {
    if (!process_shared_preload_libraries_in_progress) return;
    const FilesystemParams& p = filesystem_params();
    if (p.worker_restart_time < 1) {
        warning("vombra vacuum worker will not registered. Check for value >0 parameter 'vombra.worker_restart_time'");
        return;
    }
    for (const std::string& db : split_db_list(p.db_list)) {
        auto texts = worker_texts(db);
        if (!texts.ok()) zeb::panic(texts.error().message());
        BackgroundWorker w = worker_record(*texts, p.worker_restart_time);
        zeb::pg_guard([&] { RegisterBackgroundWorker(&w); });
    }
    warning("vombra vacuum worker registered with restart time " + std::to_string(p.worker_restart_time) + " secs");
}

}  // namespace vombra

ZEB_EXPORT void vombra_vacuum_main(Datum);

void vombra_vacuum_main(Datum) {
    // A termination request sets the interrupt flags; the pass ends at its
    // next interrupt check (every directory entry, every moved file).
    pqsignal(SIGTERM, die);
    BackgroundWorkerUnblockSignals();
    zeb::run_init(&vombra::vacuum_worker_body);
    zeb::process_exit(1);
}
