// Reading observations (20 parameters and 8 hypotheses per object):
//   ours      - zeb::json::parse_object_into, the reader behind
//               InstrumentedRecord::assign (keys checked, values decoded or
//               kept as text, indexed in the record's hash map);
//   record    - InstrumentedRecord::assign followed by every parameter and
//               hypothesis lookup (the learning loop's floor);
//   simdjson  - simdjson's DOM reader (kernel chosen at run time for the
//               CPU), then every member decoded and indexed in the same map.
// The variants' passes are interleaved; each variant's best pass (in CPU time
// of the thread) counts.
// Prints nanoseconds per observation and the ratio ours / simdjson (target:
// at most 2.0); also simdjson decoding alone, without filling the map.
#include <simdjson.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "nupra/model.hpp"
#include "zebx/pure/json.hpp"

namespace json = zeb::json;

namespace {

constexpr int kParameters = 20;
constexpr int kHypotheses = 8;

std::string name_of(const char* prefix, int k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s_%02d", prefix, k);
    return buf;
}

// Parameters cycle through float8 (fractions), discrete integers and
// booleans; hypotheses are booleans.
std::vector<std::string> make_observations(std::size_t n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> real(-1000.0, 1000.0);
    std::uniform_int_distribution<int> integer(0, 9);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string s = "{";
        for (int p = 0; p < kParameters; ++p) {
            if (p) s += ", ";
            s += '"' + name_of("param", p) + "\": ";
            switch (p % 3) {
                case 0: s += json::format_f64(static_cast<double>(static_cast<long>(real(rng) * 1000)) / 1000); break;
                case 1: s += std::to_string(integer(rng)); break;
                default: s += integer(rng) & 1 ? "true" : "false"; break;
            }
        }
        for (int h = 0; h < kHypotheses; ++h) s += ", \"" + name_of("hyp", h) + "\": " + (integer(rng) & 1 ? "true" : "false");
        s += "}";
        out.push_back(std::move(s));
    }
    return out;
}

nupra::ModelDescription make_description() {
    nupra::ModelDescription d;
    for (int p = 0; p < kParameters; ++p) {
        nupra::ParameterType t;
        switch (p % 3) {
            case 0: t = nupra::ParameterType::Float8{{-500.0, 0.0, 500.0}}; break;
            case 1: t = nupra::ParameterType::DiscreteInteger{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}; break;
            default: t = nupra::ParameterType::Bool{}; break;
        }
        d.parameters.push_back({name_of("param", p), t});
    }
    for (int h = 0; h < kHypotheses; ++h) d.hypotheses.push_back(name_of("hyp", h));
    return d;
}

// CPU time of the calling thread, so that time spent descheduled on a busy
// machine does not count.
double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs the variants' passes interleaved (variant 0, 1, ..., then again) and
// keeps each variant's best pass, in nanoseconds per item.
std::vector<double> best_ns_per_item(std::size_t items, int passes, const std::vector<std::function<void()>>& variants) {
    std::vector<double> best(variants.size(), 1e300);
    for (int k = 0; k < passes; ++k) {
        for (std::size_t v = 0; v < variants.size(); ++v) {
            const double t0 = thread_cpu_ns();
            variants[v]();
            const double t1 = thread_cpu_ns();
            best[v] = std::min(best[v], (t1 - t0) / static_cast<double>(items));
        }
    }
    return best;
}

volatile std::size_t g_sink;

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 15;
    const std::vector<std::string> obs = make_observations(n);
    std::vector<simdjson::padded_string> padded;
    padded.reserve(n);
    for (const std::string& s : obs) padded.emplace_back(s);
    std::size_t bytes = 0;
    for (const std::string& s : obs) bytes += s.size();

    // Ours.
    json::ObjectMap map;
    map.reserve(kParameters + kHypotheses);
    const auto ours_pass = [&] {
        std::size_t acc = 0;
        for (const std::string& s : obs) {
            if (!json::parse_object_into(s, map)) std::abort();
            acc += map.size();
        }
        g_sink = acc;
    };

    // The learning floor: read the record and look every value up.
    const nupra::ModelDescription desc = make_description();
    nupra::InstrumentedRecord rec(desc);
    const auto record_pass = [&] {
        std::size_t acc = 0;
        for (const std::string& s : obs) {
            if (!rec.assign(s)) std::abort();
            for (std::size_t p = 0; p < desc.parameters.size(); ++p) acc += rec.parameter_value(p).value_or(0);
            for (std::size_t h = 0; h < desc.hypotheses.size(); ++h) acc += rec.get_hypothesis(h).value_or(false);
        }
        g_sink = acc;
    };

    // simdjson's DOM reader (its kernel chosen at run time for this CPU).
    simdjson::dom::parser parser;
    const auto simd_pass = [&] {
        std::size_t acc = 0;
        for (const simdjson::padded_string& s : padded) {
            map.clear();
            simdjson::dom::object o;
            if (parser.parse(s).get_object().get(o)) std::abort();
            for (auto [key, v] : o) {
                json::ValueRef ref;
                switch (v.type()) {
                    case simdjson::dom::element_type::BOOL:
                        ref = json::ValueRef::boolean(bool(v), {});
                        break;
                    case simdjson::dom::element_type::UINT64:
                        ref = json::ValueRef::number(json::Number::pos_int(std::uint64_t(v)), {});
                        break;
                    case simdjson::dom::element_type::INT64: {
                        const std::int64_t i = std::int64_t(v);
                        ref = json::ValueRef::number(i >= 0 ? json::Number::pos_int(std::uint64_t(i))
                                                            : json::Number::neg_int(i), {});
                        break;
                    }
                    case simdjson::dom::element_type::DOUBLE:
                        ref = json::ValueRef::number(json::Number::from_f64(double(v)), {});
                        break;
                    case simdjson::dom::element_type::NULL_VALUE:
                        ref = json::ValueRef::null({});
                        break;
                    default:
                        ref = json::ValueRef::composite(json::Kind::String, {});
                        break;
                }
                map.insert_or_assign(key, ref);
            }
            acc += map.size();
        }
        g_sink = acc;
    };

    // simdjson alone: the same decoding without building the map (a lower
    // bound that does less work than a record needs).
    const auto simd_bare_pass = [&] {
        std::size_t acc = 0;
        for (const simdjson::padded_string& s : padded) {
            simdjson::dom::object o;
            if (parser.parse(s).get_object().get(o)) std::abort();
            for (auto [key, v] : o) {
                acc += key.size();
                switch (v.type()) {
                    case simdjson::dom::element_type::BOOL: acc += bool(v); break;
                    case simdjson::dom::element_type::UINT64: acc += std::uint64_t(v); break;
                    case simdjson::dom::element_type::INT64: acc += std::uint64_t(std::int64_t(v)); break;
                    case simdjson::dom::element_type::DOUBLE: acc += double(v) > 0; break;
                    default: break;
                }
            }
        }
        g_sink = acc;
    };

    const std::vector<double> best =
        best_ns_per_item(n, passes, {ours_pass, record_pass, simd_pass, simd_bare_pass});
    const double ours = best[0], record = best[1], simd = best[2], simd_bare = best[3];

    std::printf("observations: %zu (%zu bytes each on average), %d interleaved passes, best pass in thread CPU time\n", n, bytes / n, passes);
    std::printf("ours (parse_object_into):         %8.1f ns/observation  %6.0f MB/s\n", ours,
                static_cast<double>(bytes) / static_cast<double>(n) / ours * 1e3);
    std::printf("record (assign + all lookups):    %8.1f ns/observation\n", record);
    std::printf("simdjson (DOM, same map):           %8.1f ns/observation  %6.0f MB/s\n", simd,
                static_cast<double>(bytes) / static_cast<double>(n) / simd * 1e3);
    std::printf("simdjson (DOM, decode only):      %8.1f ns/observation\n", simd_bare);
    std::printf("ratio ours/simdjson: %.2f (target <= 2.00); against simdjson without the map: %.2f\n", ours / simd,
                ours / simd_bare);
    return 0;
}
