/*
 * Checks the bounds a model description must respect before learning. Each violated bound yields a
 * program-limit error whose detail carries the offending count and the bound, and whose hint names
 * the setting to change. Cell counts multiply the hypotheses by the values of all parameters,
 * saturating at UINT64_MAX instead of wrapping. Raising the table size is checked against the cell
 * bound. BatchSize adapts the rows per fetch to the bytes seen, and document_bytes sizes the
 * writer's output.
 */
#include <gtest/gtest.h>

#include <string>

#include "nupra/batch_size.hpp"
#include "nupra/model_limits.hpp"

namespace {

// Builds a description with `bools` Bool parameters p0, p1, ..., then, when `values` is positive,
// one discrete integer parameter n accepting 0 to values-1, then `hypotheses` hypotheses h0, h1,
// ....
nupra::ModelDescription description(std::size_t bools, std::size_t hypotheses, std::size_t values = 0) {
    nupra::ModelDescription d;
    for (std::size_t i = 0; i < bools; ++i)
        d.parameters.push_back(nupra::Parameter{"p" + std::to_string(i), nupra::ParameterType::Bool{}});
    if (values > 0) {
        nupra::ParameterType::DiscreteInteger di;
        for (std::size_t v = 0; v < values; ++v) di.acceptable.push_back(static_cast<std::int64_t>(v));
        d.parameters.push_back(nupra::Parameter{"n", di});
    }
    for (std::size_t i = 0; i < hypotheses; ++i) d.hypotheses.push_back("h" + std::to_string(i));
    return d;
}

}  // namespace

TEST(ModelLimits, EachBoundWithItsNumbersAndSetting) {
    nupra::ModelLimits limits;
    // These bounds are small so that each case sits just at or just past one of them.
    limits.max_parameters = 5;
    limits.max_hypotheses = 2;
    limits.max_values_per_parameter = 4;
    limits.max_graph_cells = 20;
    struct Case {
        nupra::ModelDescription d;
        const char* message;
        const char* detail;
        const char* setting;
    };
    const Case cases[] = {
        {description(5, 2), nullptr, nullptr, nullptr},
        {description(6, 1), "the description has too many parameters", "It has 6 parameters; the bound is 5.",
         "nupra.max_parameters"},
        {description(1, 3), "the description has too many hypotheses", "It has 3 hypotheses; the bound is 2.",
         "nupra.max_hypotheses"},
        {description(0, 1, 5), "the description has a parameter with too many values",
         "Parameter n has 5 values; the bound is 4.", "nupra.max_values_per_parameter"},
        // 2 hypotheses x (3 x 2 + 4) values = 20 cells, the bound; 2 x (4 x 2 + 4) = 24.
        {description(3, 2, 4), nullptr, nullptr, nullptr},
        {description(4, 2, 4), "the description implies graphs with too many cells",
         "Its 2 hypotheses times the values of its parameters make 24 cells; the bound is 20.",
         "nupra.max_graph_cells"},
    };
    for (const Case& c : cases) {
        auto r = nupra::check_description_limits(c.d, limits, "the description");
        if (c.message == nullptr) {
            EXPECT_TRUE(r) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().sqlstate(), zeb::sqlstate::kProgramLimitExceeded);
        if (c.setting != nullptr) {
            EXPECT_EQ(r.error().detail(), c.detail);
            EXPECT_EQ(r.error().setting(), c.setting);
            // The hint must mention the setting that raises the bound.
            EXPECT_NE(r.error().hint().find(c.setting), std::string::npos);
        }
    }
}

TEST(ModelLimits, CellsSaturateInsteadOfWrapping) {
    nupra::ModelDescription d = description(0, 1);
    nupra::ParameterType::Float8 wide;
    d.parameters.push_back(nupra::Parameter{"f", wide});
    // One hypothesis times one value for the float8 parameter, which has no ranges here, gives 1.
    EXPECT_EQ(nupra::naive_cells(d), 1u);
    // With no hypotheses there are no cells, whatever the parameters.
    EXPECT_EQ(nupra::naive_cells(description(3, 0)), 0u);
    // 5 hypotheses times 3 Bool parameters of 2 values each gives 30.
    EXPECT_EQ(nupra::naive_cells(description(3, 5)), 30u);
    nupra::ModelLimits limits;
    // The budget is never below the configured cell bound.
    EXPECT_GE(nupra::graph_value_budget(description(3, 5), limits), limits.max_graph_cells);
    limits.max_graph_cells = UINT64_MAX;
    // A bound at UINT64_MAX stays there instead of overflowing when combined with the
    // description's cells.
    EXPECT_EQ(nupra::graph_value_budget(description(3, 5), limits), UINT64_MAX);
}

// nupra.max_variants may be lowered freely; raised beyond its default only
// while a table of that size for every hypothesis fits in the cells' bound.
TEST(ModelLimits, RaisedTableSizeMustFitTheCellsBound) {
    nupra::ModelLimits limits;
    // The second argument to check_table_size is the default (50000). At that value 1000
    // hypotheses pass even though 50000 x 1000 far exceeds 1000000 cells.
    limits.max_graph_cells = 1000000;
    struct Case {
        std::uint64_t max_variants, hypotheses;
        bool ok;
    } cases[] = {
        {50000, 1000, true},           // at the default: as before
        {10, 1000000, true},           // lowered
        {100000, 10, true},            // raised, 1,000,000 cells: fits
        {100000, 11, false},           // raised, 1,100,000 cells
        {UINT64_MAX, 2, false},        // saturates instead of wrapping
    };
    for (const auto& c : cases) {
        // On refusal, the sqlstate must be program-limit and the hint must point at
        // nupra.max_graph_cells.
        auto r = nupra::check_table_size(c.max_variants, 50000, c.hypotheses, limits);
        EXPECT_EQ(r.ok(), c.ok) << c.max_variants << " x " << c.hypotheses;
        if (!r.ok()) {
            EXPECT_EQ(r.error().sqlstate(), zeb::sqlstate::kProgramLimitExceeded);
            EXPECT_NE(r.error().hint().find("nupra.max_graph_cells"), std::string::npos);
        }
    }
}

// The constructor argument is the expected document size in bytes. The row count starts at 64 and
// doubles with each fetch of narrow rows until it reaches kMaxRows.
TEST(BatchSize, GrowsToItsRowsAndShrinksToItsBytes) {
    // Narrow rows and documents: 64, 128, ... up to 4096.
    nupra::BatchSize narrow(30);
    EXPECT_EQ(narrow.rows(), 64u);
    std::size_t rows = 0;
    for (int i = 0; i < 10; ++i) {
        narrow.fetched(100);
        rows = narrow.rows();
    }
    // Six doublings from 64 reach 4096, so ten fetches are more than enough to hit the cap.
    EXPECT_EQ(rows, nupra::BatchSize::kMaxRows);
    // Rows of 1 MiB: 16 at most; one row of 100 MiB: one at a time.
    narrow.fetched(std::size_t{1} << 20);
    // After one 1 MiB row the count drops to 15, and after a 100 MiB row it drops to 1 so memory
    // stays bounded.
    EXPECT_EQ(narrow.rows(), 15u);
    narrow.fetched(std::size_t{100} << 20);
    EXPECT_EQ(narrow.rows(), 1u);
    // Documents of 1 MiB (a graph of many hypotheses) from the first batch on.
    nupra::BatchSize wide(std::size_t{1} << 20);
    // Large documents cap the count before any fetch has been seen.
    EXPECT_EQ(wide.rows(), 16u);
    wide.fetched(10);
    EXPECT_EQ(wide.rows(), 15u);
}

TEST(BatchSize, DocumentBytesBoundTheWriter) {
    const nupra::ModelDescription d = description(1, 3);
    // One Bool parameter and 3 hypotheses: 2 + 3 x 25 = 77 bytes without the extra part, 2 + 3 x
    // 40 = 122 with it.
    EXPECT_EQ(nupra::document_bytes(d, false), 2u + 3 * 25);
    EXPECT_EQ(nupra::document_bytes(d, true), 2u + 3 * (25 + 2 * 6 + 3));
}
