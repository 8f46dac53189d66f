/*
 * Checks the learn and storage error types, along with two formatting helpers used in learning
 * logs. Settings are parsed strictly as unsigned 64-bit numbers. Matrices and count lists are
 * rendered as text. Each error kind has a fixed message that quotes and escapes the names it
 * carries. zeb::chain_of_causes prints the top message, then each cause on an indented line under
 * "Caused by:".
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nupra/learn_error.hpp"
#include "nupra/storage_error.hpp"
#include "zebx/pure/error.hpp"

using nupra::learn::LearnError;
using nupra::storage::Error;

namespace {

// At most one leading plus is allowed, followed by digits only, up to 18446744073709551615.
// Whitespace, suffixes, minus signs and bytes that are not valid UTF-8 are all refused.
TEST(LearnSettings, ParsedAsUnsignedNumbers) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"70000", 70000},
        {"+70000", 70000},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},  // overflow
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"70k", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"\xff", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(nupra::learn::parse_setting(c.text), c.value) << c.text;
}

TEST(LearnLogs, MatrixWithFourDecimals) {
    // A 2x2 matrix: rows are labelled x0, x1 and columns h0, h1 in a Markdown-style table.
    nbc::Array2<double> m(2, 2, 0.0);
    m(0, 0) = 1;
    m(0, 1) = 0.5;
    m(1, 0) = 0.5;
    m(1, 1) = -0.25;
    // Every value has four decimals, and cells after the first column carry a leading space,
    // whatever their sign.
    EXPECT_EQ(nupra::learn::display_matrix(m), "| |h0|h1|\n|-|-|-|\n|x0|1.0000| 0.5000|\n|x1|0.5000| -0.2500|\n");
    EXPECT_EQ(nupra::learn::display_counts({2, 3, 5}), "[2, 3, 5]");
    // An empty list still prints its brackets.
    EXPECT_EQ(nupra::learn::display_counts({}), "[]");
}

TEST(LearnErrors, MessagesAndCauses) {
    using K = LearnError::Kind;
    // The newline and quote in the names must come out escaped in the message.
    const auto not_found = nupra::storage::share(Error::model_graph_not_found("a\nb", "g\""));
    EXPECT_EQ(zeb::chain_of_causes(LearnError(K::LoadModelData, not_found)),
              "Unable to load model data from the database table\nCaused by:\n"
              "  -> Model \"a\\nb\" with graph \"g\\\"\" not found");
    EXPECT_EQ(LearnError::with_text(K::UnknownModelType, "Naive").message(), "Unknown `model_type`: \"Naive\"");
    // An invalid byte is shown as the escape \xff rather than raw.
    EXPECT_EQ(LearnError::with_text(K::RelationNotUtf8, "t\xff").message(), "Provided view name \"t\\xff\" is not UTF8");
    EXPECT_EQ(LearnError::at_record(K::DecodeRecord, 3, nullptr).message(), "Unable to decode a json at record #3");
    // Record numbers are printed as given, so the first record is #0.
    EXPECT_EQ(LearnError::at_record(K::ProcessRecord, 0, nullptr).message(), "Unable to process record #0");
    EXPECT_EQ(LearnError(K::EmptyIterationCount).message(), "`iteration_count` field is not allowed to be empty");
}

TEST(CatalogueErrors, QuotedNames) {
    EXPECT_EQ(Error::must_be_json("text").message(), "Column `value` must be `json` or `jsonb`, but found \"text\"");
    EXPECT_EQ(Error::model_description_must_have_not_null_data("m").message(), "Model \"m\" have not null data ");
    // A single quote in the model name is escaped as \'.
    EXPECT_EQ(Error::load_view("(select 1) s", "m'", nullptr).message(),
              "Unable to load view \"(select 1) s\" for model \"m\\'\"");
    EXPECT_EQ(Error(Error::Kind::EmptyDescription).message(), "`description` field it not allowed to be empty");
    // An SPI connection error repeats its cause's text in its own message, so the chain shows that
    // text twice.
    const Error connection(Error::Kind::SpiConnection,
                           nupra::storage::share(zeb::MessageError(
                               "code: -1, description: connect (SPI_connect_ext) error, SPI_ERROR_CONNECT")));
    EXPECT_EQ(zeb::chain_of_causes(connection),
              "Unable to connect to SPI; consider reconnecting to the database: code: -1, description: connect "
              "(SPI_connect_ext) error, SPI_ERROR_CONNECT\nCaused by:\n  -> code: -1, description: connect "
              "(SPI_connect_ext) error, SPI_ERROR_CONNECT");
}

}  // namespace
