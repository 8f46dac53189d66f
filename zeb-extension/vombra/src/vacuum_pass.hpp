// The vacuum of the file store: the background workers (one per database of
// vombra.databases_for_vacuuming) and the SQL function vvacuum run the same
// pass, which moves every value file of its transaction window that no
// reference in the database names into the database's trash.
//
// What counts as a reference: every value of the vombra type, of a domain
// over it, of an array of such types or of a composite type holding one at
// any depth, in every ordinary table and materialised view, and every
// constant of those types kept in a stored expression (the catalogues read
// are listed in vacuum_references.cpp). When some of them
// cannot be read (a temporary table of another session), the pass moves
// nothing and leaves the window where it is.
//
// This header holds what the steps of the pass share: the pass itself
// (class Pass, whose steps live in the vacuum_*.cpp files beside it) and
// the small helpers they all use. Include after "zebx/bindings/pg.hpp".
#pragma once

extern "C" {
#include "executor/spi.h"
#include "utils/memutils.h"
}

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "own_context.hpp"
#include "vombra/server.hpp"
#include "vombra/trash_look.hpp"
#include "vombra/vacuum.hpp"
#include "zeb/spi/spi.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"

namespace vombra::vacuum_pass {

constexpr const char* kComponent = "vombra::vombra_vacuum";
// Rows of file UUIDs sent to the server per insert.
constexpr std::size_t kInsertBatch = 2000;

inline void debug1(const std::string& text) {
    if (message_level_is_interesting(DEBUG1)) zeb::report(zeb::kDebug1, kComponent, __LINE__, text);
}
inline void warning(const std::string& text) { zeb::report(zeb::kWarning, kComponent, __LINE__, text); }

// quote_identifier's result, copied.
std::string quote_ident(const char* name);
std::string quote_ident(std::string_view name);

// The object id written in `text` (decimal digits only).
Oid parse_oid(std::string_view text);

// Runs `fn` with `ctx` current, switching back on every path.
template <class F>
auto in_context(MemoryContext ctx, F&& fn) {
    struct Switch {
        MemoryContext old;
        ~Switch() { MemoryContextSwitchTo(old); }
    } sw{MemoryContextSwitchTo(ctx)};
    return fn();
}

using PassResult = zeb::Result<std::uint64_t, VvacuumError>;

// The text of a row's column (1-based); NULL is a fault: every column read
// here is NOT NULL by construction.
zeb::Result<std::string, VvacuumError> text_at(const zeb::spi::Dataset& set, std::uint64_t row, std::size_t col,
                                              const char* context);
// The UUID in a row's first column, read as text.
zeb::Result<Uuid, VvacuumError> uuid_at(const zeb::spi::Dataset& set, std::uint64_t row, const char* context);

// What the pass waits for once it knows its candidate files: the xmin of a
// snapshot taken right after the references were collected, and the
// transactions (prepared ones included) that were writing then, whose rows
// that look could not see.
struct Horizon {
    TransactionId xmin = InvalidTransactionId;
    std::vector<TransactionId> writers;
};

// One column that holds references, as the catalogue lists it.
struct RefColumn {
    std::string schema, relation, column;
    Oid type;
    char relkind;
    bool foreign_temp;  // a temporary table of another session
    Oid relid;
    AttrNumber attnum;
};

// A snapshot taken now: its xmin, and the transactions in progress in it.
Horizon take_horizon();

class Pass {
public:
    Pass(bool from_sql, bool full) : sql_(from_sql), full_(full), batch_("vombra vacuum batch", TopMemoryContext) {}
    ~Pass();
    PassResult run();
    // The pass's look at files of the trash instead of the window's.
    zeb::Result<TrashLook, VvacuumError> look(const CandidateList& list);
    // Whether the pass did nothing because another pass of the database was
    // running.
    bool busy() const noexcept { return busy_; }

private:
    zeb::Result<zeb::spi::Output, VvacuumError> exec(const std::string& sql, const char* context);
    zeb::Result<zeb::spi::Dataset, VvacuumError> rows_of(const std::string& sql, const char* name,
                                                         const char* purpose, const char* context);
    zeb::Result<zeb::spi::Output, VvacuumError> exec_uuids(const std::string& sql, const std::vector<Uuid>& ids,
                                                           const char* context);
    void commit_step();
    void pin_search_path();
    zeb::Result<void, VvacuumError> connect();
    std::uint64_t window_start();
    void save_window(std::uint64_t end, std::uint64_t began);
    zeb::Result<void, VvacuumError> prepare_tables();
    zeb::Result<std::optional<std::string>, VvacuumError> collect_references(bool candidates_only);
    zeb::Result<std::optional<std::string>, VvacuumError> examine_files(std::uint64_t start, std::uint64_t end,
                                                                        const Horizon& horizon, std::uint64_t& total);
    zeb::Result<bool, VvacuumError> keep_candidates();
    zeb::Result<void, VvacuumError> fill_fs_from(const std::vector<Uuid>& files);
    zeb::Result<void, VvacuumError> referenced_candidates(std::vector<Uuid>& out);
    void name_tables();
    void wait_for_older_snapshots(TransactionId horizon);
    void wait_for_writers(const std::vector<TransactionId>& writers);
    zeb::Result<bool, VvacuumError> find_vombra_type();
    zeb::Result<std::vector<Oid>, VvacuumError> holder_types();
    zeb::Result<std::vector<RefColumn>, VvacuumError> holder_columns(const std::vector<Oid>& holders);
    std::string nonnull_rows(const RefColumn& c);
    zeb::Result<void, VvacuumError> insert_column_references(const std::vector<RefColumn>& cols,
                                                             bool candidates_only);
    zeb::Result<void, VvacuumError> insert_holder_references(const RefColumn& c, bool candidates_only);
    zeb::Result<void, VvacuumError> walk_fetched(const zeb::spi::Dataset& set, Oid type, std::vector<Uuid>& ids);
    zeb::Result<void, VvacuumError> insert_constant_references(const std::vector<Oid>& holders);
    zeb::Result<void, VvacuumError> find_temp_registry();
    zeb::Result<void, VvacuumError> release_ended_sessions();
    zeb::Result<void, VvacuumError> insert_temp_references(bool candidates_only);
    zeb::Result<void, VvacuumError> warn_unwatched_temp_tables(const std::vector<Oid>& holders);
    zeb::Result<void, VvacuumError> add_released_candidates();
    zeb::Result<std::uint64_t, VvacuumError> fill_fs_uuid(std::uint64_t start, std::uint64_t end);
    zeb::Result<std::uint64_t, VvacuumError> trash_unreferenced();
    void end_spi();
    void close_spi();

    bool sql_;
    bool full_;
    bool busy_ = false;
    std::string pid_, db_table_, fs_table_;
    fs::path db_dir_;
    std::unique_ptr<zeb::spi::SpiContext> spi_;
    bool snapshot_pushed_ = false;
    int guc_level_ = 0;
    Oid vombra_type_ = InvalidOid;
    std::string vombra_schema_;
    // The table of references in other sessions' temporary tables (empty
    // before the extension's 1.1), and the references of ended sessions
    // that this pass took out of it to examine their files.
    std::string temp_refs_;
    std::vector<Uuid> released_;
    OwnContext batch_;
};

}  // namespace vombra::vacuum_pass
