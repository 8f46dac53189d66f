/*
 * Turns one JSON observation, or a batch of rows, into predictions from a learned model, and
 * describes failures as SolveError. A Solver holds a description and model data. Each solve first
 * runs check_observation in Classify mode, then predicts with the naive classifier when the data
 * has one, or else with the hypothesis model. It writes a JSON object of hypothesis probabilities
 * or a JSON array. classify_rows and BackgroundBatch split rows into contiguous runs, classify
 * each run into its own BatchOutcome on the pool, and join the runs in row order up to the first
 * failure.
 */
#include "nupra/solution.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "nupra/observation.hpp"
#include "nupra/storage_error.hpp"
#include "zebx/pure/json.hpp"
#include "zebx/pure/pool.hpp"
#include "zebx/pure/quote.hpp"

namespace nupra {

namespace {

using Kind = SolveError::Kind;

// Each kind has fixed text. message() completes RelationNotUtf8 with the quoted relation name, and
// SpiConnect with its cause.
std::string_view fixed_message(Kind k) noexcept {
    switch (k) {
        case Kind::SpiConnect: return "Unable to connect to SPI; consider reconnecting to the database: ";
        case Kind::MissingRelation: return "Missing `relation` field";
        case Kind::RelationNotUtf8: return "Provided view name ";
        case Kind::EmptyRelation: return "`relation` field is not allowed to be empty";
        case Kind::MissingModel: return "Missing `model` field";
        case Kind::EmptyModel: return "`model` field is not allowed to be empty";
        case Kind::MissingGraph: return "Missing `graph` field";
        case Kind::EmptyGraph: return "`graph` field is not allowed to be empty";
        case Kind::MissingSimpleEvent: return "Missing `simple_event` argument";
        case Kind::EmptySimpleEvent: return "`simple_event` can not be empty";
        case Kind::AllocateSolution: return "Unable to allocate memory for a solution";
        case Kind::ExtractValue: return "Unable to extract `value`";
        case Kind::LoadModelData: return "Unable to load model data from the database table";
        case Kind::PredictModel: return "Bayes MI/MCMC prediction failed";
        case Kind::PredictNaive: return "Naive prediction failed";
        case Kind::DecodeSimpleEvent: return "Unable to decode a `simple_event`";
        case Kind::ObtainDataset: return "Unable to obtain dataset for command";
        case Kind::MissingKeyColumn: return "Missing `key_column` field";
        case Kind::EmptyKeyColumn: return "`key_column` field is not allowed to be empty";
    }
    return "";
}

}  // namespace

SolveError SolveError::relation_not_utf8(std::string_view relation) {
    SolveError e(Kind::RelationNotUtf8);
    e.relation_ = std::string(relation);
    return e;
}

std::string SolveError::message() const {
    std::string m(fixed_message(kind_));
    // When source_ is empty, the SpiConnect message ends at its colon.
    if (kind_ == Kind::SpiConnect && source_) m += source_->message();
    if (kind_ == Kind::RelationNotUtf8) {
        m += zeb::quote_name(relation_);
        m += " is not UTF8";
    }
    return m;
}

// Empty fields, bad UTF-8, undecodable events and allocation failures have fixed codes. Every
// other kind takes the code of its cause through storage::cause_sqlstate, with external-routine
// exception as the fallback.
int SolveError::sqlstate() const noexcept {
    namespace code = zeb::sqlstate;
    switch (kind_) {
        case Kind::EmptyRelation:
        case Kind::EmptyModel:
        case Kind::EmptyGraph:
        case Kind::EmptySimpleEvent:
        case Kind::EmptyKeyColumn: return code::kNullValueNotAllowed;
        case Kind::RelationNotUtf8: return code::kCharacterNotInRepertoire;
        case Kind::DecodeSimpleEvent: return code::kInvalidTextRepresentation;
        case Kind::AllocateSolution: return code::kProgramLimitExceeded;
        default: return storage::cause_sqlstate(source_.get(), code::kExternalRoutineException);
    }
}

std::string DatasetObtainError::message() const {
    return "Unable to obtain a dataset for command " + zeb::quote_name(command_);
}

// Precondition: count <= other's size. Appends other's first count documents: its text up to the
// end of document count-1, plus their end offsets shifted by the text already here. With 10 bytes
// here and other's ends at 4 and 9, appending 2 copies 9 bytes and adds ends 14 and 19.
void Documents::append(const Documents& other, std::size_t count) {
    if (count == 0) return;
    const std::size_t base = text_.size();
    const std::size_t end = other.ends_[count - 1];
    text_.append(other.text_, 0, end);
    for (std::size_t i = 0; i < count; ++i) ends_.push_back(base + other.ends_[i]);
    nulls_.insert(nulls_.end(), other.nulls_.begin(), other.nulls_.begin() + static_cast<std::ptrdiff_t>(count));
}

// ---------------------------------------------------------------------------
// One observation

namespace {

// The positions of `names` among the first `count` whose name does not occur
// again later: the members of a naive result, each with its last value.
std::vector<std::size_t> last_positions(const std::vector<std::string>& names, std::size_t count) {
    // With names a, b, a and count 3, the map ends with a mapped to 2 and b to 1, so the result is
    // 1, 2 and the first a is dropped. The string_view keys point into names, which outlives the
    // map.
    count = std::min(count, names.size());
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < count; ++i) last[names[i]] = i;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count; ++i)
        if (last[names[i]] == i) out.push_back(i);
    return out;
}

}  // namespace

Solver::Solver(ModelDescription description, ml::NupraModelData data)
    : description_(std::move(description)), data_(std::move(data)) {
    // Only naive data has members. They are positions among the first hypotheses_count() names, so
    // a hypothesis name repeated in the description is emitted once, with its last probability.
    if (const auto* c = data_.naive()) naive_members_ = last_positions(description_.hypotheses, c->hypotheses_count());
}

zeb::Result<void, SolveError> Solver::solve(const InstrumentedRecord& record, bool parallel,
                                            std::string& out) const {
    // Wrong input is refused whatever the prediction would read of it.
    if (auto bad = check_observation(record, ObservationUse::Classify))
        return zeb::fail(SolveError::caused(data_.naive() ? Kind::PredictNaive : Kind::PredictModel, std::move(*bad)));
    if (const auto* c = data_.naive()) return solve_naive(*c, record, parallel, out);
    return solve_model(*data_.model(), record, parallel, out);
}

zeb::Result<std::string, SolveError> Solver::solve(const InstrumentedRecord& record, bool parallel) const {
    std::string out;
    out.reserve(128);
    // Reserves 128 bytes, then reuses the overload that appends.
    auto r = solve(record, parallel, out);
    if (!r) return zeb::fail(std::move(r).error());
    return out;
}

zeb::Result<std::vector<std::optional<double>>, SolveError> Solver::probabilities(
    const InstrumentedRecord& record) const {
    std::vector<std::optional<double>> out;
    if (auto bad = check_observation(record, ObservationUse::Classify))
        return zeb::fail(SolveError::caused(data_.naive() ? Kind::PredictNaive : Kind::PredictModel, std::move(*bad)));
    if (const auto* c = data_.naive()) {
        auto p = c->predict(record);
        if (!p) return zeb::fail(naive_failure(p.error()));
        // Non-finite probabilities, such as NaN or infinities, become empty entries.
        for (double v : p.value()) out.push_back(std::isfinite(v) ? std::optional<double>(v) : std::nullopt);
        return out;
    }
    auto p = data_.model()->predict(record);
    if (!p) return zeb::fail(model_failure(p.error()));
    for (const ml::FloatProbability& f : p.value()) {
        auto v = f.as_normal();
        // A probability with no normal value, or with a non-finite one, becomes empty.
        out.push_back(v && std::isfinite(*v) ? v : std::nullopt);
    }
    return out;
}

// A ParameterNotFound whose id lies within the description becomes the missing_parameter message,
// naming the parameter and its domain. An out-of-range id keeps the classifier's own error.
SolveError Solver::naive_failure(const nbc::Error& e) const {
    // A parameter the prediction needs is missing: named, with its domain.
    if (const auto* missing = e.get_if<nbc::Error::ParameterNotFound>();
        missing != nullptr && missing->id < description_.parameters.size())
        return SolveError::caused(Kind::PredictNaive, ObservationError::missing_parameter(description_, missing->id));
    return SolveError::caused(Kind::PredictNaive, e);
}

SolveError Solver::model_failure(const ml::hypothesis::ProcessingError& e) const {
    if (e.kind() == ml::hypothesis::ProcessingError::Kind::ParameterNotFound &&
        e.parameter_id() < description_.parameters.size())
        return SolveError::caused(Kind::PredictModel, ObservationError::missing_parameter(description_, e.parameter_id()));
    return SolveError::caused(Kind::PredictModel, e);
}

zeb::Result<void, SolveError> Solver::solve_naive(const nbc::TrainedClassifier& c, const InstrumentedRecord& record,
                                                  bool parallel, std::string& out) const {
    auto p = parallel ? c.predict_parallel(record) : c.predict(record);
    if (!p) return zeb::fail(naive_failure(p.error()));
    const std::vector<double>& probabilities = p.value();
    out += '{';
    bool first = true;
    for (std::size_t h : naive_members_) {
        if (!first) out += ',';
        first = false;
        zeb::json::append_string(out, description_.hypotheses[h]);
        out += ':';
        // Writes an object such as {"h1":0.25,"h2":0.75}, indexing probabilities by each member's
        // hypothesis position.
        zeb::json::append_f64(out, probabilities[h]);
    }
    out += '}';
    return {};
}

zeb::Result<void, SolveError> Solver::solve_model(const ml::TrainedModel& m, const InstrumentedRecord& record,
                                                  bool parallel, std::string& out) const {
    auto p = parallel ? m.predict_parallel(record) : m.predict(record);
    if (!p) return zeb::fail(model_failure(p.error()));
    out += '[';
    bool first = true;
    for (const ml::FloatProbability& f : p.value()) {
        if (!first) out += ',';
        first = false;
        // Each entry is the normal value or JSON null, so two hypotheses can give [0.5,null].
        if (auto v = f.as_normal())
            zeb::json::append_f64(out, *v);
        else
            out += "null";
    }
    out += ']';
    return {};
}

// ---------------------------------------------------------------------------
// Batches of rows

namespace {

// Classifies rows [begin, end) into `out`, stopping at the first failure.
void classify_run(const Solver& solver, std::span<const std::string_view> rows, std::size_t begin,
                  std::size_t end, const std::function<void()>* between_rows, BatchOutcome& out) {
    // One record is reused for every row of the run, and assign refills it for each row.
    InstrumentedRecord record(solver.description());
    for (std::size_t i = begin; i < end; ++i) {
        // between_rows is passed only for a run on the calling thread; pool runs pass nullptr.
        if (between_rows != nullptr) (*between_rows)();
        // A row with null data is a SQL NULL and yields a null document rather than an error.
        if (rows[i].data() == nullptr) {
            out.documents.close_null();
            continue;
        }
        auto parsed = record.assign(rows[i]);
        if (!parsed) {
            out.error = SolveError::caused(Kind::DecodeSimpleEvent, std::move(parsed).error());
            return;
        }
        // open() gives the buffer of a new document to write into. On failure discard_open drops
        // that buffer, so the outcome holds only the whole documents of rows before the failing
        // one.
        auto solved = solver.solve(record, false, out.documents.open());
        if (!solved) {
            out.documents.discard_open();
            out.error = std::move(solved).error();
            return;
        }
        out.documents.close();
    }
}

// Runs per pool thread in a batch: a thread that is given less of a core
// (the calling thread fetches and returns rows meanwhile, and the machine
// may be shared) takes fewer runs instead of holding the others up at the
// end of the batch.
constexpr std::size_t kRunsPerThread = 8;
// Rows below which a run is not worth its trip through the pool.
constexpr std::size_t kMinRunRows = 64;

// The runs of a batch of `n` rows: at least one.
std::size_t runs_of(std::size_t n) {
    // Aims for kRunsPerThread runs per pool thread, with at most one run per 64 rows. With 8
    // threads, 64 runs are wanted; 1000 rows give 15 runs, and 30 rows give 0, which is clamped to
    // 1.
    const std::size_t wanted = zeb::pool::concurrency() * kRunsPerThread;
    return std::clamp<std::size_t>(std::min(wanted, n / kMinRunRows), 1, wanted);
}

// In row order: every run up to the first one that failed.
BatchOutcome joined_runs(std::vector<BatchOutcome>& parts) {
    // Stops at the first failed part, so the documents of later runs are dropped and the output
    // stays a prefix of the rows.
    BatchOutcome outcome;
    for (BatchOutcome& part : parts) {
        outcome.documents.append(part.documents, part.documents.size());
        if (part.error) {
            outcome.error = std::move(part.error);
            break;
        }
    }
    return outcome;
}

}  // namespace

BatchOutcome classify_rows(const Solver& solver, std::span<const std::string_view> rows, bool parallel,
                           const std::function<void()>& between_rows) {
    const std::size_t n = rows.size();
    // A single run stays on the calling thread, and this is the only path that calls between_rows.
    const std::size_t runs = parallel ? runs_of(n) : 1;
    if (runs <= 1) {
        BatchOutcome outcome;
        classify_run(solver, rows, 0, n, &between_rows, outcome);
        return outcome;
    }
    std::vector<BatchOutcome> parts(runs);
    zeb::pool::parallel_for(runs, [&](std::size_t run) {
        // Run r covers rows [n*r/runs, n*(r+1)/runs). 10 rows in 3 runs give [0,3), [3,6) and
        // [6,10), so the bounds meet and each row falls in exactly one run.
        classify_run(solver, rows, n * run / runs, n * (run + 1) / runs, nullptr, parts[run]);
    });
    return joined_runs(parts);
}

// rows_ is kept as a member because the spawned runs read it after start returns. solver is
// captured by reference, so it must outlive the batch until wait or join.
void BackgroundBatch::start(const Solver& solver, std::vector<std::string_view> rows) {
    if (running()) zeb::panic("A background batch is already running");
    rows_ = std::move(rows);
    const std::size_t n = rows_.size();
    const std::size_t runs = runs_of(n);
    // Each run writes only its own parts_ entry, so the runs share no output.
    parts_.assign(runs, BatchOutcome{});
    pending_ = zeb::pool::start([this, &solver, n, runs](zeb::pool::Scope& tasks) {
        for (std::size_t run = 0; run < runs; ++run)
            tasks.spawn([this, &solver, n, runs, run] {
                classify_run(solver, rows_, n * run / runs, n * (run + 1) / runs, nullptr, parts_[run]);
            });
    });
}

// Both wait and join finish the pending work and then join the parts in row order; they differ
// only in the call made on pending_.
BatchOutcome BackgroundBatch::wait() {
    if (!running()) zeb::panic("No background batch is running");
    pending_.wait();
    return outcome();
}

BatchOutcome BackgroundBatch::join() {
    if (!running()) zeb::panic("No background batch is running");
    pending_.join();
    return outcome();
}

BatchOutcome BackgroundBatch::outcome() {
    BatchOutcome out = joined_runs(parts_);
    // parts_ is emptied after joining, so those documents are not returned twice.
    parts_.clear();
    return out;
}

}  // namespace nupra
