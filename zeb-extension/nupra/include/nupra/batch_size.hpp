// How many rows the solving driver fetches and classifies at a time. A batch
// holds the rows' texts and their result documents at once, so its size is
// bounded in bytes as well as in rows: a relation of wide rows, or a graph of
// many hypotheses (long documents), is read in shorter batches, and the
// memory of a query stays the same whatever the relation's size.
//
// The first batch is short and each next one twice as long, up to kMaxRows,
// so that a query that wants only a few rows classifies only a few; every
// batch is then cut to what fits kBudgetBytes with rows as wide as the
// widest seen so far (at least one row).
#pragma once

#include <cstddef>

#include "nupra/model.hpp"

namespace nupra {

class BatchSize {
public:
    static constexpr std::size_t kFirstRows = 64;
    static constexpr std::size_t kMaxRows = 4096;
    static constexpr std::size_t kBudgetBytes = std::size_t{16} << 20;

    // `document_bytes`: the most bytes one row's result document takes.
    explicit BatchSize(std::size_t document_bytes) noexcept;

    // Rows to fetch next.
    std::size_t rows() const noexcept { return rows_; }
    // After a fetch: the widest row text it gave.
    void fetched(std::size_t widest_row_bytes) noexcept;

private:
    std::size_t fitting(std::size_t wanted) const noexcept;

    std::size_t document_bytes_;
    std::size_t widest_row_ = 0;
    std::size_t rows_;
};

// The most bytes a result document of `d` takes: a naive graph's object of
// one member per hypothesis (its name, escaped, and a number) or another
// graph's array of one number per hypothesis.
std::size_t document_bytes(const ModelDescription& d, bool naive) noexcept;

}  // namespace nupra
