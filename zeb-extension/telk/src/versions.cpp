/*
 * Folds one change into an object's stored history of versions, both given as sorted Record lists.
 * rebuild_versions refuses overlapping or unordered histories. It then keeps only the versions the
 * change overlaps and clamps the change's borders into gaps. Next it cuts the change at gaps
 * between versions and fills its unsent columns from the stored versions. Finally it cuts, copies
 * or empties stored versions around the change and merges equal neighbouring new records. Every
 * stage edits olds and news in place and calls hooks.interruption_point inside its loops, so a
 * long history can be cancelled part way. The to_string helpers format records for the trace
 * lines.
 */
#include "telk/versions.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace telk {

namespace {

// Whether a column's Datum is its value (the by-value types the registry
// meets) rather than an address in the backend, which traces, readable by
// any client at DEBUG3, must not show.
bool datum_is_value(std::uint32_t type) {
    switch (type) {
        case 16:    // bool
        case 18:    // char
        case 20:    // int8
        case 21:    // int2
        case 23:    // int4
        case 26:    // oid
        case 700:   // float4
        case 701:   // float8
        case 1082:  // date
        case 1083:  // time
        case 1114:  // timestamp
        case 1184:  // timestamptz
            return true;
        // Any other type, uuid and text included, is printed as "<reference>" rather than as its
        // raw bits.
        default: return false;
    }
}

}  // namespace

// The value is printed as the raw Datum number only when datum_is_value allows it; the flags are
// spelled out as true or false.
std::string to_string(const Column& c) {
    const std::string value = datum_is_value(c.column_type) ? std::to_string(c.column_value) : "<reference>";
    std::string s = "Column { column_name: \"" + c.column_name + "\", column_type: " +
                    std::to_string(c.column_type) + ", column_value: " + value +
                    ", column_value_is_null: " + (c.column_value_is_null ? "true" : "false") +
                    ", column_notnull: " + (c.column_notnull ? "true" : "false") +
                    ", need_be_set: " + (c.need_be_set ? "true" : "false") + " }";
    return s;
}

std::string to_string(const Record& r) {
    // A uuid id's Datum is an address, like a by-reference column's.
    const std::string id = datum_is_value(r.id_type) ? std::to_string(r.id_value) : "<reference>";
    std::string s = "Record { obj: " + std::to_string(r.obj) + ", id_value: " + id +
                    ", id_type: " + std::to_string(r.id_type) + ", sd: " + std::to_string(r.sd) +
                    ", ed: " + std::to_string(r.ed) + ", need_update: " + (r.need_update ? "true" : "false") +
                    ", need_insert: " + (r.need_insert ? "true" : "false") +
                    ", action: " + std::to_string(r.action) + ", columns: [";
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
        if (i != 0) s += ", ";
        s += to_string(r.columns[i]);
    }
    s += "] }";
    return s;
}

std::string to_string(const std::vector<Record>& rs) {
    std::string s = "[";
    for (std::size_t i = 0; i < rs.size(); ++i) {
        if (i != 0) s += ", ";
        s += to_string(rs[i]);
    }
    return s + "]";
}

// Requires every version to be non-empty (sd < ed) and each next one to start no earlier than this
// one ends. Example: [0,2),[2,5) passes, since touching is allowed, while [0,2),[1,3) fails
// because 1 < 2. An empty list is consistent.
bool versions_consistent(const std::vector<Record>& olds, const RebuildHooks& hooks) {
    for (std::size_t i = 0; i < olds.size(); ++i) {
        hooks.interruption_point();
        if (!(olds[i].sd < olds[i].ed)) return false;
        if (i + 1 < olds.size() && olds[i + 1].sd < olds[i].ed) return false;
    }
    return true;
}

// Keeps the versions that overlap the change as half-open intervals. first skips versions ending
// at or before change.sd, and end stops at the first version starting at or after change.ed.
// Example: with [0,10),[20,30),[40,50) and a change [15,35), first=1 and end=2, so only [20,30) is
// kept. The change is then clamped to [20,30), because versions were dropped on both sides.
void take_touched_versions(std::vector<Record>& olds, Record& change, const RebuildHooks& hooks) {
    std::size_t first = 0;
    while (first < olds.size() && olds[first].ed <= change.sd) {
        hooks.interruption_point();
        ++first;
    }
    std::size_t end = first;
    while (end < olds.size() && olds[end].sd < change.ed) {
        hooks.interruption_point();
        ++end;
    }
    const bool version_before = first > 0;
    const bool version_after = end < olds.size();
    // The tail is erased before the head, so that the offset first still points at the right
    // element.
    olds.erase(olds.begin() + static_cast<std::ptrdiff_t>(end), olds.end());
    olds.erase(olds.begin(), olds.begin() + static_cast<std::ptrdiff_t>(first));
    // No overlap at all: the caller sees the empty list and reports NothingTouched.
    if (olds.empty()) return;
    // The start is only clamped when a dropped version lies before it, so a change that begins
    // before the whole history keeps its start.
    if (version_before && change.sd < olds.front().sd) {
        hooks.trace("tElk, change starts in a gap: from " + std::to_string(olds.front().sd));
        change.sd = olds.front().sd;
    }
    if (version_after && olds.back().ed < change.ed) {
        hooks.trace("tElk, change ends in a gap: up to " + std::to_string(olds.back().ed));
        change.ed = olds.back().ed;
    }
}

void cut_new_records(std::vector<Record>& news, const std::vector<Record>& olds, const RebuildHooks& hooks) {
    // Each cut moves past the border it used: a later record starts at or
    // after that border, so the search goes on from there and the step
    // ends after at most one cut per border, whatever the versions hold.
    std::size_t j = 0;
    for (std::size_t i = 0; i < news.size(); ++i) {
        bool found = false;
        for (; j + 1 < olds.size(); ++j) {
            hooks.interruption_point();
            const Record& left = olds[j];
            const Record& right = olds[j + 1];
            // The pair left/right is a border, and the record is cut when it crosses it: it starts
            // before left.ed and ends after right.sd. Example: with [10,40),[60,100) a record
            // [20,80) becomes [20,40) and [60,80), so the gap 40..60 stays uncovered. A contiguous
            // pair [10,50),[50,100) turns [30,60) into [30,50) and [50,60).
            if (is_finite(left.ed) && is_finite(right.sd) && right.sd < news[i].ed && news[i].sd < left.ed) {
                hooks.trace("tElk, Found cut border: " + std::to_string(j) + ", " + std::to_string(j + 1));
                Record tail = news[i];
                news[i].ed = left.ed;
                tail.sd = right.sd;
                // The tail becomes news[i+1] and is the next record examined, so it can be cut
                // again at a later border.
                news.insert(news.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
                found = true;
                ++j;
                break;
            }
        }
        if (!found) hooks.trace("tElk, Cut new records no need");
    }
}

// Each column the change did not send (need_be_set false) is copied from the stored version that
// starts exactly at the record's sd, otherwise from olds[0], and is then marked set. After
// cutting, only the first part can start inside a version. Example: parts [30,50),[50,60) over
// [10,50)=1,[50,100)=2 take 1 from olds[0] and 2 from the exact match at 50.
void settle_unsent_values(std::vector<Record>& news, const std::vector<Record>& olds, const RebuildHooks& hooks) {
    if (olds.empty()) return;
    for (Record& r : news) {
        hooks.interruption_point();
        // The stored versions are ordered by sd.
        auto it = std::lower_bound(olds.begin(), olds.end(), r.sd,
                                   [](const Record& o, Timestamp sd) { return o.sd < sd; });
        const Record* source = it != olds.end() && it->sd == r.sd ? &*it : &olds[0];
        for (std::size_t c = 0; c < r.columns.size(); ++c) {
            if (r.columns[c].need_be_set) continue;
            // A source with fewer columns leaves the record's own value in place, but the column
            // is still marked set.
            if (c < source->columns.size()) r.columns[c] = source->columns[c];
            r.columns[c].need_be_set = true;
        }
    }
}

// When the change starts inside the first kept version, that version is cut to end at the change's
// start. If the change also ends before that version ends, a copy holding the remainder is
// inserted after it as a row to insert. Example: [10,100) with change [30,60) becomes [10,30),
// marked for update, plus a new [60,100).
void shift_first_version(std::vector<Record>& olds, const std::vector<Record>& news, const RebuildHooks& hooks) {
    if (olds.empty() || news.empty()) return;
    // A change starting at or before the first version's start leaves no left part;
    // empty_covered_versions deals with that version.
    if (!(olds[0].sd < news.front().sd)) return;
    if (news.back().ed < olds[0].ed) {
        hooks.trace("tElk, doubling first version");
        Record copy = olds[0];
        copy.sd = news.back().ed;
        copy.need_insert = true;
        copy.need_update = false;
        copy.action = kActionChange;
        olds.insert(olds.begin() + 1, std::move(copy));
    }
    hooks.trace("tElk, shifting right border of first version");
    olds[0].ed = news.front().sd;
    olds[0].need_update = true;
    olds[0].action = kActionCut;
}

// Splits the last kept version when the change's end falls strictly inside it. Example: [50,100)
// with the change ending at 60 becomes [50,60) plus an inserted copy [60,100). A copy made by
// shift_first_version starts exactly at that end, so it is not split again.
void split_last_version(std::vector<Record>& olds, const std::vector<Record>& news, const RebuildHooks& hooks) {
    if (olds.empty() || news.empty()) return;
    const Timestamp x = news.back().ed;
    Record& last = olds.back();
    if (!(last.sd < x && x < last.ed)) return;
    hooks.trace("tElk, found last greatest right border of new");
    Record copy = last;
    last.ed = x;
    last.need_update = true;
    last.action = kActionCut;
    copy.sd = x;
    copy.need_insert = true;
    copy.need_update = false;
    copy.action = kActionCut;
    olds.push_back(std::move(copy));
}

// Versions lying wholly inside the change are emptied (ed = sd) rather than erased, so each one
// still yields an update. Example: a split-off [50,60) under the change [30,60) becomes [50,50).
// Example: a first version already shifted to [10,30) starts before from and is left alone.
void empty_covered_versions(std::vector<Record>& olds, const std::vector<Record>& news, const RebuildHooks& hooks) {
    if (news.empty()) return;
    const Timestamp from = news.front().sd;
    const Timestamp to = news.back().ed;
    for (Record& o : olds) {
        hooks.interruption_point();
        if (from <= o.sd && o.ed <= to) {
            o.ed = o.sd;
            o.need_update = true;
            o.action = kActionCut;
        }
    }
}

// Metadata must match exactly and column counts must agree. NULLs are equal whatever their bits,
// and identical Datum bits are equal. Otherwise only values_equal can make two columns equal; when
// it is empty or returns false, the records differ.
bool records_equal(const Record& left, const Record& right, const ValuesEqual& values_equal) {
    if (left.columns.size() != right.columns.size()) return false;
    for (std::size_t c = 0; c < left.columns.size(); ++c) {
        const Column& a = left.columns[c];
        const Column& b = right.columns[c];
        if (a.column_name != b.column_name || a.column_type != b.column_type ||
            a.column_value_is_null != b.column_value_is_null || a.column_notnull != b.column_notnull ||
            a.need_be_set != b.need_be_set)
            return false;
        if (a.column_value_is_null) continue;
        if (a.column_value == b.column_value) continue;
        if (!values_equal || !values_equal(a, b)) return false;
    }
    return true;
}

namespace {
std::string columns_text(const Record& r) {
    std::string s = "[";
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
        if (i != 0) s += ", ";
        s += to_string(r.columns[i]);
    }
    return s + "]";
}
}  // namespace

// Compacts in place. A next record that starts exactly where news[kept] ends and equals it only
// extends news[kept]; any other record is moved to position kept+1. Example:
// [5,10)=1,[10,20)=1,[20,25)=2 becomes [5,20)=1,[20,25)=2, and the resize drops the moved-from
// tail.
void merge_equal_neighbours(std::vector<Record>& news, const RebuildHooks& hooks) {
    if (news.empty()) return;
    // news[kept] is the last record kept; news[next] its right neighbour
    // once the records merged into it are gone (position kept + 1).
    std::size_t kept = 0;
    for (std::size_t next = 1; next < news.size(); ++next) {
        hooks.interruption_point();
        // Checked first so that the column texts are only built when tracing is on.
        if (hooks.trace.enabled)
            hooks.trace("tElK, changed_local, merge_versions_if_equal. i=" + std::to_string(kept) +
                        ", i+1=" + std::to_string(kept + 1) + ", left=" + columns_text(news[kept]) +
                        ", right=" + columns_text(news[next]));
        // Records separated by a gap stay apart: merging them would give
        // the object a version over a time when it had none.
        if (news[kept].ed == news[next].sd && records_equal(news[kept], news[next], hooks.values_equal)) {
            hooks.trace("equal! " + std::to_string(kept + 1));
            news[kept].ed = news[next].ed;
        } else {
            ++kept;
            if (kept != next) news[kept] = std::move(news[next]);
        }
    }
    news.resize(kept + 1);
}

// The consistency check runs before any edit, so a refused history comes back unchanged, and only
// a single non-empty change is rebuilt. Cutting precedes settling because settling looks up each
// part's sd. Shifting precedes splitting because a doubled copy must be seen as the last version.
// Emptying runs after both, and merging runs last so that parts given equal values can join.
RebuildStatus rebuild_versions(std::vector<Record>& olds, std::vector<Record>& news, const RebuildHooks& hooks) {
    if (!versions_consistent(olds, hooks)) return RebuildStatus::Inconsistent;
    if (news.size() != 1 || !(news[0].sd < news[0].ed)) return RebuildStatus::NothingTouched;
    take_touched_versions(olds, news[0], hooks);
    if (olds.empty()) return RebuildStatus::NothingTouched;
    cut_new_records(news, olds, hooks);
    settle_unsent_values(news, olds, hooks);
    shift_first_version(olds, news, hooks);
    split_last_version(olds, news, hooks);
    empty_covered_versions(olds, news, hooks);
    merge_equal_neighbours(news, hooks);
    if (hooks.trace.enabled)
        hooks.trace("tElk, old_records: " + to_string(olds) + ", new_records: " + to_string(news));
    return RebuildStatus::Rebuilt;
}

}  // namespace telk
