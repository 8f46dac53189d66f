#include "telk/versions.hpp"

#include <cstddef>

namespace telk {

std::string to_string(const Column& c) {
    std::string s = "Column { column_name: \"" + c.column_name + "\", column_type: " +
                    std::to_string(c.column_type) + ", column_value: " + std::to_string(c.column_value) +
                    ", column_value_is_null: " + (c.column_value_is_null ? "true" : "false") +
                    ", column_notnull: " + (c.column_notnull ? "true" : "false") +
                    ", need_be_set: " + (c.need_be_set ? "true" : "false") + " }";
    return s;
}

std::string to_string(const Record& r) {
    std::string s = "Record { obj: " + std::to_string(r.obj) + ", id_value: " + std::to_string(r.id_value) +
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

void cut_new_records(std::vector<Record>& news, const std::vector<Record>& olds, const RebuildTrace& trace) {
    for (std::size_t i = 0; i < news.size(); ++i) {
        bool found = false;
        for (std::size_t j = 0; j + 1 < olds.size(); ++j) {
            const Record& left = olds[j];
            const Record& right = olds[j + 1];
            if (is_finite(left.ed) && is_finite(right.sd) && right.sd < news[i].ed && news[i].sd < left.ed) {
                trace("tElk, Found cut border: " + std::to_string(j) + ", " + std::to_string(j + 1));
                Record tail = news[i];
                news[i].ed = left.ed;
                tail.sd = right.sd;
                news.insert(news.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
                found = true;
                break;
            }
        }
        if (!found) trace("tElk, Cut new records no need");
    }
}

void settle_unsent_values(std::vector<Record>& news, const std::vector<Record>& olds) {
    if (olds.empty()) return;
    for (Record& r : news) {
        const Record* source = &olds[0];
        for (const Record& o : olds) {
            if (o.sd == r.sd) {
                source = &o;
                break;
            }
        }
        for (std::size_t c = 0; c < r.columns.size(); ++c) {
            if (r.columns[c].need_be_set) continue;
            if (c < source->columns.size()) r.columns[c] = source->columns[c];
            r.columns[c].need_be_set = true;
        }
    }
}

void shift_first_version(std::vector<Record>& olds, const std::vector<Record>& news, const RebuildTrace& trace) {
    if (olds.empty() || news.empty()) return;
    if (!(olds[0].sd < news.front().sd)) return;
    if (news.back().ed < olds[0].ed) {
        trace("tElk, doubling first version");
        Record copy = olds[0];
        copy.sd = news.back().ed;
        copy.need_insert = true;
        copy.need_update = false;
        copy.action = kActionChange;
        olds.insert(olds.begin() + 1, std::move(copy));
    }
    trace("tElk, shifting right border of first version");
    olds[0].ed = news.front().sd;
    olds[0].need_update = true;
    olds[0].action = kActionCut;
}

void split_last_version(std::vector<Record>& olds, const std::vector<Record>& news, const RebuildTrace& trace) {
    if (olds.empty() || news.empty()) return;
    const Timestamp x = news.back().ed;
    Record& last = olds.back();
    if (!(last.sd < x && x < last.ed)) return;
    trace("tElk, found last greatest right border of new");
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

void empty_covered_versions(std::vector<Record>& olds, const std::vector<Record>& news) {
    if (news.empty()) return;
    const Timestamp from = news.front().sd;
    const Timestamp to = news.back().ed;
    for (Record& o : olds) {
        if (from <= o.sd && o.ed <= to) {
            o.ed = o.sd;
            o.need_update = true;
            o.action = kActionCut;
        }
    }
}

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

void merge_equal_neighbours(std::vector<Record>& news, const ValuesEqual& values_equal, const RebuildTrace& trace) {
    std::size_t i = 0;
    while (i + 1 < news.size()) {
        if (trace.enabled)
            trace("tElK, changed_local, merge_versions_if_equal. i=" + std::to_string(i) +
                  ", i+1=" + std::to_string(i + 1) + ", left=" + columns_text(news[i]) +
                  ", right=" + columns_text(news[i + 1]));
        // Records separated by a gap stay apart: merging them would give
        // the object a version over a time when it had none.
        if (news[i].ed == news[i + 1].sd && records_equal(news[i], news[i + 1], values_equal)) {
            trace("equal! " + std::to_string(i + 1));
            news[i].ed = news[i + 1].ed;
            news.erase(news.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            ++i;
        }
    }
}

void rebuild_versions(std::vector<Record>& olds, std::vector<Record>& news, const ValuesEqual& values_equal,
                      const RebuildTrace& trace) {
    cut_new_records(news, olds, trace);
    settle_unsent_values(news, olds);
    shift_first_version(olds, news, trace);
    split_last_version(olds, news, trace);
    empty_covered_versions(olds, news);
    merge_equal_neighbours(news, values_equal, trace);
    if (trace.enabled) trace("tElk, old_records: " + to_string(olds) + ", new_records: " + to_string(news));
}

}  // namespace telk
