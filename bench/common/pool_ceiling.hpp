// The pool's ceiling on this machine, measured in the same run as the
// parallel benchmarks: two independent busy tasks (about the work of one wide
// record), one after the other against both at once on the pool. A speed-up
// far below 2 here means the other core was busy with something else (or the
// machine gives less than two cores' worth), not that a split is poor.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "zebx/pure/pool.hpp"

namespace zeb_bench {

inline std::uint64_t busy(std::uint64_t seed) {
    std::uint64_t x = seed | 1;
    for (int i = 0; i < 40000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

template <bool Parallel>
void BM_PoolCeiling(benchmark::State& state) {
    std::uint64_t out[2] = {0, 0};
    for (auto _ : state) {
        if (Parallel) {
            zeb::pool::parallel_for(2, [&](std::size_t i) { out[i] += busy(i + 1); });
        } else {
            for (std::size_t i = 0; i < 2; ++i) out[i] += busy(i + 1);
        }
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace zeb_bench
