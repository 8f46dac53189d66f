// The catalogue's error value: every failure of reading or writing the two
// catalogue tables and of reading a sample relation, with its fixed message
// and its cause. Server-free, so that the messages are unit-tested.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "zebx/pure/error.hpp"

namespace nupra::storage {

// A cause shared between copies of an error.
using Cause = std::shared_ptr<const zeb::Error>;

template <class E>
Cause share(E&& e) {
    return std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(e));
}

// The SQLSTATE of an error that wraps `cause`: the first one its chain of
// causes chooses, else `fallback`.
inline int cause_sqlstate(const zeb::Error* cause, int fallback) noexcept {
    for (const zeb::Error* e = cause; e != nullptr; e = e->cause())
        if (const int code = e->sqlstate(); code != zeb::sqlstate::kNone) return code;
    return fallback;
}

class Error final : public zeb::Error {
public:
    enum class Kind {
        SpiConnection,                        // cause: SPI error
        MissingModelName,                     // cause: argument error
        EmptyModelName,
        MissingDescription,                   // cause: argument error
        EmptyDescription,
        InvalidDescription,                   // cause: JSON error
        StoreModel,                           // cause: SPI error
        CreateDescriptionTable,               // cause: SPI error
        ClassifierEncoding,                   // cause: JSON error
        ModelDataToJson,                      // cause: variable-length value error
        ModelDataInsert,                      // cause: SPI error
        ModelNotFound,                        // model
        ModelGraphNotFound,                   // model, graph
        ModelMustHaveNotNullData,             // model, graph
        ModelDescriptionMustHaveNotNullData,  // model
        ModelDescriptionDeserialization,      // model; cause: JSON error
        CreateDataTable,                      // cause: SPI error
        ModelDataLoad,                        // cause: SPI error
        ClassifierDecoding,                   // cause: JSON error
        GetParameterNames,                    // model; cause: SPI error
        DropModelGraphData,                   // cause: SPI error
        DropModelData,                        // cause: SPI error
        MissingGraphName,                     // cause: argument error
        EmptyGraphName,
        LoadView,                             // relation text, model; cause: SPI error
        ColumnTypeExtraction,                 // cause: SPI error
        MustBeJson,                           // the type name found
        BeyondBounds,                         // model, graph (may be empty); cause: LimitError
        BrokenLearningFacts,                  // model, graph; what is wrong (DETAIL)
    };

    explicit Error(Kind kind, Cause cause = nullptr) : kind_(kind), cause_(std::move(cause)) {}
    static Error model_not_found(std::string model);
    static Error model_graph_not_found(std::string model, std::string graph);
    static Error model_must_have_not_null_data(std::string model, std::string graph);
    static Error model_description_must_have_not_null_data(std::string model);
    static Error model_description_deserialization(std::string model, Cause cause);
    static Error get_parameter_names(std::string model, Cause cause);
    static Error load_view(std::string relation, std::string model, Cause cause);
    static Error must_be_json(std::string found);
    // A stored description or graph (or a graph about to be stored) beyond
    // the bounds on a model's size; `graph` empty for a description.
    static Error beyond_bounds(std::string model, std::string graph, Cause cause);
    // A stored graph whose facts of learning (graph_facts.hpp) are not as
    // learning writes them; `detail` says which and what they hold.
    static Error broken_learning_facts(std::string model, std::string graph, std::string detail);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const zeb::Error* cause() const noexcept override { return cause_.get(); }
    // The code the server would give the same situation; a failure of the
    // server interface itself is an internal fault (38000).
    int sqlstate() const noexcept override;
    std::string detail() const override { return detail_; }
    std::string hint() const override;

private:
    Error(Kind kind, std::string first, std::string second, Cause cause)
        : kind_(kind), first_(std::move(first)), second_(std::move(second)), cause_(std::move(cause)) {}

    Kind kind_;
    // The names a message shows: the model (or relation, or type) name, then
    // the graph (or model) name.
    std::string first_;
    std::string second_;
    std::string detail_;
    Cause cause_;
};

}  // namespace nupra::storage
