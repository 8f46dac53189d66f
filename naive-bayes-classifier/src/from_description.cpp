// Construction from a model description's parameter list (kept apart from
// the counting code so that users of the count-based constructor do not
// need the description's library).
#include <vector>

#include "nbc/classifier.hpp"
#include "nupra/model.hpp"

namespace nbc {

template <class State>
zeb::Result<Classifier<State>, Error> Classifier<State>::create(std::span<const nupra::Parameter> parameters,
                                                                std::size_t hypotheses)
    requires std::same_as<State, Training>
{
    std::vector<std::size_t> counts;
    counts.reserve(parameters.size());
    for (const nupra::Parameter& p : parameters) counts.push_back(nupra::values_count(p.type_));
    return create_with_counts(counts, hypotheses);
}

template zeb::Result<Classifier<Training>, Error> Classifier<Training>::create(std::span<const nupra::Parameter>,
                                                                               std::size_t);

}  // namespace nbc
