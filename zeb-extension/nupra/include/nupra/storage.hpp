// The model catalogue: the tables nupra_model_description (one description
// per model) and nupra_model_data (one trained graph per model and graph
// name), the SQL bodies that create and drop models and graphs, and the
// operations the learning and solving drivers run on an open connection.
//
// The tables belong to the extension and live in its schema; every
// statement names them schema-qualified and compares through pg_catalog's
// operators, so that neither search_path nor pg_temp can redirect them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nupra/ml/model_data.hpp"
#include "nupra/model.hpp"
#include "nupra/spi_helper.hpp"
#include "nupra/storage_error.hpp"
#include "zeb/spi/spi.hpp"
#include "zebx/bindings/fcinfo.hpp"
#include "zebx/pure/result.hpp"

namespace nupra::storage {

// The qualified names of the two tables, found from the schema of the SQL
// function being called (the extension's schema, which holds both).
struct Catalogue {
    std::string description_table;
    std::string data_table;

    static Catalogue of_call(const zeb::ZebFunctionCallInfo& fc);
};

// Takes the SPI access lock and opens a non-atomic connection.
zeb::spi::SpiResult<std::unique_ptr<zeb::spi::SpiContext>> spi_start();

// SQL bodies (nupra_create_model, nupra_drop_model, nupra_drop_graph).
zeb::Result<zeb::RawDatum, Error> create_or_replace_model_description(const zeb::ZebFunctionCallInfo& fc);
zeb::Result<zeb::RawDatum, Error> drop_model(const zeb::ZebFunctionCallInfo& fc);
zeb::Result<zeb::RawDatum, Error> drop_graph(const zeb::ZebFunctionCallInfo& fc);

// A description and a trained graph as loaded together.
struct LoadedModel {
    ModelDescription description;
    ml::NupraModelData data;
};

// Driver operations on an open connection. Names are NUL-free texts.
// The graph is stored with the facts of its learning: the rows learned from
// and the time of the transaction (see graph_facts.hpp).
zeb::Result<void, Error> store_model_data(zeb::spi::SpiContext& spi, const Catalogue& catalogue,
                                          const std::string& model, const std::string& graph,
                                          ml::NupraModelData data, std::uint64_t learned_rows);

// The facts of a stored graph's learning: the rows learned from and when
// (a timestamptz value), each absent for a graph stored before they were
// recorded.
struct LearningFacts {
    std::optional<std::int64_t> rows;
    std::optional<std::int64_t> learned_at;  // a server timestamp
};
zeb::Result<LearningFacts, Error> load_learning_facts(zeb::spi::SpiContext& spi, const Catalogue& catalogue,
                                                      const std::string& model, const std::string& graph);
// The graph is refused (ClassifierDecoding) unless it fits its description
// and every dependency set has at most `max_variants` value combinations.
zeb::Result<LoadedModel, Error> load_model_data(zeb::spi::SpiContext& spi, const Catalogue& catalogue,
                                                const std::string& model, const std::string& graph,
                                                std::uint64_t max_variants);
zeb::Result<ModelDescription, Error> load_model_description(zeb::spi::SpiContext& spi,
                                                            const Catalogue& catalogue,
                                                            const std::string& model);

// "select value from " + relation + "\n": the relation text completes the
// query as given (a name, a qualified name, a parenthesised subquery with an
// alias).
std::string sample_query(std::string_view relation);

// Opens a cursor over the samples of `relation` and checks that their column
// is of type json. `rewindable` gives a cursor whose every pass sees the same
// rows in the same order (see SampleCursor::open). `model` serves the error
// message only.
zeb::Result<std::unique_ptr<spi_helper::SampleCursor>, Error> read_learning_samples(
    zeb::spi::SpiContext& spi, const std::string& model, std::string_view relation, bool rewindable);

}  // namespace nupra::storage
