#include "zebx/bindings/pg.hpp"

#include "nupra/view_cursor.hpp"
#include "zebx/bindings/guard.hpp"

namespace nupra {

namespace spi = zeb::spi;

namespace {

// Appends column `column` of row `i` as text to `buffer`, with its end and
// whether it is NULL; false (and `out` told why) when it cannot be read.
bool read_column(const spi::Dataset& rows, std::uint64_t i, std::size_t column, std::string& buffer,
                 std::vector<std::size_t>& ends, std::vector<char>& nulls, RowTexts& out) {
    auto v = rows.tuple(i).value(column);
    if (!v) {
        out.stop = RowTexts::Stop::Extract;
        out.extract_error.emplace(std::move(v).error());
        return false;
    }
    if (v.value()) buffer += v.value()->view();
    ends.push_back(buffer.size());
    nulls.push_back(v.value() ? 0 : 1);
    return true;
}

// Appends the texts of each row to `out`, up to the first row that cannot
// be read.
void read_texts(const spi::Dataset& rows, bool keyed, RowTexts& out) {
    for (std::uint64_t i = 0; i < rows.rows(); ++i) {
        zeb::check_for_interrupts();
        if (keyed) {
            if (!read_column(rows, i, 2, out.keys, out.key_ends, out.key_nulls, out)) return;
        }
        if (!read_column(rows, i, 1, out.text, out.ends, out.nulls, out)) {
            if (keyed) {
                out.key_ends.pop_back();
                out.key_nulls.pop_back();
            }
            return;
        }
    }
}

}  // namespace

std::vector<std::string_view> RowTexts::views() const {
    std::vector<std::string_view> out;
    out.reserve(ends.size());
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (nulls[i] != 0)
            out.push_back(std::string_view());
        else
            out.push_back(std::string_view(text).substr(begin, ends[i] - begin));
        begin = ends[i];
    }
    return out;
}

std::optional<std::string_view> RowTexts::key(std::size_t i) const noexcept {
    if (i >= key_ends.size() || key_nulls[i] != 0) return std::nullopt;
    const std::size_t begin = i == 0 ? 0 : key_ends[i - 1];
    return std::string_view(keys).substr(begin, key_ends[i] - begin);
}

void RowTexts::clear() noexcept {
    text.clear();
    ends.clear();
    nulls.clear();
    keys.clear();
    key_ends.clear();
    key_nulls.clear();
    stop = Stop::None;
    extract_error.reset();
    last = false;
}

spi::SpiResult<ViewCursor> ViewCursor::open(spi::SpiContext& ctx, const std::string& query, bool hold) {
    auto cursor = spi::Cursor::open(ctx, query.c_str(), spi::Arguments{}, true, spi::CursorOptions{.hold = hold});
    if (!cursor) return zeb::fail(std::move(cursor).error());
    return ViewCursor(std::move(cursor).value());
}

spi::SpiResult<void> ViewCursor::fetch(spi::SpiContext& ctx, std::size_t rows, bool keyed, RowTexts& out) const {
    out.clear();
    auto fetched = cursor_.fetch(ctx, static_cast<long>(rows));
    // The cursor's own name (a number of the session) is left out.
    if (!fetched)
        return zeb::fail(spi::Error(fetched.error().code(), "the cursor over the relation was closed by the transaction"));
    const spi::Dataset dataset = fetched->into_dataset();
    read_texts(dataset, keyed, out);
    out.last = dataset.rows() < rows;
    return {};
}

void ViewCursor::close() const { cursor_.close(); }

}  // namespace nupra
