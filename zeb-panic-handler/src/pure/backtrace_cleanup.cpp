/*
 * Prunes a directory of backtrace files by age and by count. cleanup_backtrace_files lists the
 * directory with list_dir, which examines each entry into a DirEntry, then hands the list to the
 * selectors select_aged and select_surplus, and unlinks the chosen indices with remove_selected.
 * The age pass runs first, and the count pass lists the directory again, so files the age pass
 * removed are not counted. A StopCheck is asked before each entry listed and each file removed;
 * stopping ends the cleanup without an error and keeps what was already removed.
 */
#include "zeb/panic/backtrace_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <system_error>

namespace zeb::backtrace {
namespace fs = std::filesystem;

// Returns the indices of regular files whose known creation time is strictly before now minus the
// limit; entries of unknown age are kept. Example: now 1,000,000 s and a limit of 60 give 999,940,
// so a file created at 999,940 stays and one created at 999,900 goes. A limit of zero or less
// selects nothing.
std::vector<std::size_t> select_aged(const std::vector<DirEntry>& entries, Clock::time_point now,
                                     std::int32_t max_age_seconds) {
    std::vector<std::size_t> out;
    if (max_age_seconds <= 0) return out;
    const Clock::time_point limit = now - std::chrono::seconds(max_age_seconds);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DirEntry& e = entries[i];
        if (e.regular && e.created && *e.created < limit) out.push_back(i);
    }
    return out;
}

// Orders the entries oldest first, with an unknown creation time sorting as now, and takes the
// first (size minus max_count) of them. Only regular files among those are returned; other entries
// count toward the total but are never removed, so fewer files than the surplus may go.
std::vector<std::size_t> select_surplus(const std::vector<DirEntry>& entries, Clock::time_point now,
                                        std::int32_t max_count) {
    std::vector<std::size_t> out;
    if (max_count <= 0 || entries.size() <= static_cast<std::size_t>(max_count)) return out;
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto created = [&](std::size_t i) { return entries[i].created.value_or(now); };
    // The sort is stable, so entries with equal times keep their listing order, which list_dir has
    // sorted by name.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return created(a) < created(b); });
    const std::size_t surplus = entries.size() - static_cast<std::size_t>(max_count);
    for (std::size_t k = 0; k < surplus; ++k)
        if (entries[order[k]].regular) out.push_back(order[k]);
    return out;
}

namespace {

std::string fs_error(const char* what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

Clock::time_point to_time_point(const struct statx_timestamp& t) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                          std::chrono::nanoseconds(t.tv_nsec)));
}

// Type and creation time of an entry, without following a symbolic link.
// The file system may not record a creation time; a backtrace file is
// written once and never touched again, so its modification time then
// stands in for it. False when the entry cannot be examined.
bool examine(DirEntry& e) {
    struct statx st;
    // On failure, errno is left as statx set it, and list_dir reads it to recognise an entry that
    // has vanished.
    if (statx(AT_FDCWD, e.path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &st) != 0)
        return false;
    e.regular = (st.stx_mask & STATX_TYPE) != 0 && S_ISREG(st.stx_mode);
    if ((st.stx_mask & STATX_BTIME) != 0)
        e.created = to_time_point(st.stx_btime);
    else if ((st.stx_mask & STATX_MTIME) != 0)
        e.created = to_time_point(st.stx_mtime);
    return true;
}

// The directory's entries, sorted by name. An entry that has vanished since
// the listing is left out; one that cannot be examined otherwise is left out
// too unless `keep_unknown`, which keeps it as neither a regular file nor of
// known age. A failing listing is an error.
std::optional<std::string> list_dir(const std::string& dir, bool keep_unknown, const StopCheck& stop,
                                    std::vector<DirEntry>& out, bool& stopped) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A missing directory counts as empty, not as an error.
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    if (ec) return fs_error("cannot list", dir, ec.value());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (stop && stop()) {
            stopped = true;
            return std::nullopt;
        }
        DirEntry e;
        e.path = it->path().string();
        // An entry removed between the listing and statx fails with ENOENT and is dropped in both
        // passes.
        if (!examine(e) && (errno == ENOENT || !keep_unknown)) continue;
        out.push_back(std::move(e));
    }
    if (ec) return fs_error("cannot list", dir, ec.value());
    // Sorting by path fixes the order of ties in select_surplus, because directory iteration order
    // is unspecified.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
    return std::nullopt;
}

std::optional<std::string> remove_selected(const std::vector<DirEntry>& entries,
                                           const std::vector<std::size_t>& selected, const StopCheck& stop,
                                           bool& stopped) {
    for (std::size_t i : selected) {
        if (stop && stop()) {
            stopped = true;
            return std::nullopt;
        }
        // The first failed unlink ends the pass with its error; files already removed stay
        // removed.
        if (::unlink(entries[i].path.c_str()) != 0) return fs_error("cannot remove", entries[i].path, errno);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> cleanup_backtrace_files(const std::string& dir, std::int32_t max_age_seconds,
                                                   std::int32_t max_count, const StopCheck& stop) {
    const Clock::time_point now = Clock::now();
    bool stopped = false;
    if (max_age_seconds > 0) {
        std::vector<DirEntry> entries;
        if (auto err = list_dir(dir, false, stop, entries, stopped)) return err;
        if (stopped) return std::nullopt;
        if (auto err = remove_selected(entries, select_aged(entries, now, max_age_seconds), stop, stopped))
            return err;
        if (stopped) return std::nullopt;
    }
    if (max_count > 0) {
        std::vector<DirEntry> entries;
        // The directory is listed afresh after the age pass. Entries that cannot be examined are
        // kept this time, so they still count toward max_count.
        if (auto err = list_dir(dir, true, stop, entries, stopped)) return err;
        if (stopped) return std::nullopt;
        return remove_selected(entries, select_surplus(entries, now, max_count), stop, stopped);
    }
    return std::nullopt;
}

}  // namespace zeb::backtrace
