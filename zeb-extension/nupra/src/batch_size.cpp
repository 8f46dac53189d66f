#include "nupra/batch_size.hpp"

#include <algorithm>

namespace nupra {
namespace {

// The longest number the writer gives ("-2.2250738585072014e-308") and a
// separator.
constexpr std::size_t kNumberBytes = 25;
// The longest escape of one byte of a name ("\u001f").
constexpr std::size_t kEscapeBytes = 6;

}  // namespace

BatchSize::BatchSize(std::size_t document_bytes) noexcept
    : document_bytes_(std::max<std::size_t>(document_bytes, 1)), rows_(fitting(kFirstRows)) {}

std::size_t BatchSize::fitting(std::size_t wanted) const noexcept {
    const std::size_t per_row = document_bytes_ + widest_row_;
    return std::clamp<std::size_t>(kBudgetBytes / per_row, 1, wanted);
}

void BatchSize::fetched(std::size_t widest_row_bytes) noexcept {
    widest_row_ = std::max(widest_row_, widest_row_bytes);
    rows_ = fitting(std::min(rows_ * 2, kMaxRows));
}

std::size_t document_bytes(const ModelDescription& d, bool naive) noexcept {
    std::size_t bytes = 2;
    for (const std::string& h : d.hypotheses) bytes += kNumberBytes + (naive ? h.size() * kEscapeBytes + 3 : 0);
    return bytes;
}

}  // namespace nupra
