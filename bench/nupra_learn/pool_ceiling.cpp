// Prints the thread pool's ceiling on this machine now: two independent busy
// tasks one after the other against both at once on the pool, the fastest of
// several rounds each. Far below 2 means the other core is busy elsewhere.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "zebx/pure/pool.hpp"

namespace {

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
double fastest(F&& f) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
        best = std::min(best, d.count());
    }
    return best;
}

}  // namespace

int main() {
    volatile std::uint64_t sink = 0;
    std::uint64_t out[2] = {0, 0};
    const double sequential = fastest([&] {
        for (std::size_t i = 0; i < 2; ++i) out[i] += busy(i + 1);
    });
    const double parallel = fastest([&] { zeb::pool::parallel_for(2, [&](std::size_t i) { out[i] += busy(i + 1); }); });
    sink = out[0] + out[1];
    (void)sink;
    std::printf("pool threads %zu, ceiling %.2fx (two busy tasks: %.3f s in turn, %.3f s on the pool)\n",
                zeb::pool::concurrency(), sequential / parallel, sequential, parallel);
    return 0;
}
