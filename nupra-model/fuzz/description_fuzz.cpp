// A submitted model description and an observation read through it. The
// input is the submission, a NUL byte, then the observation. A description
// that is accepted is written as stored and read back unchanged; every
// parameter and hypothesis of the observation is then read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nupra/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view submission = input.substr(0, nul);
    const std::string_view observation = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    auto declarations = nupra::parse_submission(submission);
    if (!declarations) return 0;
    auto description = nupra::build_model_description(std::move(declarations).value());
    if (!description) return 0;
    auto stored = nupra::model_description_from_json(nupra::to_json(*description));
    if (!stored || !(*stored == *description)) std::abort();

    auto record = nupra::InstrumentedRecord::parse(*description, observation);
    if (!record) return 0;
    for (std::size_t p = 0; p <= description->parameters.size(); ++p) {
        const auto v = record->parameter_value(p);
        if (!v) continue;
        // No value beyond the parameters, none beyond a parameter's values.
        if (p == description->parameters.size()) std::abort();
        if (*v >= nupra::values_count(description->parameters[p].type_)) std::abort();
    }
    for (std::size_t h = 0; h <= description->hypotheses.size(); ++h) (void)record->get_hypothesis(h);
    return 0;
}
