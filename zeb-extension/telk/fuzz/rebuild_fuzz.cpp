// The version rebuilding on any stored history and change. Bytes become
// stored versions (ordered by start, as the caller reads them) and one
// change; timestamps are small numbers or the infinities. The rebuilding
// must end in a number of steps linear in the versions, refuse an
// inconsistent history, and once the writes are applied: no two non-empty
// versions overlap, no gap between stored versions is covered, and time
// outside the change that was covered stays covered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "../tests/support/records.hpp"
#include "telk/versions.hpp"

namespace {

using telk::Record;
using telk::Timestamp;

class Bytes {
public:
    Bytes(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool empty() const noexcept { return n_ == 0; }
    std::uint8_t next() noexcept {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    // -1 .. 60, or an infinity.
    Timestamp timestamp() noexcept {
        const std::uint8_t b = next();
        if (b == 0xff) return telk::kPlusInfinity;
        if (b == 0xfe) return telk::kMinusInfinity;
        return static_cast<Timestamp>(b % 62) - 1;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

Record version(Timestamp sd, Timestamp ed, std::uintptr_t v, bool sent) {
    return telk_test::version_record(sd, ed, {telk_test::value_column(v, sent)});
}

struct Interval {
    Timestamp sd, ed;
};

// The rows once the rebuilding's writes are applied: updates of stored rows
// (found by their start) and inserts.
std::vector<Interval> apply_writes(const std::vector<Record>& stored, const std::vector<Record>& olds,
                                   const std::vector<Record>& news) {
    std::map<Timestamp, Timestamp> rows;
    for (const Record& r : stored) rows[r.sd] = r.ed;
    for (const Record& o : olds)
        if (o.need_update) {
            if (!rows.contains(o.sd)) std::abort();  // an update of no stored row
            rows[o.sd] = o.ed;
        }
    std::vector<Interval> out;
    for (const auto& [sd, ed] : rows) out.push_back({sd, ed});
    for (const Record& o : olds)
        if (o.need_insert) out.push_back({o.sd, o.ed});
    for (const Record& n : news) out.push_back({n.sd, n.ed});
    return out;
}

int coverage(const std::vector<Interval>& rows, Timestamp t) {
    int n = 0;
    for (const Interval& r : rows)
        if (r.sd < r.ed && r.sd <= t && t < r.ed) ++n;
    return n;
}

bool in_gap(const std::vector<Record>& stored, Timestamp t) {
    for (std::size_t i = 0; i + 1 < stored.size(); ++i)
        if (stored[i].ed <= t && t < stored[i + 1].sd) return true;
    return false;
}

void check_outcome(const std::vector<Record>& stored, const Record& change, const std::vector<Record>& olds,
                   const std::vector<Record>& news) {
    const std::vector<Interval> after = apply_writes(stored, olds, news);
    std::vector<Interval> before;
    for (const Record& r : stored) before.push_back({r.sd, r.ed});
    // Every finite timestamp the input can hold, and one beyond each side.
    for (Timestamp t = -2; t <= 62; ++t) {
        const int now = coverage(after, t);
        if (now > 1) std::abort();                    // overlapping versions
        if (now > 0 && in_gap(stored, t)) std::abort();  // a gap filled
        const bool in_change = change.sd <= t && t < change.ed;
        if (!in_change && coverage(before, t) > now) std::abort();  // time lost outside the change
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const Timestamp change_sd = in.timestamp();
    const Timestamp change_ed = in.timestamp();
    const std::uint8_t change_kind = in.next();
    std::vector<Record> stored;
    while (!in.empty() && stored.size() < 64) {
        const Timestamp sd = in.timestamp();
        const Timestamp ed = in.timestamp();
        stored.push_back(version(sd, ed, in.next() % 4, false));
    }
    std::stable_sort(stored.begin(), stored.end(), [](const Record& a, const Record& b) { return a.sd < b.sd; });
    Record change = version(change_sd, change_ed, change_kind % 4, (change_kind & 4) != 0);
    change.need_insert = true;

    std::vector<Record> olds = stored;
    std::vector<Record> news{change};
    std::size_t steps = 0;
    telk::RebuildHooks hooks;
    hooks.values_equal = [](const telk::Column& a, const telk::Column& b) { return a.column_value == b.column_value; };
    hooks.check_interrupts = [&] {
        if (++steps > 64 * (stored.size() + 4)) std::abort();  // not linear: a loop that does not end
    };
    const telk::RebuildStatus status = telk::rebuild_versions(olds, news, hooks);
    const bool consistent = telk::versions_consistent(stored, telk::RebuildHooks{});
    if ((status == telk::RebuildStatus::Inconsistent) == consistent) std::abort();
    if (status == telk::RebuildStatus::Rebuilt) check_outcome(stored, change, olds, news);
    return 0;
}
