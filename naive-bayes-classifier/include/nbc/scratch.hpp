// Small per-record scratch arrays of the learning core.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace nbc {

// Small per-record scratch arrays: inline for the usual model sizes, on the
// heap beyond them, so that counting or predicting a record does not
// allocate. Only the n elements in use are constructed.
template <class T, std::size_t Inline = 64>
class Scratch {
public:
    explicit Scratch(std::size_t n) : size_(n) {
        if (n > Inline) {
            heap_.resize(n);
            data_ = heap_.data();
        } else {
            data_ = std::launder(reinterpret_cast<T*>(inline_));
            std::uninitialized_value_construct_n(data_, n);
        }
    }
    ~Scratch() {
        if (size_ <= Inline) std::destroy_n(data_, size_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::size_t size() const noexcept { return size_; }

private:
    std::size_t size_;
    T* data_;
    alignas(T) unsigned char inline_[Inline * sizeof(T)];
    std::vector<T> heap_;
};

}  // namespace nbc
