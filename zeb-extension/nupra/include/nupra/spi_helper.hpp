// Reading a relation of any size: a read-only cursor over one query, fetched
// in bounded batches, each batch giving the text of its rows' first column.
// Memory stays bounded by the batch size whatever the relation's size.
//
// Everything here runs on the backend thread; the texts of a fetched batch
// are plain views that pool tasks may read until the batch is fetched again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeb/spi/spi.hpp"

extern "C" {
struct PortalData;
struct SPITupleTable;
struct MemoryContextData;
}

namespace nupra::spi_helper {

// Processes a pending cancel, statement timeout or termination (raised as
// the server's own error). Costs one load when nothing is pending, so row
// loops call it for every row. Backend thread only.
void check_interrupts();

// One fetched batch of rows. `texts[i]` is the first column of row
// `first_index + i` as text, or a null view (is_null) where it is SQL NULL.
// When a row could not be read, `texts` holds the rows before it and `stop`
// says why; the rows after it are not read.
class SampleBatch {
public:
    enum class Stop { None, Extract };

    // Row `first_index + i` is SQL NULL: the learners skip it.
    static bool is_null(std::string_view text) noexcept { return text.data() == nullptr; }

    std::uint64_t first_index() const noexcept { return first_index_; }
    const std::vector<std::string_view>& texts() const noexcept { return texts_; }
    Stop stop() const noexcept { return stop_; }
    // The SPI error of a row that could not be read (Stop::Extract).
    const std::optional<zeb::spi::Error>& extract_error() const noexcept { return extract_error_; }
    // Rows fetched, including a row that stopped the batch.
    std::size_t fetched() const noexcept { return fetched_; }

private:
    friend class SampleCursor;
    std::uint64_t first_index_ = 0;
    std::size_t fetched_ = 0;
    std::vector<std::string_view> texts_;
    Stop stop_ = Stop::None;
    std::optional<zeb::spi::Error> extract_error_;
    // The rows (SPI's, freed by the next fetch into this slot) and the
    // detoasted or converted texts (in `memory`, reset by that fetch).
    SPITupleTable* table_ = nullptr;
    MemoryContextData* memory_ = nullptr;
};

// A read-only cursor over `select ...` run on an open connection. It must be
// destroyed before its connection closes (declare it after the connection).
class SampleCursor {
public:
    // Three slots, so that pool threads can read one batch while the next
    // ones are fetched.
    static constexpr std::size_t kSlots = 3;

    // Plans and opens the query. `rewindable` makes it a scrollable cursor
    // that `rewind` brings back to the first row, every pass giving the same
    // rows in the same order: a query that could give other rows when run
    // again (volatile functions, a table sample) then runs once, its rows
    // kept by the server for the passes. Server errors (syntax, an unknown
    // relation, several statements, a statement that is not a query) leave
    // as ServerError; a failure code of the planner is returned.
    static zeb::spi::SpiResult<std::unique_ptr<SampleCursor>> open(zeb::spi::SpiContext& ctx,
                                                                   const std::string& query,
                                                                   bool rewindable);
    ~SampleCursor();
    SampleCursor(const SampleCursor&) = delete;
    SampleCursor& operator=(const SampleCursor&) = delete;

    // Type of the first column: its name and its Oid.
    zeb::spi::SpiResult<zeb::spi::SpiString> column_type() const;
    zeb::spi::Oid column_typeid() const;

    // Fetches up to `rows` further rows into a slot; false at the end of the
    // rows (the slot is then empty).
    bool fetch(std::size_t slot, std::size_t rows);
    const SampleBatch& batch(std::size_t slot) const { return slots_[slot]; }
    // Back to the first row (a rewindable cursor only); the next fetch gives
    // row 0 again, and the same rows in the same order.
    void rewind();
    // Rows found SQL NULL so far, each counted once however many passes
    // read it.
    std::uint64_t null_rows() const noexcept { return null_rows_; }

private:
    SampleCursor(zeb::spi::SpiContext& ctx, PortalData* portal, zeb::spi::Oid type);
    void release_slot(SampleBatch& b) noexcept;
    void read_texts(SampleBatch& b);

    zeb::spi::SpiContext* ctx_;
    PortalData* portal_;
    zeb::spi::Oid type_;
    // Output function of the column when its binary value is not its text.
    std::optional<zeb::spi::Oid> output_function_;
    std::uint64_t next_index_ = 0;
    // Rows before this index have had their NULLs counted.
    std::uint64_t counted_to_ = 0;
    std::uint64_t null_rows_ = 0;
    int uncaught_at_open_;
    SampleBatch slots_[kSlots];
};

}  // namespace nupra::spi_helper
