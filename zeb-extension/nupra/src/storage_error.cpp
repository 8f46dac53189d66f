/*
 * Builds storage errors of one kind each, with up to two string fields (first_, second_) and an
 * optional underlying cause. The named factories set which string lands in which field, and
 * message(), sqlstate() and hint() each switch on the kind to read those fields back. message()
 * turns the kind and fields into user text, sqlstate() maps the kind to a SQLSTATE code, and
 * hint() supplies a remedy sentence. For kinds it does not list, sqlstate() defers to the cause.
 */
#include "nupra/storage_error.hpp"

#include "zebx/pure/quote.hpp"

namespace nupra::storage {

// The model name goes into first_ and second_ stays empty. A null cause means message() and
// sqlstate() depend only on the kind for this error.
Error Error::model_not_found(std::string model) {
    return Error(Kind::ModelNotFound, std::move(model), {}, nullptr);
}

Error Error::model_graph_not_found(std::string model, std::string graph) {
    return Error(Kind::ModelGraphNotFound, std::move(model), std::move(graph), nullptr);
}

Error Error::model_must_have_not_null_data(std::string model, std::string graph) {
    return Error(Kind::ModelMustHaveNotNullData, std::move(model), std::move(graph), nullptr);
}

Error Error::model_description_must_have_not_null_data(std::string model) {
    return Error(Kind::ModelDescriptionMustHaveNotNullData, std::move(model), {}, nullptr);
}

// Keeps the deserialization cause, but sqlstate() still returns a fixed code for this kind rather
// than deferring to the cause.
Error Error::model_description_deserialization(std::string model, Cause cause) {
    return Error(Kind::ModelDescriptionDeserialization, std::move(model), {}, std::move(cause));
}

Error Error::get_parameter_names(std::string model, Cause cause) {
    return Error(Kind::GetParameterNames, std::move(model), {}, std::move(cause));
}

// The relation goes into first_ and the model into second_, so message() reads them in that order.
// The result looks like: Unable to load view "r" for model followed by the quoted model.
Error Error::load_view(std::string relation, std::string model, Cause cause) {
    return Error(Kind::LoadView, std::move(relation), std::move(model), std::move(cause));
}

// The type name that was found is stored in first_, so message() can report it next to the
// expected json or jsonb types.
Error Error::must_be_json(std::string found) {
    return Error(Kind::MustBeJson, std::move(found), {}, nullptr);
}

// The graph may be passed empty; message() then leaves out the "with graph" clause.
Error Error::beyond_bounds(std::string model, std::string graph, Cause cause) {
    return Error(Kind::BeyondBounds, std::move(model), std::move(graph), std::move(cause));
}

// This is the only factory here that fills detail_. It sets detail_ after construction because the
// constructor takes no detail argument.
Error Error::broken_learning_facts(std::string model, std::string graph, std::string detail) {
    Error e(Kind::BrokenLearningFacts, std::move(model), std::move(graph), nullptr);
    e.detail_ = std::move(detail);
    return e;
}

// Kinds that have no factory in this file, such as SpiConnection or StoreModel, return fixed text
// that reads no fields.
std::string Error::message() const {
    using zeb::quote_name;
    switch (kind_) {
        case Kind::SpiConnection:
            // If there is no cause, nothing is appended, and the text ends with the colon and
            // space.
            return "Unable to connect to SPI; consider reconnecting to the database: " +
                   (cause_ ? cause_->message() : std::string());
        case Kind::MissingModelName: return "Missing `model` field";
        case Kind::EmptyModelName: return "`model` field is not allowed to be empty";
        case Kind::MissingDescription: return "Missing `description` field";
        case Kind::EmptyDescription: return "`description` field it not allowed to be empty";
        case Kind::InvalidDescription: return "Invalid `description` field";
        case Kind::StoreModel: return "Unable to store a model";
        case Kind::CreateDescriptionTable: return "Unable to create a model description table";
        case Kind::ClassifierEncoding: return "Unable to encode a classifier";
        case Kind::ModelDataToJson: return "Failed to convert model data to JSON varlena";
        case Kind::ModelDataInsert: return "Unable to store data into models data table";
        case Kind::ModelNotFound: return "Model " + quote_name(first_) + " not found";
        case Kind::ModelGraphNotFound:
            return "Model " + quote_name(first_) + " with graph " + quote_name(second_) + " not found";
        case Kind::ModelMustHaveNotNullData:
            return "Model " + quote_name(first_) + " with graph " + quote_name(second_) +
                   " must have not null data";
        case Kind::ModelDescriptionMustHaveNotNullData:
            return "Model " + quote_name(first_) + " have not null data ";
        case Kind::ModelDescriptionDeserialization:
            return "Model " + quote_name(first_) + " deserialization error";
        case Kind::CreateDataTable: return "Unable to create a model data table";
        case Kind::ModelDataLoad: return "Unable to load data from models data table";
        case Kind::ClassifierDecoding: return "Unable to decode a classifier";
        case Kind::GetParameterNames: return "Unable to fetch model " + quote_name(first_) + " parameters";
        case Kind::DropModelGraphData: return "Unable to drop model and graph data";
        case Kind::DropModelData: return "Unable to drop model data";
        case Kind::MissingGraphName: return "Missing `graph` field";
        case Kind::EmptyGraphName: return "`graph` field is not allowed to be empty";
        case Kind::LoadView:
            // The relation is wrapped in literal double quotes here, not passed through quote_name
            // as the model is.
            return "Unable to load view \"" + first_ + "\" for model " + quote_name(second_);
        case Kind::ColumnTypeExtraction: return "Unable to get column type";
        case Kind::MustBeJson: return "Column `value` must be `json` or `jsonb`, but found " + quote_name(first_);
        case Kind::BeyondBounds:
            // For example, beyond_bounds("m", "", c) leaves second_ empty and produces the short
            // form. A non-empty graph produces the longer form that names both.
            if (second_.empty()) return "Model " + quote_name(first_) + " is beyond the bounds on a model's size";
            return "Model " + quote_name(first_) + " with graph " + quote_name(second_) +
                   " is beyond the bounds on a model's size";
        case Kind::BrokenLearningFacts:
            return "Model " + quote_name(first_) + " with graph " + quote_name(second_) +
                   " has broken facts of learning";
    }
    // This line is reached only when kind_ holds a value that none of the cases above match.
    return "unknown catalogue error";
}

// Kinds that come from bad input or a missing or corrupt stored object get fixed codes. Every
// other kind falls through to the default.
int Error::sqlstate() const noexcept {
    namespace code = zeb::sqlstate;
    switch (kind_) {
        case Kind::EmptyModelName:
        case Kind::EmptyDescription:
        case Kind::EmptyGraphName: return code::kNullValueNotAllowed;
        case Kind::InvalidDescription: return code::kInvalidTextRepresentation;
        case Kind::ModelNotFound:
        case Kind::ModelGraphNotFound: return code::kUndefinedObject;
        case Kind::ModelMustHaveNotNullData:
        case Kind::ModelDescriptionMustHaveNotNullData:
        case Kind::ModelDescriptionDeserialization:
        case Kind::ClassifierDecoding:
        case Kind::BrokenLearningFacts: return code::kObjectNotInPrerequisiteState;
        case Kind::MustBeJson: return code::kDatatypeMismatch;
        // Passes the cause pointer, which may be null, together with kExternalRoutineException as
        // the fallback code. Storage and connection failures can therefore report the cause's own
        // code.
        default: return cause_sqlstate(cause_.get(), code::kExternalRoutineException);
    }
}

// Only kinds that a user can fix by recreating, relearning or recasting get a hint. Every other
// kind returns an empty string.
std::string Error::hint() const {
    switch (kind_) {
        case Kind::ModelNotFound: return "Create the model with nupra_create_model.";
        case Kind::ModelGraphNotFound: return "Learn the graph with nupra_learn, or check both names.";
        case Kind::ModelMustHaveNotNullData:
        case Kind::ClassifierDecoding:
        case Kind::BrokenLearningFacts: return "Learn the graph again with nupra_learn.";
        case Kind::ModelDescriptionMustHaveNotNullData:
        case Kind::ModelDescriptionDeserialization: return "Create the model again with nupra_create_model.";
        case Kind::MustBeJson: return "Select the column as json or jsonb, for example (select value::jsonb from ...) as s.";
        default: return {};
    }
}

}  // namespace nupra::storage
