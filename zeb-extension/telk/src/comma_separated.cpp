#include "telk/comma_separated.hpp"

namespace telk {

CommaSeparated::CommaSeparated(const std::vector<std::string>& items) {
    for (const auto& i : items) push(i);
}

void CommaSeparated::push(std::string_view item) {
    if (count_ != 0) text_ += ',';
    text_ += item;
    ++count_;
}

CommaSeparated CommaSeparated::placeholders(std::size_t first, std::size_t count) {
    CommaSeparated out;
    std::string placeholder;
    for (std::size_t i = 0; i < count; ++i) {
        // Appended, not "$" + to_string(): GCC 12 warns falsely (-Wrestrict)
        // about the inlined prepend at -O3.
        placeholder.assign(1, '$');
        placeholder += std::to_string(first + i);
        out.push(placeholder);
    }
    return out;
}

}  // namespace telk
