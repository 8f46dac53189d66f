// The version rebuilding of a temporal change, apart from the server: the
// stored versions that a change interval touches ("old" records) and the
// versions that carry the new values ("new" records) are cut, settled,
// shifted, split, emptied and merged here; obj_change reads the old records
// from the kind's table and writes the outcome back.
//
// Values are kept as the server's Datums and compared through a callback
// (the type's equality operator), so this part needs no server and is
// unit-tested on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace telk {

// Server timestamps: microseconds; the two extreme values stand for minus
// and plus infinity.
using Timestamp = std::int64_t;
inline constexpr Timestamp kMinusInfinity = std::numeric_limits<Timestamp>::min();
inline constexpr Timestamp kPlusInfinity = std::numeric_limits<Timestamp>::max();
inline constexpr bool is_finite(Timestamp t) noexcept {
    return t != kMinusInfinity && t != kPlusInfinity;
}

// Action codes recorded for the writes of a change.
inline constexpr std::int64_t kActionChange = 2;
inline constexpr std::int64_t kActionCut = 3;

struct Column {
    std::string column_name;
    unsigned column_type = 0;
    std::uintptr_t column_value = 0;
    bool column_value_is_null = true;
    bool column_notnull = false;
    bool need_be_set = false;  // sent by the caller or copied from a stored version
};

struct Record {
    std::int64_t obj = 0;
    std::uintptr_t id_value = 0;
    unsigned id_type = 0;
    Timestamp sd = 0;
    Timestamp ed = 0;
    bool need_update = false;  // the stored row gets the new `ed`
    bool need_insert = false;  // the record becomes a new row
    std::int64_t action = kActionChange;
    std::vector<Column> columns;
};

// Trace lines of the rebuilding; `enabled` tells whether anyone listens, so
// that long lines are built only then.
struct RebuildTrace {
    bool enabled = false;
    std::function<void(const std::string&)> line;
    void operator()(const std::string& s) const {
        if (enabled && line) line(s);
    }
};

// Whether two non-NULL values of the same type are equal.
using ValuesEqual = std::function<bool(const Column& left, const Column& right)>;

// What the rebuilding needs from its caller: the equality of values, the
// trace, and a check for interrupts (cancel, statement_timeout) that every
// loop over the versions calls. In a backend the check may throw the
// server's cancel error; the rebuilding keeps no state that this would
// leave half-done outside the two vectors it was given.
struct RebuildHooks {
    ValuesEqual values_equal;
    RebuildTrace trace;
    std::function<void()> check_interrupts;
    void interruption_point() const {
        if (check_interrupts) check_interrupts();
    }
};

std::string to_string(const Column& c);
std::string to_string(const Record& r);
std::string to_string(const std::vector<Record>& rs);

// Whether stored versions form a consistent history: each one non-empty
// (sd < ed), ordered by sd, none overlapping the next.
bool versions_consistent(const std::vector<Record>& olds, const RebuildHooks& hooks);

// Keeps in `olds` only the versions that share time with the change
// [news[0].sd, news[0].ed] (a version that only touches it at a border is
// left out), and narrows the change so that it never covers a gap: where a
// version left out lies beyond a border, the change ends at the last touched
// version (or starts at the first one). Without such a version the change
// keeps its border, before the first or after the last version of the
// object. `olds` must be consistent.
void take_touched_versions(std::vector<Record>& olds, Record& change, const RebuildHooks& hooks);

// Cut the new records at the borders between consecutive stored versions
// that they cross (a gap between two versions stays uncovered).
void cut_new_records(std::vector<Record>& news, const std::vector<Record>& olds, const RebuildHooks& hooks);

// Give every unsent value of a new record the value of the stored version
// it starts in (the first one when it starts in none).
void settle_unsent_values(std::vector<Record>& news, const std::vector<Record>& olds, const RebuildHooks& hooks);

// A first stored version that begins before the change is ended where the
// change begins; when the change lies inside it, its tail after the change
// becomes a new row.
void shift_first_version(std::vector<Record>& olds, const std::vector<Record>& news, const RebuildHooks& hooks);

// A last stored version that the change ends inside is split at that point.
void split_last_version(std::vector<Record>& olds, const std::vector<Record>& news, const RebuildHooks& hooks);

// Stored versions lying wholly inside the change are emptied (ed = sd).
void empty_covered_versions(std::vector<Record>& olds, const std::vector<Record>& news, const RebuildHooks& hooks);

// Whether two new records carry the same values.
bool records_equal(const Record& left, const Record& right, const ValuesEqual& values_equal);

// Merge adjacent new records that carry the same values. Only records that
// touch (one ends where the next begins) are merged: a gap between two
// stored versions is never filled by a merge.
void merge_equal_neighbours(std::vector<Record>& news, const RebuildHooks& hooks);

enum class RebuildStatus {
    Rebuilt,
    NothingTouched,  // no stored version shares time with the change
    Inconsistent,    // the stored versions overlap, are unordered or empty
};

// The whole rebuilding, in order: check the history, keep the touched
// versions, cut, settle, first version, last version, empty the covered
// ones, merge. On entry `news` holds the one record of the change and
// `olds` the stored versions that the caller read (ordered by sd): those
// the change touches and, on each side, the next one beyond it if any.
// Ends in time linear in the number of versions whatever they hold; on
// any status but Rebuilt nothing is to be written.
RebuildStatus rebuild_versions(std::vector<Record>& olds, std::vector<Record>& news, const RebuildHooks& hooks);

}  // namespace telk
