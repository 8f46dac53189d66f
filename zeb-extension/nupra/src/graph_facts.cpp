/*
 * Turns a loaded graph into readable facts: the name of its learning method, the parameters each
 * hypothesis depends on, and a Graphviz DOT text drawn from those dependencies. It also adds
 * learned-row and learned-at members to a JSON object and converts the server's microsecond
 * timestamps to and from a fixed ISO 8601 UTC form. HypothesisScore accumulates per-row hits,
 * squared error and log loss; its averages are absent until a row is added.
 */
#include "nupra/graph_facts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "zebx/pure/json.hpp"

namespace nupra {

// Variant index 0 is naive and 1 is mi; any other index is reported as mcmc.
std::string_view method_name(const ml::NupraModelData& data) noexcept {
    switch (data.variant().index()) {
        case 0: return "naive";
        case 1: return "mi";
        default: return "mcmc";
    }
}

// A naive graph depends on every parameter. Otherwise the stored dependency list of hypothesis `h`
// is copied, and an `h` out of range gives an empty list.
std::vector<std::size_t> dependencies_of(const ModelDescription& d, const ml::NupraModelData& data,
                                         std::size_t h) {
    std::vector<std::size_t> out;
    if (data.naive() != nullptr) {
        for (std::size_t p = 0; p < d.parameters.size(); ++p) out.push_back(p);
        return out;
    }
    const auto& models = data.model()->hypotheses_models();
    if (h < models.size()) out = models[h].dependencies;
    return out;
}

// Double quote and backslash are escaped, a newline becomes \n, and other control bytes become a
// space. For example, a"b becomes "a\"b". Bytes of 0x80 and above pass unchanged.
std::string dot_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u == 0x7F) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Parameters become nodes p0, p1, … and hypotheses h0, h1, …, with an edge from each dependency. A
// parameter index out of range is dropped, so no edge names a missing node.
std::string graph_dot(const ModelDescription& d, const ml::NupraModelData& data) {
    std::string out = "digraph nupra {\n  rankdir=LR;\n";
    for (std::size_t p = 0; p < d.parameters.size(); ++p)
        out += "  p" + std::to_string(p) + " [shape=ellipse, label=" + dot_quoted(d.parameters[p].name) + "];\n";
    for (std::size_t h = 0; h < d.hypotheses.size(); ++h)
        out += "  h" + std::to_string(h) + " [shape=box, label=" + dot_quoted(d.hypotheses[h]) + "];\n";
    for (std::size_t h = 0; h < d.hypotheses.size(); ++h)
        for (std::size_t p : dependencies_of(d, data, h))
            if (p < d.parameters.size()) out += "  p" + std::to_string(p) + " -> h" + std::to_string(h) + ";\n";
    return out + "}\n";
}

// The members go before the last '}' with a leading comma, so `doc` must be an object that already
// has a member. A text without '}' comes back unchanged.
std::string with_learning_facts(std::string doc, std::uint64_t rows, std::int64_t learned_at) {
    const std::size_t end = doc.rfind('}');
    if (end == std::string::npos) return doc;
    std::string facts;
    facts += ",";
    zeb::json::append_string(facts, kLearnedRowsMember);
    facts += ":" + std::to_string(rows) + ",";
    zeb::json::append_string(facts, kLearnedAtMember);
    facts += ":";
    zeb::json::append_string(facts, iso8601_utc(learned_at));
    doc.insert(end, facts);
    return doc;
}

// Division truncates toward zero, so negative remainders are folded back. For example, -1 gives
// seconds -1 and micros 999999, which is 1999-12-31T23:59:59.999999Z.
std::string iso8601_utc(std::int64_t server_timestamp) {
    using namespace std::chrono;
    // The server counts from 2000-01-01 00:00 UTC.
    constexpr std::int64_t kServerEpoch = 946684800;  // in Unix seconds
    std::int64_t seconds = server_timestamp / 1000000;
    std::int64_t micros = server_timestamp % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const sys_seconds t{std::chrono::seconds(seconds + kServerEpoch)};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<long long>(micros));
    return buf;
}

// At most 19 digits cannot overflow uint64; values above the int64 maximum are then refused. Empty
// text, signs and spaces are refused too.
std::optional<std::int64_t> learned_rows_from_text(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> server_timestamp_from_iso8601(std::string_view text) {
    using namespace std::chrono;
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ": fields at fixed places.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // The text must match the exact 27-character shape, as iso8601_utc writes it. ymd.ok() refuses
    // dates such as February 30, and second 60 is refused.
    if (text.size() != kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
    }
    auto field = [&](std::size_t at, std::size_t len) {
        std::int64_t v = 0;
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const year_month_day ymd{year(static_cast<int>(field(0, 4))), month(static_cast<unsigned>(field(5, 2))),
                             day(static_cast<unsigned>(field(8, 2)))};
    const std::int64_t h = field(11, 2), m = field(14, 2), sec = field(17, 2);
    if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
    constexpr std::int64_t kServerEpoch = 946684800;  // 2000-01-01 in Unix seconds
    const std::int64_t days_since = sys_days(ymd).time_since_epoch().count();
    const std::int64_t seconds = days_since * 86400 + h * 3600 + m * 60 + sec - kServerEpoch;
    return seconds * 1000000 + field(20, 6);
}

// A probability of 0.5 or more counts as predicting true, so 0.5 with a false outcome is a miss.
// Log loss clamps p to [eps, 1-eps], so a probability of exactly 0 or 1 adds a large finite loss
// instead of infinity.
void HypothesisScore::add(bool outcome, double probability) noexcept {
    const double y = outcome ? 1.0 : 0.0;
    ++rows_;
    if ((probability >= 0.5) == outcome) ++right_;
    squared_ += (probability - y) * (probability - y);
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const double p = std::clamp(probability, eps, 1.0 - eps);
    log_loss_ -= outcome ? std::log(p) : std::log(1.0 - p);
}

// No rows gives nullopt instead of a division by zero; nupra_evaluate shows it as NULL.
std::optional<double> HypothesisScore::accuracy() const noexcept {
    if (rows_ == 0) return std::nullopt;
    return static_cast<double>(right_) / static_cast<double>(rows_);
}

std::optional<double> HypothesisScore::brier_score() const noexcept {
    if (rows_ == 0) return std::nullopt;
    return squared_ / static_cast<double>(rows_);
}

std::optional<double> HypothesisScore::log_loss() const noexcept {
    if (rows_ == 0) return std::nullopt;
    return log_loss_ / static_cast<double>(rows_);
}

}  // namespace nupra
