// Comma-joined lists of texts, as the registry's statements use them for
// column lists and parameter lists ("a,b,c": no blanks).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace telk {

class CommaSeparated {
public:
    CommaSeparated() = default;
    explicit CommaSeparated(const std::vector<std::string>& items);

    void push(std::string_view item);
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    const std::string& str() const noexcept { return text_; }

    // "$first,$first+1,..." with `count` parameter references.
    static CommaSeparated placeholders(std::size_t first, std::size_t count);

private:
    std::string text_;
    std::size_t count_ = 0;
};

}  // namespace telk
