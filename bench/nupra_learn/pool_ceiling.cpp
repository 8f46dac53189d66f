// Prints what the thread pool can gain on this machine now: work done one
// part after the other against split in two on the pool, the fastest of
// several rounds of each, the two taking turns:
//   - the pool ceiling: two independent busy loops (xorshift, no memory);
//     far below 2 means the other core is busy elsewhere;
//   - the work ceiling: the work the parallel SQL forms hand to the pool,
//     on texts generated in memory like the benchmarks' samples (20
//     parameters, 4 hypotheses), no server involved: parsing and counting
//     (nupra_learn_mt "naive"), parsing and predicting with a naive graph
//     (nupra_solve_view_mt). Two processors that share one core's caches
//     and units gain less here than on the busy loop; neither SQL form can
//     do better than its work ceiling.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "nbc/classifier.hpp"
#include "nupra/model.hpp"
#include "nupra/solution.hpp"
#include "zebx/pure/pool.hpp"

namespace {

using Texts = std::span<const std::string>;

std::uint64_t busy(std::uint64_t seed) {
    std::uint64_t x = seed | 1;
    for (int i = 0; i < 20'000'000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

template <class F>
double seconds(F& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count();
}

struct Times {
    double in_turn = 1e30;
    double on_pool = 1e30;
    double ratio() const { return in_turn / on_pool; }
};

// The fastest of several rounds of each form, the two forms taking turns, so
// that other work on the machine slows both down alike rather than one.
template <class InTurn, class OnPool>
Times fastest(InTurn&& in_turn, OnPool&& on_pool) {
    Times t;
    for (int round = 0; round < 7; ++round) {
        t.in_turn = std::min(t.in_turn, seconds(in_turn));
        t.on_pool = std::min(t.on_pool, seconds(on_pool));
    }
    return t;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pool_ceiling: %s\n", what);
    std::exit(1);
}

// The model of bench/common/nupra_samples.sh: p0..p7 float8 in 4 intervals,
// p8..p13 bool, p14..p19 integers 1..5, hypotheses h0..h3.
nupra::ModelDescription bench_model() {
    std::string text = "[";
    for (int i = 0; i < 20; ++i) {
        const std::string name = "\"name\":\"p" + std::to_string(i) + "\",";
        if (i < 8)
            text += "{" + name + "\"type\":\"float8\",\"distrib\":\"discrete\",\"ranges\":[0.25,0.5,0.75]},";
        else if (i < 14)
            text += "{" + name + "\"type\":\"bool\",\"distrib\":\"bool\"},";
        else
            text += "{" + name + "\"type\":\"discrete_integer\",\"distrib\":\"discrete\",\"acceptable\":[1,2,3,4,5]},";
    }
    for (int h = 0; h < 4; ++h)
        text += std::string(h > 0 ? "," : "") + "{\"name\":\"h" + std::to_string(h) +
                "\",\"type\":\"bool\",\"distrib\":\"bool\",\"is_hypothesis\":true}";
    text += "]";
    auto submitted = nupra::parse_submission(text);
    if (!submitted.ok()) fail("the benchmark model does not parse");
    auto built = nupra::build_model_description(std::move(submitted).value());
    if (!built.ok()) fail("the benchmark model is refused");
    return std::move(built).value();
}

// Observations as the server's json_build_object writes them.
std::vector<std::string> sample_texts(std::size_t n) {
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    auto next = [&x](std::uint64_t bound) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x % bound;
    };
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
        std::string t = "{";
        for (int i = 0; i < 20; ++i) {
            t += (i > 0 ? ", \"p" : "\"p") + std::to_string(i) + "\" : ";
            if (i < 8)
                t += std::to_string(static_cast<double>(next(1000)) / 1000).substr(0, 5);
            else if (i < 14)
                t += next(2) != 0 ? "true" : "false";
            else
                t += std::to_string(1 + next(5));
        }
        for (int h = 0; h < 4; ++h) t += ", \"h" + std::to_string(h) + "\" : " + (next(10) < 2u + h ? "true" : "false");
        texts.push_back(t + "}");
    }
    return texts;
}

nbc::TrainingClassifier parse_and_count(const nupra::ModelDescription& d, Texts texts) {
    auto created = nbc::TrainingClassifier::create(d.parameters, d.hypotheses.size());
    if (!created.ok()) fail("no classifier");
    nbc::TrainingClassifier counts = std::move(created).value();
    nupra::InstrumentedRecord record(d);
    for (const std::string& t : texts) {
        if (!record.assign(t).ok()) fail("a sample does not parse");
        if (!counts.process_measurement(record).ok()) fail("a sample is not counted");
    }
    return counts;
}

std::size_t parse_and_predict(const nupra::Solver& solver, Texts texts) {
    nupra::InstrumentedRecord record(solver.description());
    std::string out;
    std::size_t written = 0;
    for (const std::string& t : texts) {
        if (!record.assign(t).ok()) fail("a sample does not parse");
        out.clear();
        if (!solver.solve(record, false, out)) fail("a sample is not classified");
        written += out.size();
    }
    return written;
}

// `work(half)` on the two halves of `texts`, in turn and then on the pool:
// the ratio of the fastest rounds.
template <class Work>
void work_ceiling(const char* what, Texts texts, Work&& work) {
    const Texts halves[2] = {texts.first(texts.size() / 2), texts.subspan(texts.size() / 2)};
    const Times t = fastest(
        [&] {
            for (const Texts& h : halves) work(h);
        },
        [&] { zeb::pool::parallel_for(2, [&](std::size_t i) { work(halves[i]); }); });
    std::printf("work ceiling %.2fx (%s of %zu texts: %.3f s in turn, %.3f s on the pool)\n", t.ratio(), what,
                texts.size(), t.in_turn, t.on_pool);
}

}  // namespace

int main() {
    volatile std::uint64_t sink = 0;
    std::uint64_t out[2] = {0, 0};
    const Times t = fastest(
        [&] {
            for (std::size_t i = 0; i < 2; ++i) out[i] += busy(i + 1);
        },
        [&] { zeb::pool::parallel_for(2, [&](std::size_t i) { out[i] += busy(i + 1); }); });
    sink = out[0] + out[1];
    std::printf("pool threads %zu, ceiling %.2fx (two busy tasks: %.3f s in turn, %.3f s on the pool)\n",
                zeb::pool::concurrency(), t.ratio(), t.in_turn, t.on_pool);

    const nupra::ModelDescription d = bench_model();
    const std::vector<std::string> texts = sample_texts(200'000);
    work_ceiling("parse and count", texts, [&](Texts half) {
        parse_and_count(d, half);
        sink = sink + 1;
    });
    const nupra::Solver solver(d, nupra::ml::NupraModelData(
                                      nupra::ml::NupraModelData::Naive{parse_and_count(d, texts).build()}));
    work_ceiling("parse and predict", texts, [&](Texts half) { sink = sink + parse_and_predict(solver, half); });
    (void)sink;
    return 0;
}
