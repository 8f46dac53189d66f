// Throughput of the dependency models against the cost of reading the
// observations they consume.
//
// Every pass handles 1,000,000 observations (a pool of 100,000 generated
// JSON texts, cycled) with 20 parameters and 8 hypotheses. The baseline is
// the parse alone: reading the observation's JSON into an InstrumentedRecord.
// Each other pass parses and then learns from (or predicts) the record, so
// its ratio to the baseline says what learning adds to the unavoidable read:
//   (a) learning:   (parse + count) / parse for the "mi" calculator and model
//                   passes and the two passes of one MCMC iteration;
//   (b) prediction: (parse + predict) / parse for an "mi" and an "mcmc" model;
//   (c) predict_parallel speed-up over predict for a model of 64 hypotheses
//       on pre-parsed records.
// The ratios are printed after the runs, all measured in the same process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nupra/ml/calculator.hpp"
#include "nupra/ml/mcmc.hpp"
#include "nupra/ml/model.hpp"
#include "nupra/ml/rng.hpp"
#include "nupra/model.hpp"
#include "zebx/pure/pool.hpp"

#include "../common/pool_ceiling.hpp"

namespace {

using namespace nupra::ml;

// Parameter i takes type i % 3, so the 20 parameters split into 7 Bool (i = 0, 3, ..., 18), 7
// Float8 (i = 1, 4, ..., 19) and 6 DiscreteInteger (i = 2, 5, ..., 17).
constexpr std::size_t kParameters = 20;
// Fixed iteration count of each single-record pass; with a pool of 100,000 texts, one pass cycles
// through the pool 10 times.
constexpr std::size_t kObservations = 1'000'000;
// Number of texts generated once and shared by every pass; parse() indexes it modulo its size.
constexpr std::size_t kPool = 100'000;

// Parameter i: Bool (2 values), Float8 with boundaries 10, 20, 30 (4 values)
// or DiscreteInteger 1..5 (5 values), in turn.
nupra::ModelDescription make_description(std::size_t hypotheses) {
    nupra::ModelDescription d;
    for (std::size_t i = 0; i < kParameters; ++i) {
        nupra::Parameter p;
        p.name = "p" + std::to_string(i);
        switch (i % 3) {
            case 0: p.type_ = nupra::ParameterType::Bool{}; break;
            case 1: p.type_ = nupra::ParameterType::Float8{{10.0, 20.0, 30.0}}; break;
            default: p.type_ = nupra::ParameterType::DiscreteInteger{{1, 2, 3, 4, 5}}; break;
        }
        d.parameters.push_back(std::move(p));
    }
    for (std::size_t h = 0; h < hypotheses; ++h) d.hypotheses.push_back("h" + std::to_string(h));
    return d;
}

// Per-parameter value counts. They bound the value index drawn for each parameter in make_texts
// and become the VariablesData of the MCMC builders.
std::vector<std::size_t> value_counts(const nupra::ModelDescription& d) {
    std::vector<std::size_t> out;
    for (const auto& p : d.parameters) out.push_back(nupra::values_count(p.type_));
    return out;
}

// Observations whose hypothesis h depends on two parameters, with 5 % noise.
std::vector<std::string> make_texts(const nupra::ModelDescription& d, std::size_t n) {
    const auto counts = value_counts(d);
    std::mt19937_64 gen(20240601);
    std::vector<std::string> texts;
    texts.reserve(n);
    std::vector<std::size_t> idx(kParameters);
    for (std::size_t r = 0; r < n; ++r) {
        std::string t = "{";
        for (std::size_t i = 0; i < kParameters; ++i) {
            // The value index comes first and the JSON text is derived from it, so the hypothesis
            // rule below can use the same indices.
            idx[i] = static_cast<std::size_t>(gen() % counts[i]);
            if (i != 0) t += ',';
            t += "\"p" + std::to_string(i) + "\":";
            switch (i % 3) {
                case 0: t += idx[i] == 1 ? "true" : "false"; break;
                // The number sits inside one interval of the boundaries 10, 20, 30: idx 0..3 gives
                // 5.5, 15.5, 25.5 and 35.5, so each index maps to a distinct interval.
                case 1: t += std::to_string(5 + 10 * idx[i]) + ".5"; break;
                // Index 0..4 becomes the integer 1..5 of the DiscreteInteger type.
                default: t += std::to_string(idx[i] + 1); break;
            }
        }
        for (std::size_t h = 0; h < d.hypotheses.size(); ++h) {
            // One draw in 20 flips the hypothesis, which gives the 5 % noise.
            const bool noise = gen() % 20 == 0;
            // Hypothesis h is true when the indices of parameters h % 20 and (7h + 3) % 20 add up
            // to an even number, and the != turns the noise into an XOR flip. For example, h = 1
            // reads p1 and p10, and h = 3 reads p3 and p4.
            const bool v = ((idx[h % kParameters] + idx[(h * 7 + 3) % kParameters]) % 2 == 0) != noise;
            t += ",\"h" + std::to_string(h) + "\":" + (v ? "true" : "false");
        }
        t += '}';
        texts.push_back(std::move(t));
    }
    return texts;
}

// Members initialise in declaration order, so description exists before make_texts reads it.
// Moving texts above description would generate from an empty model.
struct Data {
    nupra::ModelDescription description = make_description(8);
    std::vector<std::string> texts = make_texts(description, kPool);
};

// A function-local static, built on its first call. run_pass calls it before its timed loop, so
// generating the pool is never timed.
Data& data() {
    static Data d;
    return d;
}

// Reads observation i (cycling through the pool) into the reused record.
inline void parse(nupra::InstrumentedRecord& record, std::size_t i) {
    const auto& texts = data().texts;
    // i % size cycles the pool, so any iteration count is valid.
    auto r = record.assign(texts[i % texts.size()]);
    // Aborting keeps a failed parse from being timed as if it were a successful one.
    if (!r.ok()) std::abort();
}

// Runs `fn(record)` after parsing each of the pass's observations.
template <class F>
void run_pass(benchmark::State& state, F&& fn) {
    // One record is reused for the whole pass. Each iteration parses one observation into it and
    // hands it to fn, so a pass times parse plus fn per observation.
    nupra::InstrumentedRecord record(data().description);
    std::size_t i = 0;
    for (auto _ : state) {
        parse(record, i++);
        fn(record);
    }
    // One item per iteration, so the report shows observations per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class R>
void check(const R& r) {
    // Works for any result type with ok() and error().message(). It aborts on error so a benchmark
    // never times a failing path.
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        std::abort();
    }
}

TrainedCalculator train_calculator() {
    // Counts every pool text once, then build() consumes the calculator.
    auto calc = LearningCalculator::create(data().description.parameters, data().description.hypotheses.size());
    check(calc);
    nupra::InstrumentedRecord record(data().description);
    for (std::size_t i = 0; i < kPool; ++i) {
        parse(record, i);
        check(calc->process_measurement(record));
    }
    return std::move(*calc).build();
}

TrainedModel train_mi_model() {
    // Uses the same 5 and 50000 arguments as the other models here. Training takes two full passes
    // over the pool: the calculator first, then the model.
    LearningModel m = LearningModel::from_calculator(train_calculator(), 5, 50000);
    nupra::InstrumentedRecord record(data().description);
    for (std::size_t i = 0; i < kPool; ++i) {
        parse(record, i);
        check(m.process_measurement(record));
    }
    return std::move(m).build();
}

template <class Phase>
void feed(Phase& phase, std::size_t n) {
    // Feeds the first n pool texts, in order, into the phase through a fresh record.
    nupra::InstrumentedRecord record(data().description);
    for (std::size_t i = 0; i < n; ++i) {
        parse(record, i);
        check(phase.process_measurement(record));
    }
}

McmcBuilderPhase1 mcmc_builder(XorShiftRng& rng) {
    // The builder takes the same rng that later drives tick_fsm, so one seed fixes the whole
    // search.
    auto b = McmcLearning::builder(rng, VariablesData(value_counts(data().description)),
                                   data().description.hypotheses.size(), 5, 50000);
    check(b);
    return std::move(*b);
}

// An "mcmc" model after a few iterations over part of the pool.
TrainedModel train_mcmc_model() {
    // Only the first 20,000 texts are used, which keeps setup short. Each phase below must be fed
    // before done() moves it on.
    constexpr std::size_t n = 20'000;
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    McmcBuilderPhase1 b1 = mcmc_builder(rng);
    feed(b1, n);
    McmcBuilderPhase2 b2 = std::move(b1).done();
    feed(b2, n);
    // The order of steps is count (phase 1), then score (phase 2), then search. Each search
    // iteration repeats a counting phase and a scoring phase fed with the same texts.
    McmcLearning search = std::move(b2).done(1);
    for (int it = 0; it < 10; ++it) {
        auto p1 = search.tick_fsm(rng);
        check(p1);
        feed(*p1, n);
        LearningPhase2 p2 = std::move(*p1).done();
        feed(p2, n);
        (void)std::move(p2).done(rng);
    }
    auto best = std::move(search).into_best_solution();
    // into_best_solution may return nothing, and the prediction benchmark needs a model, so the
    // run stops here.
    if (!best) std::abort();
    return std::move(best->model);
}

void BM_Parse(benchmark::State& state) {
    // Baseline for every ratio. DoNotOptimize on the record's address keeps the parse from being
    // removed as unused.
    run_pass(state, [](const nupra::InstrumentedRecord& r) { benchmark::DoNotOptimize(&r); });
}

void BM_MiCalculatorPass(benchmark::State& state) {
    // A fresh calculator per repetition, so each repetition counts exactly 1,000,000 observations.
    auto calc = LearningCalculator::create(data().description.parameters, data().description.hypotheses.size());
    check(calc);
    run_pass(state, [&](const nupra::InstrumentedRecord& r) { check(calc->process_measurement(r)); });
}

void BM_MiModelPass(benchmark::State& state) {
    // Trained once on the first repetition, before the timed loop. Each repetition then starts a
    // new LearningModel from it.
    static const TrainedCalculator trained = train_calculator();
    LearningModel m = LearningModel::from_calculator(trained, 5, 50000);
    run_pass(state, [&](const nupra::InstrumentedRecord& r) { check(m.process_measurement(r)); });
}

void BM_McmcCountPass(benchmark::State& state) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    McmcBuilderPhase1 phase = mcmc_builder(rng);
    run_pass(state, [&](const nupra::InstrumentedRecord& r) { check(phase.process_measurement(r)); });
}

void BM_McmcScorePass(benchmark::State& state) {
    XorShiftRng rng = XorShiftRng::seed_from_u64(1);
    McmcBuilderPhase1 counting = mcmc_builder(rng);
    // A scoring phase only exists after counting, so the whole pool is counted first and outside
    // the timed loop.
    feed(counting, kPool);
    McmcBuilderPhase2 phase = std::move(counting).done();
    run_pass(state, [&](const nupra::InstrumentedRecord& r) { check(phase.process_measurement(r)); });
}

void BM_MiPredict(benchmark::State& state) {
    // The model is trained once, on first use and outside the timed loop, so only parse plus
    // predict is measured.
    static const TrainedModel model = train_mi_model();
    run_pass(state, [&](const nupra::InstrumentedRecord& r) {
        auto p = model.predict(r);
        check(p);
        benchmark::DoNotOptimize(p->data());
    });
}

void BM_McmcPredict(benchmark::State& state) {
    // The MCMC search runs once here, on the first repetition, before the loop is timed.
    static const TrainedModel model = train_mcmc_model();
    run_pass(state, [&](const nupra::InstrumentedRecord& r) {
        auto p = model.predict(r);
        check(p);
        benchmark::DoNotOptimize(p->data());
    });
}

// (c): 64 hypotheses (and, to show where the pool pays off, 1024), every one
// with max_dependencies 5, on pre-parsed records.
template <std::size_t Hypotheses>
struct Wide {
    // Members initialise in order: description, then texts (4096), then records and model, which
    // the constructor body fills.
    nupra::ModelDescription description = make_description(Hypotheses);
    std::vector<std::string> texts = make_texts(description, 4096);
    std::vector<nupra::InstrumentedRecord> records;
    // Optional, so the model can be emplaced only after the records it learns from exist.
    std::optional<TrainedModel> model;

    Wide() {
        records.reserve(texts.size());
        for (const auto& t : texts) {
            // Records are parsed once here, so the wide benchmarks time prediction without
            // parsing.
            auto r = nupra::InstrumentedRecord::parse(description, t);
            check(r);
            records.push_back(std::move(*r));
        }
        auto calc = LearningCalculator::create(description.parameters, description.hypotheses.size());
        check(calc);
        for (const auto& r : records) check(calc->process_measurement(r));
        LearningModel m = LearningModel::from_calculator(std::move(*calc).build(), 5, 50000);
        for (const auto& r : records) check(m.process_measurement(r));
        // The same two-pass training as train_mi_model, but over the 4096 pre-parsed records.
        model.emplace(std::move(m).build());
    }
};

template <std::size_t Hypotheses>
Wide<Hypotheses>& wide() {
    // One static per hypothesis count, so the 64- and 1024-hypothesis setups are built separately
    // on first use.
    static Wide<Hypotheses> w;
    return w;
}

template <std::size_t Hypotheses, bool Parallel>
void BM_PredictWide(benchmark::State& state) {
    const auto& w = wide<Hypotheses>();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& r = w.records[i++ % w.records.size()];
        // Parallel is a template argument, so each instantiation times only one of the two calls.
        auto p = Parallel ? w.model->predict_parallel(r) : w.model->predict(r);
        check(p);
        benchmark::DoNotOptimize(p->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The pool's fork-join cost alone: one empty task per pool thread. It bounds
// what parallel prediction of a single record can gain.
void BM_PoolRoundTrip(benchmark::State& state) {
    // Runs one task per pool thread, so the loop measures only dispatch and join.
    const std::size_t threads = zeb::pool::concurrency();
    for (auto _ : state) {
        zeb::pool::parallel_for(threads, [](std::size_t i) { benchmark::DoNotOptimize(i); });
    }
}

// Keeps the fastest repetition of every benchmark, in seconds per
// iteration: CPU time of the benchmark thread (single-threaded passes, less
// disturbed by other load on the machine) and wall-clock time (the parallel
// prediction, whose work runs on other threads too).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Skips aggregate rows such as mean and median, and skips zero-iteration runs, which
            // would divide by zero. Only individual repetitions are kept.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const auto n = static_cast<double>(run.iterations);
            // Accumulated seconds divided by iterations gives seconds per iteration. The key is
            // the function name, which the lookups in main use.
            keep(cpu_, run.run_name.function_name, run.cpu_accumulated_time / n);
            keep(real_, run.run_name.function_name, run.real_accumulated_time / n);
        }
        // Still prints the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<double> cpu(const std::string& name) const { return find(cpu_, name); }
    std::optional<double> real(const std::string& name) const { return find(real_, name); }

private:
    static void keep(std::map<std::string, double>& m, const std::string& name, double v) {
        // The first repetition inserts its time and later ones keep the minimum. With
        // Repetitions(3), the fastest of three is stored.
        auto [it, inserted] = m.emplace(name, v);
        if (!inserted) it->second = std::min(it->second, v);
    }
    static std::optional<double> find(const std::map<std::string, double>& m, const std::string& name) {
        auto it = m.find(name);
        // Empty when the benchmark did not run, for example when a filter excludes it. print_ratio
        // and main then skip that line.
        if (it == m.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, double> cpu_;
    std::map<std::string, double> real_;
};

void print_ratio(const RatioReporter& rep, const char* label, const char* num, const char* den,
                 const char* target) {
    // Uses CPU time. For example, 1.2 us for a pass over 0.8 us for the parse prints 1.500, with
    // both times shown in microseconds.
    const auto a = rep.cpu(num);
    const auto b = rep.cpu(den);
    if (!a || !b) return;
    std::printf("%-44s %6.3f   (%s: %.3f us, %s: %.3f us; target %s)\n", label, *a / *b, num, *a * 1e6, den,
                *b * 1e6, target);
}

}  // namespace

// A fixed count makes each repetition exactly one pass of 1,000,000 observations, so all ratios
// compare equal work.
BENCHMARK(BM_Parse)->Iterations(kObservations)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiCalculatorPass)->Iterations(kObservations)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiModelPass)->Iterations(kObservations)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McmcCountPass)->Iterations(kObservations)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McmcScorePass)->Iterations(kObservations)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiPredict)->Iterations(kObservations)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McmcPredict)->Iterations(kObservations)->Repetitions(3)->Unit(benchmark::kMicrosecond);
// Name replaces the template name so that reporter.real finds these rows by the names main looks
// up.
BENCHMARK_TEMPLATE(BM_PredictWide, 64, false)->Name("BM_Predict64Sequential")->Iterations(200'000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_PredictWide, 64, true)->Name("BM_Predict64Parallel")->Iterations(200'000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
// Fewer iterations, because each prediction covers 16 times as many hypotheses.
BENCHMARK_TEMPLATE(BM_PredictWide, 1024, false)->Name("BM_Predict1024Sequential")->Iterations(20'000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_PredictWide, 1024, true)->Name("BM_Predict1024Parallel")->Iterations(20'000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
// Real time, because the parallel form's work runs on pool threads that the calling thread's CPU
// time would not include. With no fixed count, the library picks the iterations.
BENCHMARK(zeb_bench::BM_PoolCeiling<false>)->Name("BM_PoolCeiling/sequential")->UseRealTime()->Repetitions(3);
BENCHMARK(zeb_bench::BM_PoolCeiling<true>)->Name("BM_PoolCeiling/parallel")->UseRealTime()->Repetitions(3);
BENCHMARK(BM_PoolRoundTrip)->Iterations(200'000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // Takes the benchmark flags out of argv. Any argument left over is reported and the program
    // exits with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // The reporter collects the fastest repetitions while the benchmarks run. Every ratio below is
    // printed only after all of them have finished.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios, fastest repetition of each (a, b: CPU time over the parse's; c: wall-clock):\n");
    print_ratio(reporter, "(a) mi calculator pass (parse+count)/parse", "BM_MiCalculatorPass", "BM_Parse", "<= 1.5");
    print_ratio(reporter, "(a) mi model pass (parse+count)/parse", "BM_MiModelPass", "BM_Parse", "<= 1.5");
    print_ratio(reporter, "(a) mcmc count pass (parse+count)/parse", "BM_McmcCountPass", "BM_Parse", "<= 1.5");
    print_ratio(reporter, "(a) mcmc score pass (parse+score)/parse", "BM_McmcScorePass", "BM_Parse", "<= 1.5");
    print_ratio(reporter, "(b) mi predict (parse+predict)/parse", "BM_MiPredict", "BM_Parse", "<= 1.5");
    print_ratio(reporter, "(b) mcmc predict (parse+predict)/parse", "BM_McmcPredict", "BM_Parse", "<= 1.5");
    // Wall-clock time, since the parallel prediction spends its CPU time on other threads.
    const auto seq = reporter.real("BM_Predict64Sequential");
    const auto par = reporter.real("BM_Predict64Parallel");
    if (seq && par) {
        std::printf("%-44s %6.3f x (sequential %.3f us, parallel %.3f us wall-clock; target >= 1.5 x)\n",
                    "(c) predict_parallel speed-up, 64 hypotheses", *seq / *par, *seq * 1e6, *par * 1e6);
        std::printf("    (below %zu hypotheses the parallel form runs on the calling thread)\n",
                    nupra::ml::kParallelMinHypotheses);
    }
    const auto seq1024 = reporter.real("BM_Predict1024Sequential");
    const auto par1024 = reporter.real("BM_Predict1024Parallel");
    if (seq1024 && par1024) {
        std::printf("%-44s %6.3f x (sequential %.3f us, parallel %.3f us wall-clock; for comparison)\n",
                    "    the same with 1024 hypotheses", *seq1024 / *par1024, *seq1024 * 1e6, *par1024 * 1e6);
    }
    // Gives the context for the speed-ups above: the pool ceiling is the best that two tasks
    // achieved on this machine in this run.
    const auto ceil_seq = reporter.real("BM_PoolCeiling/sequential");
    const auto ceil_par = reporter.real("BM_PoolCeiling/parallel");
    if (ceil_seq && ceil_par) {
        std::printf("%-44s %6.3f x (two independent busy tasks; about 2 on 2 idle cores)\n",
                    "    pool ceiling in this run", *ceil_seq / *ceil_par);
    }
    if (const auto trip = reporter.real("BM_PoolRoundTrip")) {
        std::printf("%-44s %6.3f us wall-clock (one empty task per pool thread)\n", "    pool fork-join alone", *trip * 1e6);
    }
    // Releases the library's state once all output is printed.
    benchmark::Shutdown();
    return 0;
}
