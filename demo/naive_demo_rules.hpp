// Generated weather observations for the demonstration: people take an
// umbrella when it rains and mostly not otherwise; they go on a picnic when
// it is warm, dry and calm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

inline std::vector<std::string> generate_weather(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    std::uint64_t s = 42;
    auto next = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(s >> 33);
    };
    for (std::size_t i = 0; i < n; ++i) {
        double temperature = 5.0 + (next() % 300) / 10.0;
        bool rain = next() % 3 == 0;
        int wind = static_cast<int>(next() % 4);
        bool umbrella = rain ? next() % 10 != 0 : next() % 10 == 0;
        bool picnic = temperature > 20 && !rain && wind < 2 ? next() % 5 != 0 : next() % 20 == 0;
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      R"({"temperature": %.1f, "rain": %s, "wind": %d, "umbrella": %s, "picnic": %s})",
                      temperature, rain ? "true" : "false", wind, umbrella ? "true" : "false",
                      picnic ? "true" : "false");
        out.emplace_back(buf);
    }
    return out;
}

}  // namespace demo
