/*
 * Models hypotheses whose outcome probability is looked up in a table indexed by the values of a
 * few chosen parameters, their dependencies. The values of a record's dependencies form a
 * mixed-radix number that selects the table cell. In the Learning state the cells count outcomes,
 * and build turns the counts into probabilities for the Trained state, which predicts. A Model
 * holds one such hypothesis per outcome along with the shared value counts. It can choose
 * dependencies greedily from mutual information, and it caches record reads per record in a
 * MemoRecord during learning and prediction. debug_string renders either state, and explicit
 * instantiations provide each member for the state it serves.
 */
#include "nupra/ml/model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "nupra/ml/calculator.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/pool.hpp"

namespace nupra::ml {

namespace hypothesis {

// Only ParameterNotFound has its own text; any other kind lists the offending digits, so digits 2
// and 0 read "[2, 0]".
std::string ProcessingError::message() const {
    if (kind_ == Kind::ParameterNotFound) {
        return "Parameter #" + std::to_string(parameter_id_) + " not found";
    }
    std::string out = "Impossible combination of digits (values of the variables) encountered: [";
    for (std::size_t i = 0; i < digits_.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(digits_[i]);
    }
    out += ']';
    return out;
}

}  // namespace hypothesis

namespace model {

// Both texts name the hypothesis by its position in the model.
std::string ProcessingError::message() const {
    if (kind_ == Kind::HypothesisNotFound) {
        return "Hypothesis #" + std::to_string(hypothesis_id_) + " not found";
    }
    return "Hypothesis #" + std::to_string(hypothesis_id_) + " processing error";
}

}  // namespace model

namespace {

// Reads the record's value index of every dependency into `digits` and
// returns the combination's table index.
zeb::Result<std::size_t, hypothesis::ProcessingError> combination_index(
    const std::vector<std::size_t>& dependencies, const VariablesData& variables_data,
    const nupra::Record& record, std::vector<std::size_t>& digits) {
    // The buffer is reused across calls, so it is cleared first. Its digits follow the order of
    // the dependencies, which is the order mixed_to_usize expects. For dependencies {4, 1} with
    // radices 3 and 5 and record values 2 and 3, the digits are [2, 3] and the index is 2 * 5 + 3
    // = 13.
    digits.clear();
    for (std::size_t d : dependencies) {
        // A dependency the value counts do not cover (a stored model that was
        // tampered with) is a parameter the model cannot read.
        if (d >= variables_data.counts().size())
            return zeb::fail(hypothesis::ProcessingError(hypothesis::ParameterNotFound{d}));
        // A parameter the record lacks gives the same error as one the counts do not cover.
        const std::optional<std::size_t> v = record.parameter_value(d);
        if (!v) return zeb::fail(hypothesis::ProcessingError(hypothesis::ParameterNotFound{d}));
        digits.push_back(*v);
    }
    // Callers treat a null cell for this index as invalid digits, and the digits left in the
    // buffer go into that error.
    return mixed_to_usize(dependencies, variables_data, digits);
}

// Copies the digits into the error, since the buffer is overwritten by the next lookup.
hypothesis::ProcessingError invalid_digits(const std::vector<std::size_t>& digits) {
    return hypothesis::ProcessingError(hypothesis::InvalidDigits{digits});
}

}  // namespace

// Caches each parameter's value for the bound record by epoch. read_[id] equal to epoch_ means the
// value was read for this record, so raising epoch_ discards every cached entry without a pass
// over the arrays. The arrays are reset to zero when the parameter count changes, and before
// epoch_ would wrap. The reset starts epoch_ at 1, so no zero entry counts as read. Only a pointer
// to the record is kept, so the record must outlive the lookups until the next bind.
void MemoRecord::bind(const nupra::Record& record, std::size_t parameters) {
    record_ = &record;
    if (read_.size() != parameters || epoch_ == std::numeric_limits<std::uint32_t>::max()) {
        read_.assign(parameters, 0);
        present_.resize(parameters);
        values_.resize(parameters);
        epoch_ = 0;
    }
    ++epoch_;
}

std::optional<bool> MemoRecord::get_hypothesis(std::size_t id) const {
    return record_->get_hypothesis(id);
}

// Ids beyond the bound count bypass the cache. A value missing from the record is cached as absent
// too, so it is not looked up again for this record.
std::optional<std::size_t> MemoRecord::parameter_value(std::size_t id) const {
    if (id >= read_.size()) return record_->parameter_value(id);
    if (read_[id] != epoch_) {
        const std::optional<std::size_t> v = record_->parameter_value(id);
        read_[id] = epoch_;
        present_[id] = v.has_value();
        if (v) values_[id] = *v;
    }
    if (!present_[id]) return std::nullopt;
    return values_[id];
}

template <class State>
HypothesisInfo<State> HypothesisInfo<State>::with_dependencies(std::vector<std::size_t> deps,
                                                               const VariablesData& variables_data)
    requires std::is_same_v<State, Learning>
{
    // The table is built from deps before deps is moved into the info, so the two statements must
    // keep this order.
    HypothesisModel<Learning> m{DataTable<Frequency>::with_default(deps, variables_data)};
    return HypothesisInfo(std::move(m), std::move(deps));
}

template <class State>
zeb::Result<void, hypothesis::ProcessingError> HypothesisInfo<State>::add_measurement(
    const VariablesData& variables_data, const nupra::Record& record, bool outcome,
    std::vector<std::size_t>& scratch)
    requires std::is_same_v<State, Learning>
{
    // ZEB_TRY returns the lookup error unchanged; on success the scratch buffer holds the digits
    // in case the cell is missing.
    const std::size_t index = ZEB_TRY(combination_index(dependencies, variables_data, record, scratch));
    Frequency* entry = model.data_table.get(index);
    if (entry == nullptr) return zeb::fail(invalid_digits(scratch));
    entry->add(outcome);
    return {};
}

template <class State>
HypothesisInfo<Trained> HypothesisInfo<State>::build() &&
    requires std::is_same_v<State, Learning>
{
    // The dependencies move over unchanged; only the table changes from counts to probabilities.
    return HypothesisInfo<Trained>(HypothesisModel<Trained>{build_table(model.data_table)},
                                   std::move(dependencies));
}

template <class State>
zeb::Result<FloatProbability, hypothesis::ProcessingError> HypothesisInfo<State>::predict(
    const VariablesData& variables_data, const nupra::Record& record,
    std::vector<std::size_t>& scratch) const
    requires std::is_same_v<State, Trained>
{
    // Copies the probability out of the cell, so the result does not depend on the table's
    // lifetime.
    const std::size_t index = ZEB_TRY(combination_index(dependencies, variables_data, record, scratch));
    const FloatProbability* entry = model.data_table.get(index);
    if (entry == nullptr) return zeb::fail(invalid_digits(scratch));
    return *entry;
}

// Takes parameters in order of falling information and stops at the first one that breaks either
// limit, without skipping ahead. With information [0.2, 0.9, 0.5], radices [2, 3, 4],
// max_dependencies 3 and max_variants 12, the order is [1, 2, 0]. Position 1 gives product 3 and
// position 2 gives 12; position 0 would give 24, so the result is [1, 2].
std::vector<std::size_t> dependencies_by_information(std::span<const double> information,
                                                     const VariablesData& variables_data,
                                                     std::uint64_t max_dependencies,
                                                     std::uint64_t max_variants) {
    std::vector<std::size_t> order(information.size());
    for (std::size_t p = 0; p < order.size(); ++p) order[p] = p;
    // Descending in the total order of doubles; the stable sort keeps equal
    // values in ascending position order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // std::strong_order ranks +0 above -0 and a positive NaN above infinity, so such a value
        // is taken first.
        return std::strong_order(information[a], information[b]) > 0;
    });

    std::vector<std::size_t> dependencies;
    std::uint64_t budget = max_dependencies;
    std::uint64_t product = 1;
    for (std::size_t p : order) {
        // Each position considered uses one unit of the budget, so at most max_dependencies
        // positions are taken.
        if (budget == 0) break;
        --budget;
        std::uint64_t next = 0;
        // An overflowing product exceeds any max_variants.
        if (__builtin_mul_overflow(product, std::uint64_t{variables_data.radix(p)}, &next) ||
            next > max_variants) {
            break;
        }
        product = next;
        dependencies.push_back(p);
    }
    return dependencies;
}

template <class State>
Model<State>::Model(std::vector<Info> hypotheses_models,
                    std::shared_ptr<const VariablesData> variables_data)
    : hypotheses_models_(std::move(hypotheses_models)), variables_data_(std::move(variables_data)) {
    // Every lookup dereferences the variables data, so a model without it is refused at
    // construction.
    if (!variables_data_) zeb::panic("a model needs its variables data");
}

template <class State>
Model<State> Model<State>::from_information(const nbc::Array2<double>& information,
                                            VariablesData variables_data,
                                            std::uint64_t max_dependencies,
                                            std::uint64_t max_variants)
    requires std::is_same_v<State, Learning>
{
    // Rows are parameters and columns hypotheses. Each column is copied into one reused buffer
    // before its dependencies are chosen.
    if (information.cols() == 0) zeb::panic("There is always at least one hypothesis");
    if (information.rows() != variables_data.size()) {
        zeb::panic("information matrix and variables data differ in size");
    }
    std::vector<Info> infos;
    infos.reserve(information.cols());
    std::vector<double> column(information.rows());
    for (std::size_t h = 0; h < information.cols(); ++h) {
        for (std::size_t p = 0; p < information.rows(); ++p) column[p] = information(p, h);
        infos.push_back(Info::with_dependencies(
            dependencies_by_information(column, variables_data, max_dependencies, max_variants),
            variables_data));
    }
    return Model(std::move(infos), std::move(variables_data));
}

template <class State>
Model<State> Model<State>::from_calculator(const ProbabilitiesCalculator<Trained>& calculator,
                                           std::uint64_t max_dependencies,
                                           std::uint64_t max_variants)
    requires std::is_same_v<State, Learning>
{
    // At least one hypothesis is needed, since the value counts are read from the joint cells of
    // hypothesis 0.
    if (calculator.hypotheses_count() == 0) zeb::panic("There is always at least one hypothesis");
    // The number of values of parameter p is the length of its joint cells.
    std::vector<std::size_t> counts(calculator.parameters_count());
    for (std::size_t p = 0; p < counts.size(); ++p) counts[p] = calculator.joint()(p, 0).size();
    return from_information(calculator.mutual_information_matrix(), VariablesData(std::move(counts)),
                            max_dependencies, max_variants);
}

template <class State>
zeb::Result<void, model::ProcessingError> Model<State>::process_measurement(const nupra::Record& record)
    requires std::is_same_v<State, Learning>
{
    const VariablesData& vars = *variables_data_;
    // The memo is bound once per record, so hypotheses that share a dependency read it from the
    // record once.
    memo_.bind(record, vars.size());
    for (std::size_t h = 0; h < hypotheses_models_.size(); ++h) {
        const std::optional<bool> outcome = record.get_hypothesis(h);
        if (!outcome) return zeb::fail(model::ProcessingError(model::HypothesisNotFound{h}));
        auto r = hypotheses_models_[h].add_measurement(vars, memo_, *outcome, scratch_);
        if (!r) {
            return zeb::fail(model::ProcessingError(model::HypothesisProcessing{h, std::move(r).error()}));
        }
    }
    return {};
}

template <class State>
Model<Trained> Model<State>::build() &&
    requires std::is_same_v<State, Learning>
{
    std::vector<HypothesisInfo<Trained>> trained;
    trained.reserve(hypotheses_models_.size());
    // Each hypothesis is moved out and trained; the variables data moves with them, leaving this
    // model consumed.
    for (auto& info : hypotheses_models_) trained.push_back(std::move(info).build());
    return Model<Trained>(std::move(trained), std::move(variables_data_));
}

template <class State>
zeb::Result<std::vector<FloatProbability>, hypothesis::ProcessingError> Model<State>::predict(
    const nupra::Record& record) const
    requires std::is_same_v<State, Trained>
{
    std::vector<FloatProbability> out;
    out.reserve(hypotheses_models_.size());
    // Kept per thread so that repeated predictions allocate only their result.
    thread_local std::vector<std::size_t> scratch;
    thread_local MemoRecord memo;
    // The per-thread memo may last have served another model or record. Binding raises its epoch,
    // and resets it if the parameter count differs, so no value from an earlier record is reused.
    memo.bind(record, variables_data_->size());
    for (const auto& info : hypotheses_models_) {
        out.push_back(ZEB_TRY(info.predict(*variables_data_, memo, scratch)));
    }
    return out;
}

template <class State>
zeb::Result<std::vector<FloatProbability>, hypothesis::ProcessingError> Model<State>::predict_parallel(
    const nupra::Record& record) const
    requires std::is_same_v<State, Trained>
{
    using Slot = std::optional<zeb::Result<FloatProbability, hypothesis::ProcessingError>>;
    const std::size_t n = hypotheses_models_.size();
    // A hypothesis costs a few dozen nanoseconds, one trip through the pool
    // about half a microsecond: below this many hypotheses the calling thread
    // is faster on its own (the result is the same either way).
    if (n < kParallelMinHypotheses) return predict(record);
    std::vector<Slot> slots(n);
    // One task per run of consecutive hypotheses, one run per pool thread:
    // the hypotheses of a run share the run's memo of the record's values,
    // which spares most record reads, and a handful of tasks keeps the
    // pool's overhead small against the lookups themselves.
    const std::size_t runs = std::min(n, std::max<std::size_t>(1, zeb::pool::concurrency()));
    zeb::pool::parallel_for(runs, [&](std::size_t run) {
        // Kept per worker thread, so that a lookup allocates nothing once the
        // thread has warmed up.
        thread_local std::vector<std::size_t> scratch;
        thread_local MemoRecord memo;
        // Each task binds its worker's own memo, so tasks running at the same time never share
        // one.
        memo.bind(record, variables_data_->size());
        const std::size_t end = n * (run + 1) / runs;
        for (std::size_t h = n * run / runs; h < end; ++h) {
            // Each run writes only the slots of its own range, so no two tasks write the same
            // slot.
            slots[h].emplace(hypotheses_models_[h].predict(*variables_data_, memo, scratch));
            // Later hypotheses of the run cannot give the first error.
            if (!*slots[h]) break;
        }
    });
    std::vector<FloatProbability> out;
    out.reserve(n);
    // A slot left empty follows a failed hypothesis of its run, which the
    // scan meets first.
    for (auto& slot : slots) {
        // Errors are reported by hypothesis position, as predict would report them, so both paths
        // return the same first error.
        if (!*slot) return zeb::fail(std::move(*slot).error());
        out.push_back(slot->value());
    }
    return out;
}

namespace {

void write_entry(std::string& out, const Frequency& f) {
    out += "Frequency { positive: " + std::to_string(f.positive) + ", total: " + std::to_string(f.total) + " }";
}

// A probability with no value is written as Unobserved. Otherwise std::to_chars writes the
// shortest form that reads back to the same double, which fits well within 32 characters.
void write_entry(std::string& out, const FloatProbability& p) {
    const std::optional<double> v = p.as_normal();
    if (!v) {
        out += "Unobserved";
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, *v);
    out += "Normal(";
    out.append(buf, r.ptr);
    out += ')';
}

void write_sizes(std::string& out, const std::vector<std::size_t>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(v[i]);
    }
    out += ']';
}

// Writes `Name { field: value, ... }`: on one line, or with one field per
// line, indented by nesting depth, each followed by a comma.
class DebugWriter {
public:
    explicit DebugWriter(bool pretty) : pretty_(pretty) {}
    std::string out;

    // first_ records whether the open struct or list has an element yet, and depth_ sets the
    // indentation. Opening resets first_ without saving the outer value, so an open must follow a
    // field or item, which already set the outer first_ to false. Compact output reads "Model { a:
    // 1, b: [2] }".
    void open_struct(const char* name) {
        out += name;
        out += pretty_ ? " {" : " { ";
        ++depth_;
        first_ = true;
    }
    void field(const char* name) {
        item();
        out += name;
        out += ": ";
    }
    void close_struct() { close(pretty_ ? "}" : " }"); }
    void open_list() {
        out += '[';
        ++depth_;
        first_ = true;
    }
    // Starts the next element of a list.
    void item() {
        if (pretty_) {
            out += first_ ? "\n" : ",\n";
            indent();
        } else if (!first_) {
            out += ", ";
        }
        first_ = false;
    }
    void close_list() { close("]"); }

private:
    // In pretty mode a closed container that had elements gets a trailing comma and its bracket on
    // its own line, one level shallower. An empty one closes directly, as "[]". first_ becomes
    // false so that the enclosing container's next element is preceded by a comma.
    void close(const char* bracket) {
        --depth_;
        if (pretty_ && !first_) {
            out += ",\n";
            indent();
        }
        out += bracket;
        first_ = false;
    }
    void indent() { out.append(static_cast<std::size_t>(depth_) * 4, ' '); }
    bool pretty_;
    int depth_ = 0;
    bool first_ = true;
};

}  // namespace

template <class State>
std::string Model<State>::debug_string(bool pretty) const {
    // The nesting mirrors the model's members. Table entries and dependency lists stay on one line
    // even in pretty mode, since they are written directly rather than through item.
    DebugWriter w(pretty);
    w.open_struct("Model");
    w.field("hypotheses_models");
    w.open_list();
    for (const auto& info : hypotheses_models_) {
        w.item();
        w.open_struct("HypothesisInfo");
        w.field("model");
        w.open_struct("HypothesisModel");
        w.field("data_table");
        w.out += "DataTable([";
        const auto& entries = info.model.data_table.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i != 0) w.out += ", ";
            write_entry(w.out, entries[i]);
        }
        w.out += "])";
        w.close_struct();
        w.field("dependencies");
        write_sizes(w.out, info.dependencies);
        w.close_struct();
    }
    w.close_list();
    w.field("variables_data");
    w.out += "VariablesData(";
    write_sizes(w.out, variables_data_->counts());
    w.out += ')';
    w.close_struct();
    return std::move(w.out);
}

// The members are instantiated one by one for the state they serve: a whole
// class instantiation would, with clang 14, also instantiate the members
// whose constraints rule that state out.
template LearningHypothesisInfo LearningHypothesisInfo::with_dependencies(std::vector<std::size_t>,
                                                                         const VariablesData&);
template zeb::Result<void, hypothesis::ProcessingError> LearningHypothesisInfo::add_measurement(
    const VariablesData&, const nupra::Record&, bool, std::vector<std::size_t>&);
template TrainedHypothesisInfo LearningHypothesisInfo::build() &&;
template zeb::Result<FloatProbability, hypothesis::ProcessingError> TrainedHypothesisInfo::predict(
    const VariablesData&, const nupra::Record&, std::vector<std::size_t>&) const;

// The Model members follow the same rule: the Learning members for LearningModel and the Trained
// ones for TrainedModel. The constructor and debug_string serve both states.
template LearningModel::Model(std::vector<Info>, std::shared_ptr<const VariablesData>);
template LearningModel LearningModel::from_information(const nbc::Array2<double>&, VariablesData, std::uint64_t,
                                                       std::uint64_t);
template LearningModel LearningModel::from_calculator(const ProbabilitiesCalculator<Trained>&, std::uint64_t,
                                                      std::uint64_t);
template zeb::Result<void, model::ProcessingError> LearningModel::process_measurement(const nupra::Record&);
template TrainedModel LearningModel::build() &&;
template std::string LearningModel::debug_string(bool) const;
template TrainedModel::Model(std::vector<Info>, std::shared_ptr<const VariablesData>);
template zeb::Result<std::vector<FloatProbability>, hypothesis::ProcessingError> TrainedModel::predict(
    const nupra::Record&) const;
template zeb::Result<std::vector<FloatProbability>, hypothesis::ProcessingError> TrainedModel::predict_parallel(
    const nupra::Record&) const;
template std::string TrainedModel::debug_string(bool) const;

}  // namespace nupra::ml
