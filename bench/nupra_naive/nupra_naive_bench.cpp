// Cost of the naive classifier and of the mutual-information counting pass
// relative to reading the observations they consume, and speed-up of the
// parallel forms on the data-parallel pool.
//
//   (a) learning: (parse + learn) / parse, per observation, over 1,000,000
//       generated observations of a model with 20 parameters and 8
//       hypotheses (target <= 1.5), for the naive method and for the MI pass;
//   (b) prediction: (parse + predict) / parse (target <= 1.5);
//   (c) sequential / parallel time of process_measurement and predict with
//       64 hypotheses (target >= 1.5 on 2 cores), for 20 parameters (below
//       nbc::kParallelMinCells, where the parallel forms stay on the calling
//       thread) and for 400 parameters (on the pool); records pre-read.
//
// "Parse" reads an observation's JSON text into an InstrumentedRecord.
// The ratios are printed after the individual timings, from each benchmark's
// fastest repetition: (a) and (b) compare the CPU time of the (single)
// benchmark thread, (c) the wall clock.
// Run: build-dir/bench/nupra_naive/bench_nupra_naive
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "nbc/classifier.hpp"
#include "nupra/ml/calculator.hpp"
#include "nupra/model.hpp"
#include "zebx/pure/pool.hpp"

#include "../common/pool_ceiling.hpp"

namespace {

constexpr std::size_t kParameters = 20;
// Every benchmark runs this many times; the ratios use each one's fastest
// run, the one least disturbed by other work on the machine.
constexpr int kRepetitions = 3;
// Larger models for (c): the parallel forms pay only when a record carries
// enough work to cover a round trip through the pool.
constexpr std::size_t kWideParameters = 400;
constexpr std::size_t kObservations = 1'000'000;
// Distinct observation texts; the million observations cycle through them.
constexpr std::size_t kDistinct = 20'000;

// Parameters cycle through the three kinds: Bool; Float8 with 7 boundaries
// (8 values); DiscreteInteger with 6 values.
nupra::ModelDescription make_description(std::size_t hypotheses, std::size_t parameters) {
    nupra::ModelDescription d;
    for (std::size_t p = 0; p < parameters; ++p) {
        const std::string name = "param_" + std::to_string(p);
        switch (p % 3) {
            case 0: d.parameters.push_back({name, nupra::ParameterType::Bool{}}); break;
            case 1:
                d.parameters.push_back({name, nupra::ParameterType::Float8{{-3, -2, -1, 0, 1, 2, 3}}});
                break;
            default:
                d.parameters.push_back({name, nupra::ParameterType::DiscreteInteger{{1, 2, 3, 5, 8, 13}}});
                break;
        }
    }
    for (std::size_t h = 0; h < hypotheses; ++h) d.hypotheses.push_back("hypothesis_" + std::to_string(h));
    return d;
}

// Observation texts with every parameter and hypothesis present; hypotheses
// lean on a few parameters so that the counts are not uniform.
std::vector<std::string> make_texts(std::size_t hypotheses, std::size_t parameters, std::size_t count,
                                    unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.5);
    std::uniform_int_distribution<int> pick(0, 5);
    std::bernoulli_distribution coin(0.5), noise(0.2);
    const std::int64_t acceptable[] = {1, 2, 3, 5, 8, 13};
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string t = "{";
        bool first_bool = false;
        for (std::size_t p = 0; p < parameters; ++p) {
            t += "\"param_" + std::to_string(p) + "\":";
            switch (p % 3) {
                case 0: {
                    const bool b = coin(rng);
                    if (p == 0) first_bool = b;
                    t += b ? "true" : "false";
                    break;
                }
                case 1: {
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "%.3f", normal(rng));
                    t += buf;
                    break;
                }
                default: t += std::to_string(acceptable[pick(rng)]); break;
            }
            t += ',';
        }
        for (std::size_t h = 0; h < hypotheses; ++h) {
            const bool v = (h % 2 == 0) ? (first_bool != noise(rng)) : coin(rng);
            t += "\"hypothesis_" + std::to_string(h) + "\":" + (v ? "true" : "false");
            t += (h + 1 < hypotheses) ? ',' : '}';
        }
        out.push_back(std::move(t));
    }
    return out;
}

struct Data {
    Data(std::size_t hypotheses, std::size_t parameters, std::size_t distinct)
        : description(make_description(hypotheses, parameters)),
          texts(make_texts(hypotheses, parameters, distinct, 42)) {}
    nupra::ModelDescription description;
    std::vector<std::string> texts;
};

Data& data8() {
    static Data d(8, kParameters, kDistinct);
    return d;
}
// For (c), with as many parameters as the benchmark's argument.
Data& data64(std::size_t parameters) {
    static Data narrow(64, kParameters, 4096);
    static Data wide(64, kWideParameters, 4096);
    return parameters == kParameters ? narrow : wide;
}

nbc::Classifier<nbc::Trained> trained_classifier(const Data& d) {
    auto c = std::move(nbc::Classifier<nbc::Training>::create(d.description.parameters, d.description.hypotheses.size()))
                 .value();
    nupra::InstrumentedRecord rec(d.description);
    for (const auto& t : d.texts) {
        (void)rec.assign(t);
        if (!c.process_measurement(rec)) std::abort();
    }
    return std::move(c).build();
}

// Pre-read records for the timings without parsing.
std::vector<nupra::InstrumentedRecord> parsed(const Data& d, std::size_t n) {
    std::vector<nupra::InstrumentedRecord> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto r = nupra::InstrumentedRecord::parse(d.description, d.texts[i % d.texts.size()]);
        if (!r) std::abort();
        out.push_back(std::move(r).value());
    }
    return out;
}

// ---- (a), (b): per observation, with parsing -------------------------------

void BM_Parse(benchmark::State& state) {
    const Data& d = data8();
    nupra::InstrumentedRecord rec(d.description);
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = rec.assign(d.texts[i++ % d.texts.size()]);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(rec);
    }
}

void BM_ParseLearnNaive(benchmark::State& state) {
    const Data& d = data8();
    auto c = std::move(nbc::Classifier<nbc::Training>::create(d.description.parameters, d.description.hypotheses.size()))
                 .value();
    nupra::InstrumentedRecord rec(d.description);
    std::size_t i = 0;
    for (auto _ : state) {
        if (!rec.assign(d.texts[i++ % d.texts.size()]) || !c.process_measurement(rec)) {
            state.SkipWithError("learning failed");
            break;
        }
    }
    benchmark::DoNotOptimize(c);
}

void BM_ParseLearnMi(benchmark::State& state) {
    const Data& d = data8();
    auto c = std::move(nupra::ml::LearningCalculator::create(d.description.parameters, d.description.hypotheses.size()))
                 .value();
    nupra::InstrumentedRecord rec(d.description);
    std::size_t i = 0;
    for (auto _ : state) {
        if (!rec.assign(d.texts[i++ % d.texts.size()]) || !c.process_measurement(rec)) {
            state.SkipWithError("counting failed");
            break;
        }
    }
    benchmark::DoNotOptimize(c);
}

void BM_ParsePredictNaive(benchmark::State& state) {
    const Data& d = data8();
    const auto c = trained_classifier(d);
    nupra::InstrumentedRecord rec(d.description);
    std::size_t i = 0;
    for (auto _ : state) {
        if (!rec.assign(d.texts[i++ % d.texts.size()])) {
            state.SkipWithError("parse failed");
            break;
        }
        auto p = c.predict(rec);
        if (!p) {
            state.SkipWithError("prediction failed");
            break;
        }
        benchmark::DoNotOptimize(p);
    }
}

// ---- (c): sequential against parallel, 64 hypotheses, no parsing -----------

constexpr std::size_t kPreparsed = 4096;

template <bool Parallel>
void BM_Learn64(benchmark::State& state) {
    const Data& d = data64(static_cast<std::size_t>(state.range(0)));
    const auto records = parsed(d, kPreparsed);
    auto c = std::move(nbc::Classifier<nbc::Training>::create(d.description.parameters, d.description.hypotheses.size()))
                 .value();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& r = records[i++ % records.size()];
        auto res = Parallel ? c.process_measurement_parallel(r) : c.process_measurement(r);
        if (!res) {
            state.SkipWithError("learning failed");
            break;
        }
    }
    benchmark::DoNotOptimize(c);
}

template <bool Parallel>
void BM_Predict64(benchmark::State& state) {
    const Data& d = data64(static_cast<std::size_t>(state.range(0)));
    const auto records = parsed(d, kPreparsed);
    const auto c = trained_classifier(d);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& r = records[i++ % records.size()];
        auto p = Parallel ? c.predict_parallel(r) : c.predict(r);
        if (!p) {
            state.SkipWithError("prediction failed");
            break;
        }
        benchmark::DoNotOptimize(p);
    }
}

using zeb_bench::BM_PoolCeiling;

BENCHMARK(BM_Parse)->Iterations(kObservations)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_ParseLearnNaive)->Iterations(kObservations)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_ParseLearnMi)->Iterations(kObservations)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_ParsePredictNaive)->Iterations(kObservations)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Learn64<false>)->Name("BM_Learn64/sequential")->Arg(kParameters)->Arg(kWideParameters)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Learn64<true>)->Name("BM_Learn64/parallel")->Arg(kParameters)->Arg(kWideParameters)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Predict64<false>)->Name("BM_Predict64/sequential")->Arg(kParameters)->Arg(kWideParameters)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PoolCeiling<false>)->Name("BM_PoolCeiling/sequential")->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PoolCeiling<true>)->Name("BM_PoolCeiling/parallel")->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Predict64<true>)->Name("BM_Predict64/parallel")->Arg(kParameters)->Arg(kWideParameters)->UseRealTime()->Repetitions(kRepetitions);

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const std::string name = short_name(r.benchmark_name());
            keep_min(real, name, r.GetAdjustedRealTime());
            keep_min(cpu, name, r.GetAdjustedCPUTime());
        }
    }
    std::map<std::string, double> real, cpu;

private:
    // The name without the run options: "BM_Learn64/parallel/400".
    static std::string short_name(const std::string& full) {
        static const std::regex options("/(iterations:[0-9]+|repeats:[0-9]+|real_time)");
        return std::regex_replace(full, options, "");
    }
    static void keep_min(std::map<std::string, double>& m, const std::string& name, double t) {
        auto [it, fresh] = m.emplace(name, t);
        if (!fresh && t < it->second) it->second = t;
    }
};

// Single-threaded runs are compared by the CPU time of the calling thread,
// which other load on the machine disturbs less than the wall clock; the
// parallel forms can only be compared by the wall clock.
void print_ratio(const std::map<std::string, double>& times, const char* what, const std::string& num,
                 const std::string& den, const char* target) {
    auto a = times.find(num), b = times.find(den);
    if (a == times.end() || b == times.end() || b->second <= 0) {
        std::printf("%-55s n/a (a run failed or was filtered out)\n", what);
        return;
    }
    std::printf("%-55s %.3f   (target %s)\n", what, a->second / b->second, target);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\npool threads: %zu\n", zeb::pool::concurrency());
    print_ratio(rep.cpu, "(a) naive learning: (parse + learn) / parse", "BM_ParseLearnNaive",
                "BM_Parse", "<= 1.5");
    print_ratio(rep.cpu, "(a) MI counting pass: (parse + count) / parse", "BM_ParseLearnMi",
                "BM_Parse", "<= 1.5");
    print_ratio(rep.cpu, "(b) naive prediction: (parse + predict) / parse",
                "BM_ParsePredictNaive", "BM_Parse",
                "<= 1.5");
    print_ratio(rep.real, "(c) pool ceiling: two independent busy tasks", "BM_PoolCeiling/sequential",
                "BM_PoolCeiling/parallel", "about 2 on 2 idle cores");
    for (std::size_t p : {kParameters, kWideParameters}) {
        const std::string a = "/" + std::to_string(p);
        const std::string l = "(c) process_measurement_parallel speed-up, 64 hyp., " + std::to_string(p) + " par.";
        const std::string q = "(c) predict_parallel speed-up, 64 hyp., " + std::to_string(p) + " par.";
        print_ratio(rep.real, l.c_str(), "BM_Learn64/sequential" + a, "BM_Learn64/parallel" + a, ">= 1.5");
        print_ratio(rep.real, q.c_str(), "BM_Predict64/sequential" + a, "BM_Predict64/parallel" + a, ">= 1.5");
    }
    benchmark::Shutdown();
    return 0;
}
