// Statement parameters in the layout SPI_execute_with_args takes. Free of
// server headers, so it is unit-tested on its own.
#include "zeb/spi/spi.hpp"
#include "zebx/pure/panic.hpp"

namespace zeb::spi {

// ------------------------------------------------------------ Arguments

Arguments::Arguments(std::initializer_list<Arg> args) {
    reserve(args.size());
    for (const Arg& a : args) push(a);
}

Arguments Arguments::with_capacity(std::size_t n) {
    Arguments a;
    a.reserve(n);
    return a;
}

void Arguments::reserve(std::size_t n) {
    // Reserves room for n more entries beyond those already held, so with_capacity(3) followed by
    // reserve(2) leaves room for five.
    types_.reserve(types_.size() + n);
    values_.reserve(values_.size() + n);
    nulls_.reserve(nulls_.size() + n);
}

void Arguments::push(const Arg& a) {
    types_.push_back(a.type);
    // A NULL still takes a slot, with value 0, so the three arrays stay parallel; its nulls entry
    // 'n' marks it NULL and ' ' marks a present value.
    values_.push_back(a.value.value_or(0));
    nulls_.push_back(a.value ? ' ' : 'n');
}

// Clearing keeps the vectors' capacity, so refilling with as many arguments does not reallocate.
void Arguments::overwrite(std::initializer_list<Arg> args) {
    types_.clear();
    values_.clear();
    nulls_.clear();
    for (const Arg& a : args) push(a);
}

std::vector<Arg> Arguments::iter() const {
    std::vector<Arg> out;
    out.reserve(types_.size());
    for (std::size_t i = 0; i < types_.size(); ++i)
        out.push_back(Arg{nulls_[i] == 'n' ? std::nullopt : std::optional<Datum>(values_[i]), types_[i]});
    return out;
}

ArgSlice Arguments::slice() const {
    zeb_assert(types_.size() == values_.size() && values_.size() == nulls_.size(),
               "SPI argument arrays differ in length");
    // Example: two present arguments give nulls "  " and so a null pointer; one NULL among them
    // passes the whole array. The pointers stay valid only until these vectors change.
    bool any_null = false;
    for (char c : nulls_) any_null = any_null || c == 'n';
    return ArgSlice{types_.size(), types_.data(), values_.data(), any_null ? nulls_.data() : nullptr};
}

}  // namespace zeb::spi
