// The learning driver (component nupra::learn).
#include "zebx/bindings/pg.hpp"

extern "C" {
#include "utils/guc.h"
}

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "nbc/classifier.hpp"
#include "nupra/learn.hpp"
#include "nupra/model_limits.hpp"
#include "nupra/ml/calculator.hpp"
#include "nupra/ml/mcmc.hpp"
#include "nupra/ml/model.hpp"
#include "nupra/ml/model_data.hpp"
#include "nupra/ml/rng.hpp"
#include "nupra/observation.hpp"
#include "nupra/part_ring.hpp"
#include "nupra/plpgsql_interface.hpp"
#include "nupra/settings.hpp"
#include "nupra/spi_helper.hpp"
#include "nupra/storage.hpp"
#include "zebx/bindings/guard.hpp"
#include "zebx/bindings/report.hpp"
#include "zebx/pure/panic.hpp"
#include "zebx/pure/pool.hpp"
#include "zebx/pure/utf8.hpp"

namespace nupra::learn {
namespace {

constexpr const char* kComponent = "nupra::learn";
// The SQL function of the multi-threaded form, the prefix of its reports.
constexpr std::string_view kParallelName = "nupra_learn_mt";
// Rows fetched at a time: the memory of a learning call is bounded by one
// batch (three for the multi-threaded form), whatever the relation's size.
constexpr std::size_t kBatchRows = 4096;
constexpr std::uint64_t kDefaultMaxDependencies = 5;
constexpr std::uint64_t kDefaultMaxVariants = 50000;
constexpr std::int64_t kMinIterations = 10;

using Kind = LearnError::Kind;
using spi_helper::SampleBatch;
using spi_helper::SampleCursor;
using zeb::fail;

enum class Method { Naive, Mi, Mcmc };

struct Arguments {
    // The SQL function called, the prefix of its notices.
    std::string_view sql_name;
    std::string model;
    std::string graph;
    Method method = Method::Naive;
    std::string method_text;
    std::string relation;
    std::int64_t iteration_count = 0;
    std::uint64_t max_dependencies = kDefaultMaxDependencies;
    std::uint64_t max_variants = kDefaultMaxVariants;
};

// ------------------------------------------------------------ arguments

zeb::Result<std::string, LearnError> name_argument(const zeb::ZebFunctionCallInfo& fc, std::size_t index,
                                                   Kind missing, Kind empty) {
    auto name = read_name(fc, index);
    if (!name.ok()) return fail(LearnError(missing, share(std::move(name).error())));
    if (!name.value()) return fail(LearnError(empty));
    return std::move(*name.value());
}

zeb::Result<Method, LearnError> method_of(const std::string& text) {
    if (text == "naive") return Method::Naive;
    if (text == "mi") return Method::Mi;
    if (text == "mcmc") return Method::Mcmc;
    return fail(LearnError::with_text(Kind::UnknownModelType, text));
}

zeb::Result<Arguments, LearnError> read_arguments(const zeb::ZebFunctionCallInfo& fc, std::string_view sql_name) {
    Arguments a;
    a.sql_name = sql_name;
    a.model = ZEB_TRY(name_argument(fc, 0, Kind::MissingModel, Kind::EmptyModel));
    a.graph = ZEB_TRY(name_argument(fc, 1, Kind::MissingGraph, Kind::EmptyGraph));
    a.method_text = ZEB_TRY(name_argument(fc, 2, Kind::MissingModelType, Kind::EmptyModelType));
    a.method = ZEB_TRY(method_of(a.method_text));
    a.relation = ZEB_TRY(name_argument(fc, 3, Kind::MissingRelation, Kind::EmptyRelation));
    if (zeb::check_utf8(a.relation)) return fail(LearnError::with_text(Kind::RelationNotUtf8, a.relation));
    auto iterations = fc.getarg_bigint(4);
    if (!iterations.ok()) return fail(LearnError(Kind::MissingIterationCount, share(std::move(iterations).error())));
    if (!iterations.value()) return fail(LearnError(Kind::EmptyIterationCount));
    a.iteration_count = *iterations.value();
    if (a.iteration_count < 0)
        return fail(LearnError::with_text(Kind::NegativeIterationCount, std::to_string(a.iteration_count)));
    a.max_dependencies = load_value("nupra.max_dependencies").value_or(kDefaultMaxDependencies);
    a.max_variants = max_variants();
    return a;
}

// The MCMC iteration count: at least 10, with a warning when raised (a
// negative count is refused with the arguments).
std::int64_t checked_iterations(std::int64_t given) {
    if (given >= kMinIterations) return given;
    zeb::report(zeb::kWarning, kComponent, __LINE__,
                "Iterations count it too low " + std::to_string(given) + ", fixing to 10");
    return kMinIterations;
}

// ------------------------------------------------------------ logs

bool debug3_logged() { return message_level_is_interesting(DEBUG3); }

// Logs at DEBUG3 the text `make()` builds, built only when it is logged.
template <class Make>
void debug3(Make&& make) {
    if (debug3_logged()) zeb::report(zeb::kDebug3, kComponent, __LINE__, make());
}

// ------------------------------------------------------------ samples

std::vector<std::size_t> value_counts(const ModelDescription& d) {
    std::vector<std::size_t> counts;
    counts.reserve(d.parameters.size());
    for (const Parameter& p : d.parameters) counts.push_back(values_count(p.type_));
    return counts;
}

// A sample the learning cannot take as it is (see check_observation):
// refused with its number, whichever method learns.
zeb::Result<void, LearnError> checked(const InstrumentedRecord& record, std::uint64_t index) {
    if (auto bad = check_observation(record, ObservationUse::Learn))
        return fail(LearnError::at_record(Kind::ProcessRecord, index, share(std::move(*bad))));
    return {};
}

// What ended a batch before its last row.
zeb::Result<void, LearnError> batch_end(const SampleBatch& b) {
    switch (b.stop()) {
        case SampleBatch::Stop::None: return {};
        case SampleBatch::Stop::Extract: return fail(LearnError(Kind::ExtractValue, share(*b.extract_error())));
    }
    return {};
}

// The samples of one learning call; each pass feeds every row, in the order
// of the query, to a learner. Passes after the first rewind the cursor.
class Samples {
public:
    Samples(SampleCursor& cursor, const ModelDescription& d) : cursor_(cursor), description_(d) {}

    // `process(record, index)` gives Result<void, LearnError>; the first
    // failure ends the pass.
    template <class Process>
    zeb::Result<void, LearnError> pass(Process&& process) {
        if (passes_++ > 0) cursor_.rewind();
        const bool first = passes_ == 1;
        InstrumentedRecord record(description_);
        while (cursor_.fetch(0, kBatchRows)) {
            const SampleBatch& b = cursor_.batch(0);
            const auto& texts = b.texts();
            for (std::size_t i = 0; i < texts.size(); ++i) {
                spi_helper::check_interrupts();
                if (SampleBatch::is_null(texts[i])) continue;
                const std::uint64_t index = b.first_index() + i;
                auto parsed = record.assign(texts[i]);
                if (!parsed.ok())
                    return fail(LearnError::at_record(Kind::DecodeRecord, index, share(std::move(parsed).error())));
                ZEB_TRY(checked(record, index));
                ZEB_TRY(process(static_cast<const InstrumentedRecord&>(record), index));
                if (first) ++rows_;
            }
            ZEB_TRY(batch_end(b));
        }
        return {};
    }

    // A pass of a learner of the learning core whose failure is `kind`
    // (without the record's index).
    template <class Learner>
    zeb::Result<void, LearnError> feed(Learner& learner, Kind kind) {
        return pass([&](const InstrumentedRecord& record, std::uint64_t) -> zeb::Result<void, LearnError> {
            auto r = learner.process_measurement(record);
            if (!r.ok()) return fail(LearnError(kind, share(std::move(r).error())));
            return {};
        });
    }

    SampleCursor& cursor() { return cursor_; }
    const ModelDescription& description() const { return description_; }
    // The rows learned from: those of the first pass.
    std::uint64_t rows() const noexcept { return rows_; }

private:
    SampleCursor& cursor_;
    const ModelDescription& description_;
    int passes_ = 0;
    std::uint64_t rows_ = 0;
};

// ------------------------------------------------------------ naive

zeb::Result<void, LearnError> count_naive(Samples& samples, nbc::TrainingClassifier& classifier) {
    return samples.pass([&](const InstrumentedRecord& record, std::uint64_t index) -> zeb::Result<void, LearnError> {
        auto r = classifier.process_measurement(record);
        if (!r.ok()) return fail(LearnError::at_record(Kind::ProcessRecord, index, share(std::move(r).error())));
        return {};
    });
}

// ------------------------------------------------------------ naive, multi-threaded
//
// The backend thread fetches the batches of the sequential form, up to two
// ahead of the one being counted, and posts each to a ring of parts; pool
// threads (one per processor but one) claim and count the parts as they
// come, and the backend thread claims parts too between two fetches, so that
// as many threads run as there are processors. Every thread counts into
// counters of its own: counts are sums, so merging them at the end gives
// the result of counting row after row. Batches are taken in row order, and
// the earliest failing row of a batch is reported after the batches before
// it, as the sequential form would report it (rows after a failing one are
// counted too, into counts that the failed call drops).

// One thread's counters and record, apart from the other threads' lines.
struct alignas(kThreadApart) ThreadCount {
    nbc::TrainingClassifier counts;
    InstrumentedRecord record;
};

ThreadCount thread_count(const ModelDescription& d) {
    auto created = nbc::TrainingClassifier::create(d.parameters, d.hypotheses.size());
    // The call's own classifier was made from the same description.
    if (!created.ok()) zeb::panic("Cannot make the counters of a learning thread");
    return ThreadCount{std::move(created).value(), InstrumentedRecord(d)};
}

// The batch posted in one slot of the ring and the failing row that each of
// its parts met, if any.
struct SlotBatch {
    const SampleBatch* batch = nullptr;
    std::array<std::optional<LearnError>, PartRing::kParts> failures;
};

// Counts one part of a posted batch; its first failing row ends the part.
void count_part(SlotBatch& slot, std::size_t part, ThreadCount& c) {
    const SampleBatch& b = *slot.batch;
    const auto& texts = b.texts();
    const std::size_t begin = texts.size() * part / PartRing::kParts;
    const std::size_t end = texts.size() * (part + 1) / PartRing::kParts;
    for (std::size_t i = begin; i < end; ++i) {
        if (SampleBatch::is_null(texts[i])) continue;
        const std::uint64_t index = b.first_index() + i;
        auto parsed = c.record.assign(texts[i]);
        if (!parsed.ok()) {
            slot.failures[part] = LearnError::at_record(Kind::DecodeRecord, index, share(std::move(parsed).error()));
            return;
        }
        if (auto bad = checked(c.record, index); !bad.ok()) {
            slot.failures[part] = std::move(bad).error();
            return;
        }
        auto counted = c.counts.process_measurement(c.record);
        if (!counted.ok()) {
            slot.failures[part] = LearnError::at_record(Kind::ProcessRecord, index, share(std::move(counted).error()));
            return;
        }
    }
}

// The counters of all threads of a call stay within this budget: wide models
// get fewer pool threads.
constexpr std::size_t kCountersBudget = std::size_t{64} << 20;

// Pool threads that count beside the backend thread.
std::size_t pool_helpers(const ModelDescription& d) {
    std::size_t values = 0;
    for (const Parameter& p : d.parameters) values += values_count(p.type_);
    const std::size_t counter_bytes = (values + 1) * d.hypotheses.size() * sizeof(nbc::Frequency);
    const std::size_t affordable = kCountersBudget / std::max<std::size_t>(1, counter_bytes);
    const std::size_t processors = std::max<std::size_t>(1, zeb::pool::concurrency());
    return std::min(processors - 1, affordable > 0 ? affordable - 1 : 0);
}

// The multi-threaded counts under way on the backend thread. The pool
// threads of a count wait for its backend thread; a count started while one
// is under way (the first one's query calls nupra_learn_mt) gets no pool
// threads, or the counts nested inside one another could hold every pool
// thread and wait for each other for ever, a cancel included.
int g_counts_under_way = 0;

class UnderWay {
public:
    UnderWay() noexcept : nested_(g_counts_under_way++ > 0) {}
    ~UnderWay() { --g_counts_under_way; }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
    bool nested() const noexcept { return nested_; }

private:
    bool nested_;
};

// How long the backend thread waits for a batch between two interrupt checks.
constexpr auto kWaitSlice = std::chrono::microseconds(1000);

static_assert(SampleCursor::kSlots == PartRing::kSlots, "a cursor slot per batch in flight");

class ParallelCount {
public:
    ParallelCount(SampleCursor& cursor, const ModelDescription& d)
        : cursor_(cursor), description_(d), mine_(thread_count(d)) {}
    ParallelCount(const ParallelCount&) = delete;
    ParallelCount& operator=(const ParallelCount&) = delete;
    // On an error the pool threads return after their current part; the
    // member destructors then wait for them.
    ~ParallelCount() { ring_.stop(); }

    zeb::Result<void, LearnError> run(nbc::TrainingClassifier& total);
    // The rows counted.
    std::uint64_t rows() const noexcept { return rows_; }

private:
    void start_helpers();
    void serve(std::size_t helper);
    bool fetch_and_post();
    [[noreturn]] void fetch_failed(std::exception_ptr thrown);
    void count_claimed(const PartRing::Part& p) { count_part(slots_[p.slot()], p.index, mine_); }
    void wait_complete(std::size_t batch, bool interruptible);
    zeb::Result<void, LearnError> retire(std::size_t batch);

    SampleCursor& cursor_;
    const ModelDescription& description_;
    PartRing ring_;
    std::array<SlotBatch, PartRing::kSlots> slots_;
    ThreadCount mine_;
    std::vector<std::optional<ThreadCount>> helper_counts_;
    std::size_t retired_ = 0;
    std::uint64_t rows_ = 0;
    bool more_ = true;
    // Last: destroyed first, waiting for the pool threads that use the rest.
    zeb::pool::Pending helpers_;
};

zeb::Result<void, LearnError> ParallelCount::run(nbc::TrainingClassifier& total) {
    const UnderWay under_way;
    if (!under_way.nested()) start_helpers();
    for (;;) {
        // Fetching first: the pool threads must not run out of parts.
        while (more_ && ring_.posted() - retired_ < PartRing::kSlots) more_ = fetch_and_post();
        if (retired_ == ring_.posted()) break;
        if (const std::optional<PartRing::Part> p = ring_.claim()) {
            count_claimed(*p);
            ring_.finish(*p);
        } else {
            wait_complete(retired_, true);
        }
        spi_helper::check_interrupts();
        while (retired_ < ring_.posted() && ring_.complete(retired_)) ZEB_TRY(retire(retired_++));
    }
    ring_.close();
    helpers_.wait();
    if (const std::exception_ptr e = ring_.failure()) std::rethrow_exception(e);
    total.merge(mine_.counts);
    for (const std::optional<ThreadCount>& c : helper_counts_)
        if (c) total.merge(c->counts);
    return {};
}

void ParallelCount::start_helpers() {
    const std::size_t helpers = pool_helpers(description_);
    if (helpers == 0) return;
    helper_counts_.resize(helpers);
    helpers_ = zeb::pool::start([this, helpers](zeb::pool::Scope& tasks) {
        for (std::size_t h = 0; h < helpers; ++h) tasks.spawn([this, h] { serve(h); });
    });
}

// A pool thread: its counters are made on it (in its own memory arena) and
// handed over when it returns.
void ParallelCount::serve(std::size_t helper) {
    ThreadCount c = thread_count(description_);
    ring_.serve([this, &c](const PartRing::Part& p) { count_part(slots_[p.slot()], p.index, c); });
    helper_counts_[helper].emplace(std::move(c));
}

// Fetches the next batch into its slot and posts it; false at the end of the
// rows or after a row that could not be read (the sequential form reads no
// further either).
bool ParallelCount::fetch_and_post() {
    const std::size_t slot = ring_.posted() % PartRing::kSlots;
    bool fetched = false;
    std::exception_ptr thrown;
    try {
        fetched = cursor_.fetch(slot, kBatchRows);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) fetch_failed(thrown);
    if (!fetched) return false;
    const SampleBatch& b = cursor_.batch(slot);
    slots_[slot].batch = &b;
    for (std::optional<LearnError>& f : slots_[slot].failures) f.reset();
    ring_.post();
    return b.stop() == SampleBatch::Stop::None;
}

// The server failed a fetch ahead (an error of the query, a cancel). The
// sequential form would have met a failing row of the batches before first:
// those are counted to their end (a few batches, with the pool threads, no
// interrupt check) and their first failing row is raised in place of the
// server's error.
void ParallelCount::fetch_failed(std::exception_ptr thrown) {
    while (const std::optional<PartRing::Part> p = ring_.claim()) {
        count_claimed(*p);
        ring_.finish(*p);
    }
    for (std::size_t b = retired_; b < ring_.posted(); ++b) {
        wait_complete(b, false);
        for (const std::optional<LearnError>& f : slots_[b % PartRing::kSlots].failures)
            if (f) ok_or_report(kParallelName, *f);
    }
    std::rethrow_exception(thrown);
}

// Waits for the parts of a batch that pool threads are counting. A pool
// thread that failed leaves its part undone: its error is raised.
void ParallelCount::wait_complete(std::size_t batch, bool interruptible) {
    while (!ring_.wait_complete(batch, kWaitSlice)) {
        if (const std::exception_ptr e = ring_.failure()) std::rethrow_exception(e);
        if (interruptible) spi_helper::check_interrupts();
    }
}

// A complete batch: its earliest failing row, else what ended it early.
zeb::Result<void, LearnError> ParallelCount::retire(std::size_t batch) {
    SlotBatch& s = slots_[batch % PartRing::kSlots];
    for (std::optional<LearnError>& f : s.failures)
        if (f) return fail(std::move(*f));
    for (std::string_view text : s.batch->texts()) rows_ += SampleBatch::is_null(text) ? 0 : 1;
    return batch_end(*s.batch);
}

// Samples whose value is NULL are skipped, as aggregates skip NULLs; the
// caller is told how many.
void notice_skipped(const Arguments& a, const SampleCursor& cursor) {
    const std::uint64_t n = cursor.null_rows();
    if (n == 0) return;
    zeb::report(zeb::kNotice, kComponent, __LINE__,
                std::string(a.sql_name) + ": skipped " + std::to_string(n) + (n == 1 ? " row" : " rows") +
                    " whose value is NULL");
}

void require_hypotheses(const ModelDescription& d) {
    if (d.hypotheses.empty()) zeb::panic("No hypotheses?!");
}

// Opens the samples of the call; `rewindable` for the methods that read
// them more than once.
zeb::Result<std::unique_ptr<SampleCursor>, LearnError> open_samples(zeb::spi::SpiContext& spi, const Arguments& a,
                                                                    bool rewindable) {
    auto cursor = storage::read_learning_samples(spi, a.model, a.relation, rewindable);
    if (!cursor.ok()) return fail(LearnError(Kind::ReadSamples, share(std::move(cursor).error())));
    return std::move(cursor).value();
}

zeb::Result<void, LearnError> store(zeb::spi::SpiContext& spi, const storage::Catalogue& catalogue,
                                    const Arguments& a, ml::NupraModelData data, std::uint64_t rows) {
    auto stored = storage::store_model_data(spi, catalogue, a.model, a.graph, std::move(data), rows);
    if (!stored.ok()) return fail(LearnError(Kind::SaveModelData, share(std::move(stored).error())));
    return {};
}

zeb::Result<ml::NupraModelData, LearnError> learn_naive(zeb::spi::SpiContext& spi, const Arguments& a,
                                                        const ModelDescription& d, bool multi_threaded,
                                                        std::uint64_t& rows) {
    require_hypotheses(d);
    auto created = nbc::TrainingClassifier::create(d.parameters, d.hypotheses.size());
    if (!created.ok()) return fail(LearnError(Kind::InitNaive, share(std::move(created).error())));
    nbc::TrainingClassifier classifier = std::move(created).value();
    const auto cursor = ZEB_TRY(open_samples(spi, a, false));
    Samples samples(*cursor, d);
    if (multi_threaded) {
        ParallelCount counting(*cursor, d);
        ZEB_TRY(counting.run(classifier));
        rows = counting.rows();
    } else {
        ZEB_TRY(count_naive(samples, classifier));
        rows = samples.rows();
    }
    notice_skipped(a, *cursor);
    return ml::NupraModelData(ml::NupraModelData::Naive{std::move(classifier).build()});
}

// The limits of a dependency model ("mi", "mcmc") as the user set them; any
// user can SET them. A table of more than max_supported_variants entries is
// refused before anything is sized (a larger one would fail to allocate, or
// take the machine's memory).
zeb::Result<void, LearnError> table_settings(const Arguments& a, std::size_t hypotheses) {
    if (a.max_variants > ml::max_supported_variants)
        return fail(LearnError(Kind::LearnModel,
                               share(ml::mcmc::SettingsError(ml::mcmc::MaxVariantsTooLarge{a.max_variants}))));
    if (auto sized = check_table_size(a.max_variants, kDefaultMaxVariants, hypotheses, settings::model_limits());
        !sized.ok())
        return fail(LearnError(Kind::LearnModel, share(std::move(sized).error())));
    return {};
}

// The structure search also needs at least one dependency size to draw
// from: max_dependencies 0 is refused here as an ordinary error, before the
// learning core would take it for a fault of its caller.
zeb::Result<void, LearnError> search_settings(const Arguments& a, std::size_t hypotheses) {
    if (a.max_dependencies == 0)
        return fail(LearnError(Kind::LearnModel, share(ml::mcmc::SettingsError(ml::mcmc::NoDependenciesAllowed{}))));
    return table_settings(a, hypotheses);
}

// ------------------------------------------------------------ mi

zeb::Result<ml::NupraModelData, LearnError> learn_mi(zeb::spi::SpiContext& spi, const Arguments& a,
                                                     const ModelDescription& d, std::uint64_t& rows) {
    require_hypotheses(d);
    ZEB_TRY(table_settings(a, d.hypotheses.size()));
    auto created = ml::LearningCalculator::create(d.parameters, d.hypotheses.size());
    if (!created.ok()) return fail(LearnError(Kind::InitMi, share(std::move(created).error())));
    ml::LearningCalculator calculator = std::move(created).value();
    const auto cursor = ZEB_TRY(open_samples(spi, a, true));
    Samples samples(*cursor, d);
    ZEB_TRY(samples.feed(calculator, Kind::CalculateProbability));

    const ml::TrainedCalculator trained = std::move(calculator).build();
    debug3([&] { return "Nupra: Mutual information matrix:\n" + display_matrix(trained.mutual_information_matrix()); });
    auto model = ml::LearningModel::from_calculator(trained, a.max_dependencies, a.max_variants);
    debug3([&] { return "Nupra: model:\n" + model.debug_string(true); });
    debug3([&] { return "Nupra: Model_description:\n" + display_counts(value_counts(d)); });

    ZEB_TRY(samples.feed(model, Kind::LearnModel));
    notice_skipped(a, *cursor);
    ml::TrainedModel learned = std::move(model).build();
    debug3([&] { return "Nupra: learned model: " + learned.debug_string(false); });
    rows = samples.rows();
    return ml::NupraModelData(ml::NupraModelData::Mi{std::move(learned)});
}

// ------------------------------------------------------------ mcmc

template <class T>
zeb::Result<T, LearnError> searched(zeb::Result<T, ml::mcmc::SettingsError> r) {
    if (!r.ok()) return fail(LearnError(Kind::LearnModel, share(std::move(r).error())));
    return std::move(r).value();
}

// The two phases of the search's starting point, then its search state.
zeb::Result<ml::McmcLearning, LearnError> start_search(Samples& samples, ml::McmcBuilderPhase1 phase1) {
    ZEB_TRY(samples.feed(phase1, Kind::LearnModel));
    ml::McmcBuilderPhase2 phase2 = std::move(phase1).done();
    ZEB_TRY(samples.feed(phase2, Kind::LearnModel));
    return std::move(phase2).done(1);
}

// `iterations` proposals, each counted and scored over every sample.
zeb::Result<void, LearnError> iterate(Samples& samples, ml::McmcLearning& search, ml::XorShiftRng& rng,
                                      std::int64_t iterations) {
    for (std::int64_t i = 0; i < iterations; ++i) {
        spi_helper::check_interrupts();
        ml::LearningPhase1 phase1 = ZEB_TRY(searched(search.tick_fsm(rng)));
        ZEB_TRY(samples.feed(phase1, Kind::LearnModel));
        ml::LearningPhase2 phase2 = std::move(phase1).done();
        ZEB_TRY(samples.feed(phase2, Kind::LearnModel));
        std::move(phase2).done(rng);
    }
    return {};
}

ml::BestSolution best_of(ml::McmcLearning search) {
    std::optional<ml::BestSolution> best = std::move(search).into_best_solution();
    if (!best) zeb::panic("There definitely is at least one solution");
    return std::move(*best);
}

zeb::Result<ml::NupraModelData, LearnError> learn_mcmc(zeb::spi::SpiContext& spi, const Arguments& a,
                                                       const ModelDescription& d, std::uint64_t& rows) {
    const std::int64_t iterations = checked_iterations(a.iteration_count);
    ZEB_TRY(search_settings(a, d.hypotheses.size()));
    const auto cursor = ZEB_TRY(open_samples(spi, a, true));
    Samples samples(*cursor, d);
    ml::XorShiftRng rng = ml::XorShiftRng::seed_from_u64(1);
    auto phase1 = ZEB_TRY(searched(ml::McmcLearning::builder(rng, ml::VariablesData(value_counts(d)),
                                                             d.hypotheses.size(), a.max_dependencies,
                                                             a.max_variants)));
    ml::McmcLearning search = ZEB_TRY(start_search(samples, std::move(phase1)));
    ZEB_TRY(iterate(samples, search, rng, iterations));
    notice_skipped(a, *cursor);
    rows = samples.rows();
    return ml::NupraModelData(ml::NupraModelData::Mcmc{best_of(std::move(search)).model});
}

// ------------------------------------------------------------ calls

zeb::Result<std::unique_ptr<zeb::spi::SpiContext>, LearnError> connect() {
    auto spi = storage::spi_start();
    if (!spi.ok()) return fail(LearnError(Kind::SpiConnect, share(std::move(spi).error())));
    return std::move(spi).value();
}

zeb::Result<ml::NupraModelData, LearnError> train(zeb::spi::SpiContext& spi, const Arguments& a,
                                                  const ModelDescription& d, bool multi_threaded,
                                                  std::uint64_t& rows) {
    switch (a.method) {
        case Method::Naive: return learn_naive(spi, a, d, multi_threaded, rows);
        case Method::Mi: return learn_mi(spi, a, d, rows);
        case Method::Mcmc: return learn_mcmc(spi, a, d, rows);
    }
    zeb::panic("unknown learning method");
}

[[noreturn]] void refuse_relearning(const char* message) {
    throw zeb::ReportedError(kComponent, __LINE__, message)
        .with_sqlstate(zeb::sqlstate::kFeatureNotSupported)
        .with_hint("Only a graph learned with \"mcmc\" continues its search; learn this one again with nupra_learn.");
}

}  // namespace

std::optional<std::uint64_t> load_value(const std::string& setting) {
    const char* name = setting.c_str();
    const char* text = zeb::pg_guard([&] { return GetConfigOption(name, true, false); });
    if (text == nullptr) return std::nullopt;
    return parse_setting(text);
}

std::uint64_t max_variants() {
    return load_value("nupra.max_variants").value_or(kDefaultMaxVariants);
}

zeb::Result<void, LearnError> learn(const zeb::ZebFunctionCallInfo& fc, bool multi_threaded) {
    const Arguments a = ZEB_TRY(read_arguments(fc, multi_threaded ? kParallelName : std::string_view("nupra_learn")));
    const storage::Catalogue catalogue = storage::Catalogue::of_call(fc);
    const auto spi = ZEB_TRY(connect());
    auto described = storage::load_model_description(*spi, catalogue, a.model);
    if (!described.ok()) return fail(LearnError(Kind::LoadModelDescription, share(std::move(described).error())));
    const ModelDescription description = std::move(described).value();
    std::uint64_t rows = 0;
    ml::NupraModelData data = ZEB_TRY(train(*spi, a, description, multi_threaded, rows));
    ZEB_TRY(store(*spi, catalogue, a, std::move(data), rows));
    spi->close();
    return {};
}

zeb::Result<double, LearnError> learn_again(const zeb::ZebFunctionCallInfo& fc) {
    const Arguments a = ZEB_TRY(read_arguments(fc, "nupra_learn_again"));
    const storage::Catalogue catalogue = storage::Catalogue::of_call(fc);
    const auto spi = ZEB_TRY(connect());
    auto loaded = storage::load_model_data(*spi, catalogue, a.model, a.graph, a.max_variants);
    if (!loaded.ok()) return fail(LearnError(Kind::LoadModelData, share(std::move(loaded).error())));
    const storage::LoadedModel stored = std::move(loaded).value();
    if (stored.data.naive() != nullptr) refuse_relearning("Naive model doesn't not support re-learning");
    if (std::holds_alternative<ml::NupraModelData::Mi>(stored.data.variant()))
        refuse_relearning("Mutual Information model doesn't not support re-learning");
    // Only "mcmc" graphs continue: another method asked for is refused, not
    // silently replaced.
    if (a.method != Method::Mcmc) return fail(LearnError::method_of_graph(a.method_text, "mcmc", a.model, a.graph));

    const std::int64_t iterations = checked_iterations(a.iteration_count);
    ZEB_TRY(search_settings(a, stored.description.hypotheses.size()));
    double score = 0.0;
    {
        const auto cursor = ZEB_TRY(open_samples(*spi, a, true));
        Samples samples(*cursor, stored.description);
        auto phase1 = ZEB_TRY(searched(ml::McmcLearning::builder_with_model(
            *stored.data.model(), ml::VariablesData(value_counts(stored.description)), a.max_dependencies,
            a.max_variants)));
        ml::McmcLearning search = ZEB_TRY(start_search(samples, std::move(phase1)));
        ml::XorShiftRng rng = ml::XorShiftRng::seed_from_u64(1);
        ZEB_TRY(iterate(samples, search, rng, iterations - 1));
        notice_skipped(a, *cursor);
        ml::BestSolution best = best_of(std::move(search));
        score = best.score;
        ZEB_TRY(store(*spi, catalogue, a, ml::NupraModelData(ml::NupraModelData::Mcmc{std::move(best.model)}),
                      samples.rows()));
    }
    spi->close();
    return score;
}

}  // namespace nupra::learn
