// Classifying observations with a trained graph, free of the server: the
// solving driver's error value, the result document of one observation, and
// the classification of a batch of rows, on the calling thread or spread
// across the pool in runs of consecutive rows, one task each.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nupra/ml/model_data.hpp"
#include "nupra/model.hpp"
#include "zebx/pure/error.hpp"
#include "zebx/pure/pool.hpp"
#include "zebx/pure/result.hpp"

namespace nupra {

// The error value of the solving driver. Each kind has a fixed message; most
// carry the error they were caused by.
class SolveError final : public zeb::Error {
public:
    enum class Kind {
        SpiConnect,
        MissingRelation,
        RelationNotUtf8,
        EmptyRelation,
        MissingModel,
        EmptyModel,
        MissingGraph,
        EmptyGraph,
        MissingSimpleEvent,
        EmptySimpleEvent,
        AllocateSolution,
        ExtractValue,
        LoadModelData,
        PredictModel,
        PredictNaive,
        DecodeSimpleEvent,
        ObtainDataset,
        MissingKeyColumn,
        EmptyKeyColumn,
    };

    // A kind without cause.
    explicit SolveError(Kind kind) : kind_(kind) {}
    // A kind caused by `source`.
    template <class E>
    static SolveError caused(Kind kind, E source) {
        SolveError e(kind);
        e.source_ = std::make_shared<E>(std::move(source));
        return e;
    }
    // "Provided view name {relation} is not UTF8", the name in quoted form.
    static SolveError relation_not_utf8(std::string_view relation);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const zeb::Error* cause() const noexcept override { return source_.get(); }
    // The code the server would give the same situation; the kinds that
    // wrap another error take its code, and a failure that no input causes
    // is an internal fault (38000).
    int sqlstate() const noexcept override;

private:
    Kind kind_;
    std::shared_ptr<const zeb::Error> source_;
    std::string relation_;
};

// Failure to run the query of a relation to classify: "Unable to obtain a
// dataset for command {command}" (quoted), caused by the SPI error.
class DatasetObtainError final : public zeb::Error {
public:
    template <class E>
    DatasetObtainError(E source, std::string command)
        : source_(std::make_shared<E>(std::move(source))), command_(std::move(command)) {}
    std::string message() const override;
    const zeb::Error* cause() const noexcept override { return source_.get(); }

private:
    std::shared_ptr<const zeb::Error> source_;
    std::string command_;
};

// The documents of classified rows, one after the other in one buffer; a
// row without observation (SQL NULL) has no document.
class Documents {
public:
    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    // The document of row `i`; absent for a row without observation.
    std::optional<std::string_view> operator[](std::size_t i) const noexcept {
        if (nulls_[i] != 0) return std::nullopt;
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }
    void clear() noexcept {
        text_.clear();
        ends_.clear();
        nulls_.clear();
    }
    // The buffer a new document is appended to; `close` ends it.
    std::string& open() noexcept { return text_; }
    void close() {
        ends_.push_back(text_.size());
        nulls_.push_back(0);
    }
    // A row without observation.
    void close_null() {
        ends_.push_back(text_.size());
        nulls_.push_back(1);
    }
    // Drops the document being written since the last `close`.
    void discard_open() { text_.resize(ends_.empty() ? 0 : ends_.back()); }
    // Appends the first `count` documents of `other`.
    void append(const Documents& other, std::size_t count);

private:
    std::string text_;
    std::vector<std::size_t> ends_;
    std::vector<char> nulls_;
};

// A trained graph ready to classify observations of its model.
class Solver {
public:
    Solver(ModelDescription description, ml::NupraModelData data);

    const ModelDescription& description() const noexcept { return description_; }
    const ml::NupraModelData& data() const noexcept { return data_; }

    // Appends the result document of one observation to `out`: for a naive
    // graph an object with the probability of each hypothesis by name (null
    // where not finite; a repeated name keeps its later position's value),
    // for the dependency models an array in the model's hypothesis order
    // (null for an unobserved combination). `parallel` spreads the
    // hypotheses of the observation across the pool.
    zeb::Result<void, SolveError> solve(const InstrumentedRecord& record, bool parallel, std::string& out) const;

    // The same as a new string.
    zeb::Result<std::string, SolveError> solve(const InstrumentedRecord& record, bool parallel) const;

    // The probability of each hypothesis of the model for one observation,
    // in the model's hypothesis order: nothing where it is not finite or the
    // combination was never observed. Refuses what `solve` refuses.
    zeb::Result<std::vector<std::optional<double>>, SolveError> probabilities(const InstrumentedRecord& record) const;

private:
    zeb::Result<void, SolveError> solve_naive(const nbc::TrainedClassifier& c, const InstrumentedRecord& record,
                                              bool parallel, std::string& out) const;
    zeb::Result<void, SolveError> solve_model(const ml::TrainedModel& m, const InstrumentedRecord& record,
                                              bool parallel, std::string& out) const;
    // A failed prediction as the error of the call; a missing parameter is
    // named, with its domain.
    SolveError naive_failure(const nbc::Error& e) const;
    SolveError model_failure(const ml::hypothesis::ProcessingError& e) const;

    ModelDescription description_;
    ml::NupraModelData data_;
    // Naive graphs: the hypotheses written to the result, in order; for a
    // name given more than once only its last position.
    std::vector<std::size_t> naive_members_;
};

// The classification of a batch of rows: the documents of the rows in row
// order, up to the first row that failed, and that row's error.
struct BatchOutcome {
    Documents documents;
    std::optional<SolveError> error;
};

// Classifies the observations `rows` (each the JSON text of one object, or a
// null view for a row without observation, which gets no document) in row
// order. Sequentially, `between_rows` is called on the calling thread
// before each row (the place for interrupt checks). With `parallel` the rows
// are cut into runs of consecutive rows (several per pool thread, at least
// 64 rows each, one run for a short batch), each run parsed and classified
// by one task; the outcome is the same as the sequential one. Rows after
// the first failing one are not needed and may be skipped.
BatchOutcome classify_rows(const Solver& solver, std::span<const std::string_view> rows, bool parallel,
                           const std::function<void()>& between_rows);

// A batch of rows classified on the pool, cut into runs as classify_rows
// cuts it, while the calling thread goes on with other work (fetching the
// next batch, returning the rows of the previous one). The solver must stay
// unchanged until the outcome has been taken or the object destroyed; the
// destructor drops the runs not yet started and waits for the others.
class BackgroundBatch {
public:
    BackgroundBatch() = default;
    BackgroundBatch(const BackgroundBatch&) = delete;
    BackgroundBatch& operator=(const BackgroundBatch&) = delete;

    // Starts classifying `rows` (views that must stay valid as long as the
    // batch runs) on the pool.
    void start(const Solver& solver, std::vector<std::string_view> rows);
    bool running() const noexcept { return pending_.running(); }
    // The outcome, as classify_rows would give it; waits with the pool's
    // interrupt checks (see zeb::pool::Pending::wait), rethrows what a task
    // threw.
    BatchOutcome wait();
    // The same without interrupt checks, for a caller that already carries
    // an error (see zeb::pool::Pending::join).
    BatchOutcome join();

private:
    BatchOutcome outcome();

    std::vector<std::string_view> rows_;
    std::vector<BatchOutcome> parts_;
    // Last: destroyed first, so that no task outlives what it reads.
    zeb::pool::Pending pending_;
};

}  // namespace nupra
