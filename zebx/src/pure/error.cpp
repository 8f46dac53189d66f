/*
 * Renders an error together with its chain of causes, and gathers the report facts from that
 * chain.
 */
#include "zebx/pure/error.hpp"

namespace zeb {

std::string chain_of_causes(const Error& e) {
    std::string out = e.message();
    const Error* c = e.cause();
    if (c == nullptr) return out;
    out += "\nCaused by:\n";
    bool first = true;
    for (; c != nullptr; c = c->cause()) {
        if (!first) out += '\n';
        first = false;
        out += "  -> ";
        out += c->message();
    }
    return out;
}

// Walks from the error outward through its causes. Each fact comes from the first error in the
// chain that supplies it, so an outer error overrides its causes.
ReportFacts report_facts(const Error& e) {
    ReportFacts f;
    for (const Error* c = &e; c != nullptr; c = c->cause()) {
        if (f.sqlstate == sqlstate::kNone) f.sqlstate = c->sqlstate();
        if (f.detail.empty()) f.detail = c->detail();
        if (f.hint.empty()) f.hint = c->hint();
    }
    return f;
}

}  // namespace zeb
