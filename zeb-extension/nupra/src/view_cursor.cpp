#include "zebx/bindings/pg.hpp"

#include "nupra/view_cursor.hpp"
#include "zebx/bindings/guard.hpp"

namespace nupra {

namespace spi = zeb::spi;

namespace {

// Appends the text of column 1 of each row to `out`, up to the first row
// that cannot be read.
void read_texts(const spi::Dataset& rows, RowTexts& out) {
    for (std::uint64_t i = 0; i < rows.rows(); ++i) {
        zeb::check_for_interrupts();
        auto v = rows.tuple(i).value(1);
        if (!v) {
            out.stop = RowTexts::Stop::Extract;
            out.extract_error.emplace(std::move(v).error());
            return;
        }
        if (!v.value()) {
            out.stop = RowTexts::Stop::Null;
            return;
        }
        out.text += v.value()->view();
        out.ends.push_back(out.text.size());
    }
}

}  // namespace

std::vector<std::string_view> RowTexts::views() const {
    std::vector<std::string_view> out;
    out.reserve(ends.size());
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        out.push_back(std::string_view(text).substr(begin, end - begin));
        begin = end;
    }
    return out;
}

void RowTexts::clear() noexcept {
    text.clear();
    ends.clear();
    stop = Stop::None;
    extract_error.reset();
    last = false;
}

spi::SpiResult<ViewCursor> ViewCursor::open(spi::SpiContext& ctx, const std::string& query, bool hold) {
    auto cursor = spi::Cursor::open(ctx, query.c_str(), spi::Arguments{}, true, spi::CursorOptions{.hold = hold});
    if (!cursor) return zeb::fail(std::move(cursor).error());
    return ViewCursor(std::move(cursor).value());
}

spi::SpiResult<void> ViewCursor::fetch(spi::SpiContext& ctx, std::size_t rows, RowTexts& out) const {
    out.clear();
    auto fetched = cursor_.fetch(ctx, static_cast<long>(rows));
    // The cursor's own name (a number of the session) is left out.
    if (!fetched)
        return zeb::fail(spi::Error(fetched.error().code(), "the cursor over the relation was closed by the transaction"));
    const spi::Dataset dataset = fetched->into_dataset();
    read_texts(dataset, out);
    out.last = dataset.rows() < rows;
    return {};
}

void ViewCursor::close() const { cursor_.close(); }

}  // namespace nupra
