// A two-dimensional table with row-major storage: row r, column c is element
// r * cols + c of one flat vector.
//
// Written here rather than taken from a library: the learning core needs only
// shape, element access, a per-column view and the flat storage that the
// stored JSON form exposes, which is a few lines over std::vector (g++ 12 has
// no std::mdspan).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "zebx/pure/panic.hpp"

namespace nbc {

template <class T>
class Array2 {
public:
    Array2() = default;
    Array2(std::size_t rows, std::size_t cols, const T& fill)
        : rows_(rows), cols_(cols), data_(checked_size(rows, cols), fill) {}
    // From the flat row-major storage; its length must be rows * cols.
    Array2(std::size_t rows, std::size_t cols, std::vector<T> data)
        : rows_(rows), cols_(cols), data_(std::move(data)) {
        if (data_.size() != checked_size(rows, cols))
            zeb::panic("Two-dimensional table data and dimension differ in size");
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    const std::vector<T>& data() const noexcept { return data_; }
    std::vector<T>& data() noexcept { return data_; }

    // Unchecked element access (hot loops); positions are the caller's
    // invariant.
    T& operator()(std::size_t r, std::size_t c) noexcept { return data_[r * cols_ + c]; }
    const T& operator()(std::size_t r, std::size_t c) const noexcept { return data_[r * cols_ + c]; }

    // Checked element access.
    const T& at(std::size_t r, std::size_t c) const {
        if (r >= rows_ || c >= cols_) zeb::panic("Two-dimensional table index out of bounds");
        return data_[r * cols_ + c];
    }
    T& at(std::size_t r, std::size_t c) {
        if (r >= rows_ || c >= cols_) zeb::panic("Two-dimensional table index out of bounds");
        return data_[r * cols_ + c];
    }

    // One column seen as a sequence indexed by row.
    template <class E>
    class ColumnView {
    public:
        ColumnView(E* base, std::size_t rows, std::size_t stride) noexcept
            : base_(base), rows_(rows), stride_(stride) {}
        std::size_t size() const noexcept { return rows_; }
        E& operator[](std::size_t r) const noexcept { return base_[r * stride_]; }
        // A writable view also serves as a read-only one.
        operator ColumnView<const E>() const noexcept
            requires(!std::is_const_v<E>)
        {
            return ColumnView<const E>(base_, rows_, stride_);
        }

    private:
        E* base_;
        std::size_t rows_;
        std::size_t stride_;
    };
    using Column = ColumnView<T>;
    using ConstColumn = ColumnView<const T>;

    Column column(std::size_t c) {
        if (c >= cols_) zeb::panic("Two-dimensional table column out of bounds");
        return Column(data_.data() + c, rows_, cols_);
    }
    ConstColumn column(std::size_t c) const {
        if (c >= cols_) zeb::panic("Two-dimensional table column out of bounds");
        return ConstColumn(data_.data() + c, rows_, cols_);
    }

    // A table of the same shape with f applied to every element.
    template <class F>
    auto map(F&& f) const& -> Array2<std::decay_t<std::invoke_result_t<F&, const T&>>> {
        using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
        std::vector<U> out;
        out.reserve(data_.size());
        for (const T& x : data_) out.push_back(f(x));
        return Array2<U>(rows_, cols_, std::move(out));
    }

    friend bool operator==(const Array2&, const Array2&) = default;

private:
    static std::size_t checked_size(std::size_t rows, std::size_t cols) {
        std::size_t n = 0;
        if (__builtin_mul_overflow(rows, cols, &n))
            zeb::panic("Two-dimensional table dimension overflows");
        return n;
    }

    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<T> data_;
};

}  // namespace nbc
