/*
 * Builds the user-facing text and SQLSTATE codes for learning errors, parses unsigned numeric
 * settings, and renders matrices and count lists as text. LearnError picks its message, detail and
 * hint from kind_, using text_, index_ or part(n) for the variable pieces. For any kind it does
 * not classify itself, sqlstate defers to the wrapped cause_. display_matrix and display_counts
 * only format data and keep no state.
 */
#include "nupra/learn_error.hpp"

#include <cstdio>
#include <limits>

#include "zebx/pure/quote.hpp"
#include "zebx/pure/utf8.hpp"

namespace nupra::learn {

// The switch lists kinds with no default, so the trailing return is reached only when kind_ holds
// a value outside the listed enumerators.
std::string LearnError::message() const {
    switch (kind_) {
        case Kind::SpiConnect:
            // The cause's message is embedded only when cause_ is set; otherwise the braces
            // enclose an empty string.
            return "Unable to connect to SPI; consider reconnecting to the database: ResultCodeError { " +
                   (cause_ ? cause_->message() : std::string()) + " }";
        case Kind::LoadModelData: return "Unable to load model data from the database table";
        case Kind::LoadModelDescription: return "Unable to load model description from the database table";
        case Kind::ReadSamples: return "Unable to read samples from the database entity";
        case Kind::SaveModelData: return "Unable to save model data to the database table";
        case Kind::MissingModel: return "Missing `model` field";
        case Kind::EmptyModel: return "`model` field is not allowed to be empty";
        case Kind::MissingGraph: return "Missing `graph` field";
        case Kind::EmptyGraph: return "`graph` field is not allowed to be empty";
        case Kind::MissingModelType: return "Missing `model_type` field";
        case Kind::EmptyModelType: return "`model_type` field is not allowed to be empty";
        case Kind::MissingRelation: return "Missing `relation` field";
        case Kind::EmptyRelation: return "`relation` field is not allowed to be empty";
        case Kind::UnknownModelType: return "Unknown `model_type`: " + zeb::quote_name(text_);
        case Kind::MissingIterationCount: return "Missing `iteration_count` field";
        case Kind::RelationNotUtf8: return "Provided view name " + zeb::quote_name(text_) + " is not UTF8";
        case Kind::EmptyIterationCount: return "`iteration_count` field is not allowed to be empty";
        case Kind::InitNaive: return "Unable to initialize a bayesian network";
        case Kind::ExtractValue: return "Unable to extract `value`";
        case Kind::CalculateProbability: return "Unable to calculate probability";
        case Kind::DecodeRecord: return "Unable to decode a json at record #" + std::to_string(index_);
        case Kind::ProcessRecord: return "Unable to process record #" + std::to_string(index_);
        case Kind::LearnModel: return "Unable to learning model";
        case Kind::InitMi: return "Unable to initialize a MI bayesian network";
        case Kind::NegativeIterationCount: return "`iteration_count` must not be negative: " + text_;
        case Kind::MethodOfGraph:
            // part(0) is the requested method, part(1) the method the graph was learned with, and
            // part(3) the graph name; detail() also uses part(2) for the model.
            return "`model_type` " + zeb::quote_name(part(0)) + " is not the method of graph " +
                   zeb::quote_name(part(3)) + ", which was learned with " + zeb::quote_name(part(1));
    }
    return "unknown learning error";
}

// Empty-field kinds map to a not-null violation, bad values to invalid-parameter, a non-UTF-8
// relation to a repertoire error, and a JSON decode failure to invalid text representation.
int LearnError::sqlstate() const noexcept {
    namespace code = zeb::sqlstate;
    switch (kind_) {
        case Kind::EmptyModel:
        case Kind::EmptyGraph:
        case Kind::EmptyModelType:
        case Kind::EmptyRelation:
        case Kind::EmptyIterationCount: return code::kNullValueNotAllowed;
        case Kind::UnknownModelType:
        case Kind::NegativeIterationCount:
        case Kind::MethodOfGraph: return code::kInvalidParameterValue;
        case Kind::RelationNotUtf8: return code::kCharacterNotInRepertoire;
        case Kind::DecodeRecord: return code::kInvalidTextRepresentation;
        // Every other kind, including the load, save and SPI failures, asks
        // storage::cause_sqlstate for a code from the cause and passes kExternalRoutineException
        // as the fallback.
        default: return storage::cause_sqlstate(cause_.get(), code::kExternalRoutineException);
    }
}

// Only NegativeIterationCount and MethodOfGraph carry detail text; an empty string means there is
// no detail.
std::string LearnError::detail() const {
    if (kind_ == Kind::NegativeIterationCount)
        return "iteration_count is the number of MCMC iterations; " + text_ + " was given.";
    if (kind_ == Kind::MethodOfGraph)
        return "nupra_learn_again continues the learning of graph " + zeb::quote_name(part(3)) + " of model " +
               zeb::quote_name(part(2)) + " with the method it was learned with; it cannot change the method.";
    return {};
}

// Only three kinds carry a hint; every other kind returns an empty string.
std::string LearnError::hint() const {
    if (kind_ == Kind::UnknownModelType) return "The learning methods are \"naive\", \"mi\" and \"mcmc\".";
    if (kind_ == Kind::NegativeIterationCount)
        return "Give 10 or more iterations (a smaller count is raised to 10 with a warning).";
    if (kind_ == Kind::MethodOfGraph)
        return "Pass " + zeb::quote_name(part(1)) + ", or learn the graph anew with nupra_learn and " +
               zeb::quote_name(part(0)) + ".";
    return {};
}

// Accepts an optional leading '+' followed by decimal digits and nothing else, so "-1", " 5", ""
// and a bare "+" all give nullopt.
std::optional<std::uint64_t> parse_setting(std::string_view text) {
    // A truthy result from zeb::check_utf8 rejects the text before any digit is examined.
    if (zeb::check_utf8(text)) return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Overflow is checked before multiplying, which keeps the arithmetic in range. With max =
        // 18446744073709551615, value 1844674407370955161 and digit 6 give (max-6)/10 =
        // 1844674407370955160, which is smaller than value, so the text is rejected. Digit 5 gives
        // exactly 1844674407370955161, so max itself is accepted.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

std::string fixed4(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

}  // namespace

// Emits a Markdown-style table with columns h0, h1, … and rows x0, x1, …. A 1×2 matrix of 0.5 and
// 0.25 gives "| |h0|h1|\n|-|-|-|\n|x0|0.5000| 0.2500|\n".
std::string display_matrix(const nbc::Array2<double>& m) {
    std::string out = "| |";
    for (std::size_t c = 0; c < m.cols(); ++c) out += "h" + std::to_string(c) + "|";
    out += "\n|-|";
    for (std::size_t c = 0; c < m.cols(); ++c) out += "-|";
    out += "\n";
    for (std::size_t r = 0; r < m.rows(); ++r) {
        out += "|x" + std::to_string(r) + "|";
        for (std::size_t c = 0; c < m.cols(); ++c) {
            // Cells after the first are separated by "| " with a space, so the first cell follows
            // the row label directly.
            if (c > 0) out += "| ";
            out += fixed4(m(r, c));
        }
        out += "|\n";
    }
    return out;
}

// {1, 2, 3} becomes "[1, 2, 3]", and an empty vector becomes "[]".
std::string display_counts(const std::vector<std::size_t>& counts) {
    std::string out = "[";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(counts[i]);
    }
    return out + "]";
}

}  // namespace nupra::learn
