// The registry's kept plans (component telk::obj).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "access/xact.h"
#include "executor/spi.h"
#include "utils/guc.h"
#include "utils/snapmgr.h"
}

#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "telk/obj.hpp"
#include "telk/statement_cache.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/pure/panic.hpp"

namespace telk {
namespace {

// A kept plan and the number of statements running on it right now (more
// than one when a statement fires a trigger that runs the same statement).
struct KeptPlan {
    SPIPlanPtr plan = nullptr;
    std::uint32_t running = 0;
};

// Process-wide, touched only on the backend's thread. Bounded: when full,
// the plans that no statement runs on are dropped and prepared again as
// they are used. Elements are never moved (a node-based map), so a running
// statement's KeptPlan stays where it is while others come and go.
constexpr std::size_t kMaxKeptPlans = 256;
std::unordered_map<std::string, KeptPlan>& kept_plans() {
    static std::unordered_map<std::string, KeptPlan> plans;
    return plans;
}

// Marks a plan as running for the scope's lifetime.
class Running {
public:
    explicit Running(KeptPlan& p) noexcept : p_(p) { ++p_.running; }
    ~Running() {
        if (p_.running > 0) --p_.running;  // zero after an abort reset everything
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    KeptPlan& p_;
};

// The statement text and the parameter types (one per sent pair in some
// statements: the loop is checked for interrupts now and then).
std::string key_of(const std::string& sql, std::size_t n, const Oid* types) {
    std::string key = sql;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 1024 == 1023) zeb::check_for_interrupts();
        key += "\x01" + std::to_string(types[i]);
    }
    return key;
}

// Drops every kept plan that no statement runs on. A plan leaves the map
// before it is freed: should freeing fail, it is lost, never freed twice.
void drop_idle_plans() {
    auto& plans = kept_plans();
    for (auto it = plans.begin(); it != plans.end();) {
        if (it->second.running != 0) {
            ++it;
            continue;
        }
        SPIPlanPtr idle = it->second.plan;
        it = plans.erase(it);
        zeb::pg_guard([&] { SPI_freeplan(idle); });
    }
}

// A new plan, kept by the backend (SPI_keepplan), or the SPI error.
zeb::spi::SpiResult<SPIPlanPtr> prepare_kept(const std::string& sql, int n, Oid* types) {
    const char* q = sql.c_str();
    SPIPlanPtr plan = zeb::pg_guard([&] { return SPI_prepare(q, n, types); });
    if (plan == nullptr) return zeb::fail(zeb::spi::error_from_result_code(SPI_result, "execute_cached (SPI_prepare)"));
    int kept = zeb::pg_guard([&] { return SPI_keepplan(plan); });
    if (kept != 0) {
        zeb::pg_guard([&] { SPI_freeplan(plan); });
        return zeb::fail(zeb::spi::error_from_result_code(kept, "execute_cached (SPI_keepplan)"));
    }
    return plan;
}

// After an aborted transaction no statement runs any more: a count left
// behind by an interrupted call would only keep its plan forever.
void forget_running(XactEvent event, void*) {
    if (event != XACT_EVENT_ABORT && event != XACT_EVENT_PARALLEL_ABORT) return;
    for (auto& entry : kept_plans()) entry.second.running = 0;
}

}  // namespace

namespace {

// The planner settings of a probe, in a GUC nest level of their own: no
// sequential scan, no bitmap scan, no sort. What is left is an index scan in
// the order of the index, which stops at the first row a LIMIT asks for,
// whatever the table's statistics say (none right after loading). The
// settings go when the statement ends, or with the (sub)transaction when it
// fails.
int probe_settings() {
    const int level = NewGUCNestLevel();
    for (const char* name : {"enable_seqscan", "enable_bitmapscan", "enable_sort"})
        (void)set_config_option(name, "off", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
    return level;
}

zeb::spi::SpiResult<zeb::spi::Output> run_cached(zeb::spi::SpiContext& spi, const std::string& sql,
                                                 const zeb::spi::Arguments& args, bool latest, bool probe) {
    check_no_nul(sql);
    spi.check_nesting();
    const zeb::spi::ArgSlice slice = args.slice();
    const auto u = slice.unravel();
    if (u.count > static_cast<std::size_t>(INT_MAX)) zeb::panic("SPI args length overflow");
    std::string key = key_of(sql, u.count, u.types);

    auto& plans = kept_plans();
    int rc = 0;
    {
        // The access lock is free while the statement runs (a trigger may
        // connect); the caller's memory context stays current afterwards.
        zeb::spi::StatementScope scope(spi);
        auto it = plans.find(key);
        if (it == plans.end()) {
            if (plans.size() >= kMaxKeptPlans) drop_idle_plans();
            auto plan = prepare_kept(sql, static_cast<int>(u.count), const_cast<Oid*>(u.types));
            if (!plan.ok()) return zeb::fail(plan.error());
            it = plans.emplace(std::move(key), KeptPlan{plan.value(), 0}).first;
        }
        KeptPlan& kept = it->second;
        Running running(kept);
        const int level = probe ? zeb::pg_guard([] { return probe_settings(); }) : 0;
        SPIPlanPtr plan = kept.plan;
        Datum* values = const_cast<Datum*>(u.values);
        const char* nulls = u.nulls;
        if (latest)
            rc = zeb::pg_guard([&] {
                return SPI_execute_snapshot(plan, values, nulls, GetLatestSnapshot(), InvalidSnapshot, false, false, 0);
            });
        else
            rc = zeb::pg_guard([&] { return SPI_execute_plan(plan, values, nulls, false, 0); });
        if (probe) zeb::pg_guard([&] { AtEOXact_GUC(true, level); });
    }
    return zeb::spi::Output::from_code(rc, "execute_cached (SPI_execute_plan)");
}

}  // namespace

zeb::spi::SpiResult<zeb::spi::Output> execute_cached(zeb::spi::SpiContext& spi, const std::string& sql,
                                                      const zeb::spi::Arguments& args) {
    return run_cached(spi, sql, args, false, false);
}

zeb::spi::SpiResult<zeb::spi::Output> execute_probe(zeb::spi::SpiContext& spi, const std::string& sql,
                                                     const zeb::spi::Arguments& args, bool latest) {
    return run_cached(spi, sql, args, latest, true);
}

zeb::spi::SpiResult<zeb::spi::Output> execute_cached_latest(zeb::spi::SpiContext& spi, const std::string& sql,
                                                             const zeb::spi::Arguments& args) {
    return run_cached(spi, sql, args, true, false);
}

bool uses_transaction_snapshot() { return IsolationUsesXactSnapshot(); }

void watch_kept_plans() {
    zeb::pg_guard([] { RegisterXactCallback(forget_running, nullptr); });
}

}  // namespace telk
