// A stored model document, read against a fixed description and then used
// to predict every combination of parameter values (each value also
// missing). Reading must refuse what does not fit; a model that is read
// must predict or report its prediction error, never fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "nbc/testing/fake_record.hpp"
#include "nupra/ml/model_data.hpp"

namespace {

// Parameters of 2, 3 and 4 values; two hypotheses.
const nupra::ml::ModelShape kShape{{2, 3, 4}, 2, 50000};

void predict_all(const nupra::ml::NupraModelData& model) {
    for (std::size_t a = 0; a <= 2; ++a)
        for (std::size_t b = 0; b <= 3; ++b)
            for (std::size_t c = 0; c <= 4; ++c) {
                auto value = [](std::size_t v, std::size_t count) -> std::optional<std::size_t> {
                    if (v == count) return std::nullopt;
                    return v;
                };
                const nbc::testing::FakeRecord record({true, false}, {value(a, 2), value(b, 3), value(c, 4)});
                if (const nbc::TrainedClassifier* naive = model.naive())
                    (void)naive->predict(record);
                else
                    (void)model.model()->predict(record);
            }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto model = nupra::ml::model_data_from_json(text, kShape);
    if (!model) return 0;
    predict_all(*model);
    // What was read is written and read back the same.
    auto again = nupra::ml::model_data_from_json(nupra::ml::to_json(*model), kShape);
    if (!again) __builtin_trap();
    return 0;
}
