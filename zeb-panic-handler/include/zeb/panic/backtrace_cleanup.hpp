// Keeping the backtrace directory from growing without bound: files older
// than a maximum age and the oldest files beyond a maximum count are
// deleted. Server-free: the choice of files is pure, the directory work uses
// the file system only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zeb::backtrace {

using Clock = std::chrono::system_clock;

// One entry of the backtrace directory as the clean-up sees it.
struct DirEntry {
    std::string path;
    bool regular = false;
    // When the file was created; none when it cannot be told.
    std::optional<Clock::time_point> created;
};

// Positions of the regular files created before `now - max_age_seconds`
// (entries without a creation time are kept). Nothing when the age is 0 or
// less.
std::vector<std::size_t> select_aged(const std::vector<DirEntry>& entries, Clock::time_point now,
                                     std::int32_t max_age_seconds);

// Positions of the regular files among the (entries - max_count) oldest
// entries; an entry without a creation time counts as created `now`, and
// entries that are not regular files are left in place but still count.
// Nothing when the count is 0 or less or not exceeded. Oldest first.
std::vector<std::size_t> select_surplus(const std::vector<DirEntry>& entries, Clock::time_point now,
                                        std::int32_t max_count);

// Asked between entries; true stops the clean-up early (what is left is
// done by the next one).
using StopCheck = std::function<bool()>;

// Age clean-up, then count clean-up, in `dir`, with the time taken once at
// the start. Returns the first file-system error as text, none on success.
// A directory that does not exist holds nothing to clean.
std::optional<std::string> cleanup_backtrace_files(const std::string& dir, std::int32_t max_age_seconds,
                                                   std::int32_t max_count, const StopCheck& stop);

}  // namespace zeb::backtrace
