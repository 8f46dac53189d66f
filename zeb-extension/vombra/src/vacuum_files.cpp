// The vacuum pass's candidate files: the value files of its window, found
// by walking the database's store, or the files it is given.
#include "zebx/bindings/pg.hpp"

#include <algorithm>

#include "vacuum_pass.hpp"
#include "zebx/pure/quote.hpp"

namespace vombra::vacuum_pass {

// Walks the window's value files in the database's store, turns each path back into its value's
// UUID and inserts these into the file table in batches of kInsertBatch. Returns how many files
// were listed, or the first walk or insert error.
zeb::Result<std::uint64_t, VvacuumError> Pass::fill_fs_uuid(std::uint64_t start, std::uint64_t end) {
    debug1("vombra vacuum: scanning (xmin,xmax): (" + std::to_string(start) + ", " + std::to_string(end) + ")");
    const char* ctx = "vombra vacuum error while get list uuid cols";
    const std::string insert = "insert into " + fs_table_ + " (fs_uuid) select pg_catalog.unnest($1)";
    std::vector<Uuid> batch;
    std::uint64_t count = 0;
    std::optional<VvacuumError> failed;
    // An insert error cannot be returned through the walk's callback, so it is kept in `failed`.
    // Later files are then skipped, and the error is returned once the walk ends.
    auto flush = [&]() -> bool {
        if (batch.empty()) return true;
        auto r = exec_uuids(insert, batch, ctx);
        batch.clear();
        if (!r.ok()) failed = std::move(r).error();
        return !failed;
    };
    const bool tracing = trace_on();
    WalkCallbacks cb;
    cb.tick = [] { zeb::check_for_interrupts(); };
    if (tracing) cb.trace = [](const std::string& line) { zeb::report(zeb::kDebug3, kComponent, __LINE__, line); };
    cb.file = [&](const fs::path& path, std::uint64_t) {
        // After an insert error, the files still walked are neither counted nor batched.
        if (failed) return;
        const Uuid u = back_build_file_path(db_dir_, path);
        if (tracing) {
            zeb::report(zeb::kDebug3, kComponent, __LINE__,
                        "vombra vacuum filesystem entry: " + zeb::quote_trace(path.native()));
            zeb::report(zeb::kDebug3, kComponent, __LINE__, "vombra vacuum collected uuid: " + uuid_to_string(u));
        }
        batch.push_back(u);
        ++count;
        if (batch.size() >= kInsertBatch) flush();
    };
    auto walked = walk_window(db_dir_, start, end, cb);
    if (!walked.ok())
        return zeb::fail(VvacuumError::walk(
            "vombra vacuum error read entry from root: " + zeb::quote_trace(db_dir_.native()), walked.error()));
    // Inserts the last, partial batch. After an error it is skipped, and that error is returned
    // instead of the count.
    if (!failed) flush();
    if (failed) return zeb::fail(std::move(*failed));
    VOMBRA_TRACE(kComponent, "vombra vacuum collect fs uuid cols: " + std::to_string(count));
    VOMBRA_TRACE(kComponent, "vombra vacuum: all temporary tables filled");
    return count;
}

// The files of `files` become the candidates.
zeb::Result<void, VvacuumError> Pass::fill_fs_from(const std::vector<Uuid>& files) {
    const std::string insert = "insert into " + fs_table_ + " (fs_uuid) select pg_catalog.unnest($1)";
    // Inserts the files in slices of kInsertBatch. If that were 1000, 2500 files would go in as
    // 0–999, 1000–1999 and 2000–2499. An empty list inserts nothing.
    for (std::size_t at = 0; at < files.size(); at += kInsertBatch) {
        zeb::check_for_interrupts();
        // The min clamps the last slice to the end of the list.
        const auto last = files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + kInsertBatch));
        ZEB_TRY(exec_uuids(insert, std::vector<Uuid>(files.begin() + static_cast<std::ptrdiff_t>(at), last),
                           "vombra vacuum error while fill fs table"));
    }
    return {};
}

}  // namespace vombra::vacuum_pass
