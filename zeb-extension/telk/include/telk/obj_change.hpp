// Object change: the error value of a change.
#pragma once

#include <string>

#include "zebx/pure/error.hpp"

namespace telk {

// Only the four factories build this error, since the constructor is private; each pairs a kind
// with the text its message quotes. The message comes from the kind and text_, while the sqlstate,
// detail and hint stay unset until with_facts fills them.
class TelkObjChangeError final : public zeb::Error {
public:
    enum class Kind { Generic, RebuildVersions, NoSourceVersions, AttributeNotFound };
    static TelkObjChangeError generic() { return TelkObjChangeError(Kind::Generic, {}); }
    static TelkObjChangeError rebuild_versions(std::string entity) {
        return TelkObjChangeError(Kind::RebuildVersions, std::move(entity));
    }
    static TelkObjChangeError no_source_versions() { return TelkObjChangeError(Kind::NoSourceVersions, {}); }
    static TelkObjChangeError attribute_not_found(std::string name) {
        return TelkObjChangeError(Kind::AttributeNotFound, std::move(name));
    }
    // What the report says besides the message (zeb::Error).
    TelkObjChangeError&& with_facts(int sqlstate, std::string detail, std::string hint = {}) && {
        sqlstate_ = sqlstate;
        detail_ = std::move(detail);
        hint_ = std::move(hint);
        // with_facts can be called only on an rvalue, such as a factory's result. It moves the
        // whole object out, so a chain like generic().with_facts(...) yields the finished error.
        return std::move(*this);
    }
    int sqlstate() const noexcept override { return sqlstate_; }
    std::string detail() const override { return detail_; }
    std::string hint() const override { return hint_; }

    Kind kind() const noexcept { return kind_; }
    std::string message() const override {
        switch (kind_) {
            case Kind::Generic: return "tElK, error";
            case Kind::RebuildVersions: return "Error rebuild versions entity '" + text_ + "'";
            case Kind::NoSourceVersions: return "No source object versions found in the specified interval";
            case Kind::AttributeNotFound:
                return "Attribute '" + text_ +
                       "' is not found among the object attributes or is a system one and cannot be changed directly";
        }
        // This is reached only when kind_ holds a value outside the four enumerators, and it gives
        // an empty message.
        return {};
    }

private:
    TelkObjChangeError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    // text_ holds the entity for RebuildVersions and the attribute name for AttributeNotFound; it
    // is empty for the other kinds.
    std::string text_;
    int sqlstate_ = zeb::sqlstate::kNone;
    std::string detail_;
    std::string hint_;
};

}  // namespace telk
