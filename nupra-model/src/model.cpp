/*
 * Maps JSON values to value indexes, writes and reads the stored description, reads and checks
 * submissions, builds the canonical description, and reads observations through it. A submission
 * goes through parse_submission into StorageModelParameter declarations; build_model_description
 * turns them into a ModelDescription, and the check_* functions report the first broken rule as a
 * DescriptionError. to_json and model_description_from_json convert the description to and from
 * its stored form. total_less is shared: build_model_description sorts Float8 boundaries with it,
 * and value_index searches them with it. InstrumentedRecord::assign parses one observation and
 * caches every parameter's value index and every hypothesis's truth value, so later lookups are
 * plain vector reads.
 */
#include "nupra/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "zebx/pure/json_reader.hpp"

namespace nupra {

namespace json = zeb::json;

// ---------------------------------------------------------------------------
// Value domains

std::size_t values_count(const ParameterType& t) noexcept {
    // Example: Bool gives 2, Float8 with ranges [18, 65] gives 3 intervals (below 18, 18 up to 65,
    // 65 and above), DiscreteInteger with acceptable [1, 3, 7] gives 3.
    if (t.is_bool()) return 2;
    if (const auto* f = t.float8()) return f->ranges.size() + 1;
    // The variant has three alternatives, so a type that is neither Bool nor Float8 is a
    // DiscreteInteger and this pointer is not null.
    return t.discrete_integer()->acceptable.size();
}

namespace {

// IEEE 754 total order key: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < NaN.
inline std::int64_t total_order_key(double d) noexcept {
    // Reinterprets the bits as a signed integer. Positive doubles already order correctly this
    // way; negative ones order backwards, which the next line corrects.
    auto bits = std::bit_cast<std::int64_t>(d);
    // For a negative value, bits >> 63 is all ones, and the unsigned shift leaves every bit but
    // the sign set, so the XOR flips the magnitude bits and reverses the order among negatives.
    // Example: -1.0 becomes 0xC00F...F and -2.0 becomes 0xBFFF...F, so -2.0 sorts first. -0.0
    // becomes -1 and +0.0 stays 0, so -0.0 sorts just below +0.0. A non-negative value XORs with 0
    // and keeps its bits.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Unlike operator<, this is a strict weak order over every double, NaN included, so std::sort and
// std::upper_bound stay well defined on any boundaries.
inline bool total_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }

}  // namespace

// Dispatches on the variant index, so cases 0, 1 and 2 must follow the declaration order Bool,
// Float8, DiscreteInteger in ParameterType::kind.
std::optional<std::size_t> value_index(const ParameterType& t, const json::ValueRef& v) noexcept {
    switch (t.kind.index()) {
        case 0:  // Bool
            if (auto b = v.as_bool()) return *b ? 1 : 0;
            return std::nullopt;
        case 1: {  // Float8: count of boundaries b with b <= x (total order)
            const json::Number* n = v.as_number();
            if (!n) return std::nullopt;
            const auto& ranges = std::get<ParameterType::Float8>(t.kind).ranges;
            // With no boundary, every number falls into the one interval, index 0.
            if (ranges.empty()) return 0;
            // Zero has one interval whatever its sign: jsonb writes -0 as 0.
            const double x = n->as_f64() == 0.0 ? 0.0 : n->as_f64();
            // upper_bound with total_less finds the first boundary greater than x, so the result
            // counts the boundaries at or below x. This needs ranges sorted by total_less, as
            // build_model_description leaves them. Example with [18, 65]: 17.9 gives 0, 18 gives
            // 1, 64 gives 1, 65 gives 2, 1e9 gives 2.
            auto it = std::upper_bound(ranges.begin(), ranges.end(), x, total_less);
            return static_cast<std::size_t>(it - ranges.begin());
        }
        default: {  // DiscreteInteger
            const json::Number* n = v.as_number();
            if (!n) return std::nullopt;
            // By value, however it is written (3, 3.0, 3e0): jsonb keeps
            // the value, not the spelling.
            const json::WholeNumber x = json::whole_number(*n, v.raw());
            // Anything whole_number does not classify as Integer is refused, so a number that is
            // not a whole value matches no acceptable value.
            if (x.kind != json::WholeNumber::Kind::Integer) return std::nullopt;
            const auto& acc = std::get<ParameterType::DiscreteInteger>(t.kind).acceptable;
            // A binary search that relies on acceptable being sorted ascending. With a repeated
            // value, lower_bound lands on its first copy, so the later copy's index is never
            // returned.
            auto it = std::lower_bound(acc.begin(), acc.end(), x.value);
            // Example with acceptable [1, 3, 7]: 3 gives index 1; 4 stops at 7, which differs, so
            // nothing is returned; 8 runs past the end, so nothing is returned.
            if (it == acc.end() || *it != x.value) return std::nullopt;
            return static_cast<std::size_t>(it - acc.begin());
        }
    }
}

std::optional<std::size_t> ModelDescription::parameter_value_by_id(std::size_t id,
                                                                   const Values& values) const noexcept {
    // An unknown id or an observation with no members gives nothing without a lookup.
    if (id >= parameters.size() || values.empty()) return std::nullopt;
    const Parameter& p = parameters[id];
    const json::ValueRef* v = values.find(p.name);
    if (!v) return std::nullopt;
    // A present value of the wrong JSON kind or outside the domain also gives nothing, through
    // value_index.
    return value_index(p.type_, *v);
}

std::optional<bool> ModelDescription::hypothesis_value_by_id(std::size_t id,
                                                            const Values& values) const noexcept {
    if (id >= hypotheses.size() || values.empty()) return std::nullopt;
    const json::ValueRef* v = values.find(hypotheses[id]);
    if (!v) return std::nullopt;
    // as_bool gives nothing for null as well as for any other non-boolean value, so this cannot
    // tell the two apart; InstrumentedRecord::assign records null separately.
    return v->as_bool();
}

// ---------------------------------------------------------------------------
// Stored JSON form

void write_json(json::Writer& w, const ModelDescription& d) {
    // Writes each parameter as "name" then "type_". Bool is the bare string "Bool"; the other
    // kinds are one-member objects keyed by the variant name. read_parameter_type accepts this
    // form, and the fuzz harness aborts when reading it back does not give an equal description.
    w.begin_object();
    w.key("parameters");
    w.begin_array();
    for (const Parameter& p : d.parameters) {
        w.begin_object();
        w.key("name");
        w.string(p.name);
        w.key("type_");
        if (p.type_.is_bool()) {
            w.string("Bool");
        } else if (const auto* f = p.type_.float8()) {
            w.begin_object();
            w.key("Float8");
            w.begin_object();
            w.key("ranges");
            w.begin_array();
            for (double r : f->ranges) w.f64(r);
            w.end_array();
            w.end_object();
            w.end_object();
        } else {
            const auto* di = p.type_.discrete_integer();
            w.begin_object();
            w.key("DiscreteInteger");
            w.begin_object();
            w.key("acceptable");
            w.begin_array();
            for (std::int64_t a : di->acceptable) w.i64(a);
            w.end_array();
            w.end_object();
            w.end_object();
        }
        w.end_object();
    }
    w.end_array();
    w.key("hypotheses");
    w.begin_array();
    // Hypotheses are written in id order, so reading them back keeps each id.
    for (const std::string& h : d.hypotheses) w.string(h);
    w.end_array();
    w.end_object();
}

// The Writer appends into `out`, which is returned once the whole object is written.
std::string to_json(const ModelDescription& d) {
    std::string out;
    json::Writer w(out);
    write_json(w, d);
    return out;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

using json::Deserializer;
using json::JsonError;
using json::JsonResult;

// One field of a stored struct: its key, and how its value is read.
struct FieldReader {
    std::string_view key;
    // Type-erased, so fields of different target types fit in one array passed to read_struct.
    std::function<JsonResult<void>(Deserializer&)> read;
};

// A field whose value `read(d)` gives and `target` keeps.
template <class T, class Read>
FieldReader field(std::string_view key, T& target, Read read) {
    // Captures `target` by reference: the variable must outlive the FieldReader. On a read error
    // ZEB_TRY returns before the assignment, so `target` keeps its earlier value.
    return {key, [&target, read](Deserializer& d) -> JsonResult<void> {
                target = ZEB_TRY(std::invoke(read, d));
                return {};
            }};
}

// A stored struct: an object whose members are the fields (each at most
// once, in any order; other members are skipped, their keys added to
// `unknown` when given), or a sequence of the
// fields in their order. The first `required` fields must be there; the
// others may be left out (at the end of a sequence).
JsonResult<void> read_struct(Deserializer& de, std::string_view name, std::span<const FieldReader> fields,
                             std::size_t required, std::vector<std::string>* unknown = nullptr) {
    // Used only for the too-short-sequence error, for example "struct Parameter with 2 elements".
    const std::string seq_expected = std::string(name) + " with " + std::to_string(fields.size()) +
                                     (fields.size() == 1 ? " element" : " elements");
    auto visit_map = [&](Deserializer& d) -> JsonResult<void> {
        // One flag per field. The flags both refuse a repeated key and show afterwards which
        // required fields never appeared.
        std::vector<bool> seen(fields.size(), false);
        ZEB_TRY(d.for_each_member([&](std::string_view key, Deserializer& m) -> JsonResult<void> {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (key != fields[i].key) continue;
                // A repeated field is refused before its colon.
                if (seen[i]) return zeb::fail(json::duplicate_field(fields[i].key));
                seen[i] = true;
                ZEB_TRY(m.parse_object_colon());
                return fields[i].read(m);
            }
            // The key is copied into an owned string, so it outlives the parsed text. Unknown
            // members are still consumed through ignore_value so that parsing continues after
            // them.
            if (unknown != nullptr) unknown->emplace_back(key);
            ZEB_TRY(m.parse_object_colon());
            return m.ignore_value();
        }));
        // Only the first `required` fields are checked. For a StorageModelParameter (required 3),
        // name, type and distrib must appear; ranges, acceptable and is_hypothesis may be absent
        // and keep their defaults.
        for (std::size_t i = 0; i < required; ++i)
            if (!seen[i]) return zeb::fail(json::missing_field(fields[i].key));
        return {};
    };
    // Positional form: element i is field i. A sequence that ends early is fine only after the
    // required fields. Example: ["x", "bool"] for a StorageModelParameter stops at i = 2 < 3 and
    // fails with length 2.
    auto visit_seq = [&](Deserializer& d) -> JsonResult<void> {
        bool first = true;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!ZEB_TRY(d.next_element(first))) {
                if (i < required) return zeb::fail(json::invalid_length(i, seq_expected));
                return {};
            }
            ZEB_TRY(fields[i].read(d));
        }
        return {};
    };
    // Both visitors are handed to deserialize_struct, which applies one of them to the value at
    // the reader's position.
    return de.deserialize_struct(name, visit_map, visit_seq);
}

// An enum written as "name" or {"name": content}: `from_name` reads the
// first form from its name, `from_object` the second from its name, with the
// reader before the colon.
template <class T, class FromName, class FromObject>
JsonResult<T> read_enum(Deserializer& de, FromName&& from_name, FromObject&& from_object) {
    // parse_whitespace gives the next significant character, or a negative value at end of input,
    // which picks the end-of-input errors below.
    int c = de.parse_whitespace();
    if (c == '"') {
        std::string_view v = ZEB_TRY(de.deserialize_identifier("variant identifier"));
        return from_name(v);
    }
    if (c == '{') {
        // enter and leave bracket the nested object. leave runs before the result is checked, so
        // every enter is matched even when reading the content failed.
        ZEB_TRY(de.enter());
        de.eat();
        auto ret = [&]() -> JsonResult<T> {
            std::string_view v = ZEB_TRY(de.deserialize_identifier("variant identifier"));
            return from_object(v);
        }();
        de.leave();
        if (!ret) return ret;
        // The object form holds exactly one member: a second member gives ExpectedSomeValue, and
        // end of input gives EofWhileParsingObject.
        c = de.parse_whitespace();
        if (c == '}') {
            de.eat();
            return ret;
        }
        if (c >= 0) return zeb::fail(de.error(json::code::kExpectedSomeValue));
        return zeb::fail(de.error(json::code::kEofWhileParsingObject));
    }
    // Neither a string nor an object: the value has the wrong shape for an enum.
    if (c >= 0) return zeb::fail(de.peek_error(json::code::kExpectedSomeValue));
    return zeb::fail(de.peek_error(json::code::kEofWhileParsingValue));
}

// A field-less enum written as "name" or {"name": null}. Returns the
// position of the name in `names`.
JsonResult<std::size_t> read_unit_enum(Deserializer& de, std::initializer_list<std::string_view> names) {
    // Returns the position of the name in `names`. Callers cast that position to an enum, so
    // `names` must list the enumerators in declaration order.
    auto lookup = [&](std::string_view v) -> JsonResult<std::size_t> {
        std::size_t k = 0;
        for (std::string_view n : names) {
            if (n == v) return k;
            ++k;
        }
        return zeb::fail(de.fix_position(json::unknown_variant(v, names)));
    };
    return read_enum<std::size_t>(de, lookup, [&](std::string_view v) -> JsonResult<std::size_t> {
        std::size_t k = ZEB_TRY(lookup(v));
        ZEB_TRY(de.parse_object_colon());
        // In the object form, the value after the colon must be a unit value, as in {"bool":
        // null}.
        ZEB_TRY(de.deserialize_unit());
        return k;
    });
}

JsonResult<std::vector<double>> read_f64_seq(Deserializer& de) {
    std::vector<double> out;
    // Elements are appended in document order; any sorting happens later, in
    // build_model_description.
    ZEB_TRY(de.deserialize_seq("a sequence", [&](Deserializer& d) -> JsonResult<void> {
        out.push_back(ZEB_TRY(d.deserialize_f64()));
        return {};
    }));
    return out;
}

JsonResult<std::vector<std::int64_t>> read_i64_seq(Deserializer& de) {
    std::vector<std::int64_t> out;
    ZEB_TRY(de.deserialize_seq("a sequence", [&](Deserializer& d) -> JsonResult<void> {
        out.push_back(ZEB_TRY(d.deserialize_whole_i64()));
        return {};
    }));
    return out;
}

JsonResult<StorageModelParameter> read_storage_parameter(Deserializer& de) {
    StorageModelParameter p;
    auto type = [](Deserializer& d) -> JsonResult<StorageParameterType> {
        // Positions 0, 1 and 2 match StorageParameterType's order Float8, Bool, DiscreteInteger.
        // The accepted name "discrete_integer" differs from the "integer" that to_text shows in
        // messages.
        return static_cast<StorageParameterType>(ZEB_TRY(read_unit_enum(d, {"float8", "bool", "discrete_integer"})));
    };
    auto distrib = [](Deserializer& d) -> JsonResult<StorageParameterDistribution> {
        // Positions 0 and 1 match StorageParameterDistribution's order Discrete, Bool.
        return static_cast<StorageParameterDistribution>(ZEB_TRY(read_unit_enum(d, {"discrete", "bool"})));
    };
    // The array order is also the positional order: [name, type, distrib, ranges, acceptable,
    // is_hypothesis].
    const FieldReader fields[] = {
        field("name", p.name, &Deserializer::deserialize_name),
        field("type", p.type, type),
        field("distrib", p.distrib, distrib),
        field("ranges", p.ranges,
              [&p](Deserializer& d) {
                  // Set before the list is read, so an explicit empty "ranges": [] still counts as
                  // given; misplaced_field depends on that difference.
                  p.has_ranges = true;
                  return read_f64_seq(d);
              }),
        field("acceptable", p.acceptable,
              [&p](Deserializer& d) {
                  p.has_acceptable = true;
                  return read_i64_seq(d);
              }),
        field("is_hypothesis", p.is_hypothesis, &Deserializer::deserialize_bool),
    };
    // The first three fields are required, and every other member key is collected for
    // check_new_fields.
    ZEB_TRY(read_struct(de, "struct StorageModelParameter", fields, 3, &p.unknown_fields));
    return p;
}

// {"Float8":{"ranges":[..]}} / {"DiscreteInteger":{"acceptable":[..]}} /
// "Bool" (or {"Bool":null}).
JsonResult<ParameterType> read_parameter_type(Deserializer& de) {
    // The positions match ParameterType's variant order, so k equals the kind index that
    // value_index switches on.
    const std::initializer_list<std::string_view> kVariants = {"Bool", "Float8", "DiscreteInteger"};
    auto lookup = [&](std::string_view v) -> JsonResult<std::size_t> {
        std::size_t k = 0;
        for (std::string_view n : kVariants) {
            if (n == v) return k;
            ++k;
        }
        return zeb::fail(de.fix_position(json::unknown_variant(v, kVariants)));
    };
    // Reached only for k equal to 1 or 2, because Bool is handled before this. The one field is
    // read into whichever of the two lists matches k.
    auto struct_variant = [&](std::size_t k) -> JsonResult<ParameterType> {
        const bool is_f = k == 1;
        const std::string_view field = is_f ? "ranges" : "acceptable";
        const std::string_view expected = is_f ? "struct variant ParameterType::Float8"
                                               : "struct variant ParameterType::DiscreteInteger";
        std::vector<double> ranges;
        std::vector<std::int64_t> acceptable;
        const FieldReader fields[] = {{field, [&](Deserializer& d) -> JsonResult<void> {
                                           if (is_f)
                                               ranges = ZEB_TRY(read_f64_seq(d));
                                           else
                                               acceptable = ZEB_TRY(read_i64_seq(d));
                                           return {};
                                       }}};
        // The single field is required, so {"Float8": {}} fails as a missing "ranges".
        ZEB_TRY(read_struct(de, expected, fields, 1));
        if (is_f) return ParameterType(ParameterType::Float8{std::move(ranges)});
        return ParameterType(ParameterType::DiscreteInteger{std::move(acceptable)});
    };

    auto from_name = [&](std::string_view v) -> JsonResult<ParameterType> {
        std::size_t k = ZEB_TRY(lookup(v));
        // A bare "Float8" or "DiscreteInteger" string is refused, since those variants need their
        // list.
        if (k != 0) return zeb::fail(json::invalid_type("unit variant", "struct variant"));
        return ParameterType(ParameterType::Bool{});
    };
    return read_enum<ParameterType>(de, from_name, [&](std::string_view v) -> JsonResult<ParameterType> {
        std::size_t k = ZEB_TRY(lookup(v));
        ZEB_TRY(de.parse_object_colon());
        // {"Bool": null} is accepted as well as the bare "Bool".
        if (k == 0) {
            ZEB_TRY(de.deserialize_unit());
            return ParameterType(ParameterType::Bool{});
        }
        return struct_variant(k);
    });
}

JsonResult<Parameter> read_parameter(Deserializer& de) {
    Parameter p;
    auto string = [](Deserializer& d) { return d.deserialize_string(); };
    const FieldReader fields[] = {field("name", p.name, string), field("type_", p.type_, read_parameter_type)};
    // Both fields are required, and no unknown list is passed, so extra members of a stored
    // parameter are skipped without a trace.
    ZEB_TRY(read_struct(de, "struct Parameter", fields, 2));
    return p;
}

JsonResult<std::vector<Parameter>> read_parameters(Deserializer& de) {
    std::vector<Parameter> out;
    ZEB_TRY(de.deserialize_seq("a sequence", [&](Deserializer& d) -> JsonResult<void> {
        out.push_back(ZEB_TRY(read_parameter(d)));
        return {};
    }));
    return out;
}

JsonResult<std::vector<std::string>> read_strings(Deserializer& de) {
    std::vector<std::string> out;
    ZEB_TRY(de.deserialize_seq("a sequence", [&](Deserializer& d) -> JsonResult<void> {
        out.push_back(ZEB_TRY(d.deserialize_string()));
        return {};
    }));
    return out;
}

}  // namespace

// The submission must be one JSON array of declarations, and de.end() must succeed after it before
// any declaration is returned.
json::JsonResult<std::vector<StorageModelParameter>> parse_submission(std::string_view text) {
    Deserializer de(text);
    std::vector<StorageModelParameter> out;
    ZEB_TRY(de.deserialize_seq("a sequence", [&](Deserializer& d) -> JsonResult<void> {
        out.push_back(ZEB_TRY(read_storage_parameter(d)));
        return {};
    }));
    ZEB_TRY(de.end());
    return out;
}

json::JsonResult<ModelDescription> model_description_from_json(std::string_view text) {
    Deserializer de(text);
    ModelDescription md;
    const FieldReader fields[] = {field("parameters", md.parameters, read_parameters),
                                  field("hypotheses", md.hypotheses, read_strings)};
    // Stored ranges and acceptable lists are taken as written and are not sorted again.
    // value_index's searches therefore rely on the stored text coming from a built description.
    ZEB_TRY(read_struct(de, "struct ModelDescription", fields, 2));
    ZEB_TRY(de.end());
    return md;
}

// ---------------------------------------------------------------------------
// Submission checks

std::string_view to_text(StorageParameterType t) noexcept {
    switch (t) {
        case StorageParameterType::Float8: return "float8";
        case StorageParameterType::Bool: return "bool";
        case StorageParameterType::DiscreteInteger: return "integer";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::string_view to_text(StorageParameterDistribution d) noexcept {
    return d == StorageParameterDistribution::Discrete ? "discrete" : "bool";
}

// Declarations are split by is_hypothesis, and ids are positions in each list. Example:
// declarations [a, h (hypothesis), b] give parameters [a, b] with ids 0 and 1, and hypotheses [h]
// with id 0. Repeated names and empty lists are not checked here but by check_description and
// check_new_description.
zeb::Result<ModelDescription, DescriptionError> build_model_description(
    std::vector<StorageModelParameter> params) {
    ModelDescription d;
    for (StorageModelParameter& p : params) {
        std::string name(p.name);
        if (p.is_hypothesis) {
            // A hypothesis must be declared with type bool and distribution bool; any ranges or
            // acceptable it carries are dropped.
            if (p.type != StorageParameterType::Bool)
                return zeb::fail(DescriptionError("Hypothesis " + name + ": type must be `bool`"));
            if (p.distrib != StorageParameterDistribution::Bool)
                return zeb::fail(DescriptionError("Hypothesis " + name + ": distribution must be `bool`"));
            d.hypotheses.push_back(std::move(name));
            continue;
        }
        using T = StorageParameterType;
        using D = StorageParameterDistribution;
        // Only three pairs are accepted: float8 with discrete, bool with bool, integer with
        // discrete. For example, a bool type with a discrete distribution is refused, and the
        // message names both in their to_text forms.
        const bool compatible = (p.type == T::Float8 && p.distrib == D::Discrete) ||
                                (p.type == T::Bool && p.distrib == D::Bool) ||
                                (p.type == T::DiscreteInteger && p.distrib == D::Discrete);
        if (!compatible) {
            std::string msg = "Parameter " + name + ": distribution `";
            msg += to_text(p.distrib);
            msg += "` is incompatible with type `";
            msg += to_text(p.type);
            msg += "`";
            return zeb::fail(DescriptionError(std::move(msg)));
        }
        switch (p.type) {
            case T::Float8: {
                std::vector<double> ranges = std::move(p.ranges);
                // Sorted with the same total order that value_index's upper_bound searches with.
                // Repeated boundaries are kept.
                std::sort(ranges.begin(), ranges.end(), total_less);
                d.parameters.push_back(Parameter{std::move(name), ParameterType::Float8{std::move(ranges)}});
                break;
            }
            case T::Bool:
                d.parameters.push_back(Parameter{std::move(name), ParameterType::Bool{}});
                break;
            case T::DiscreteInteger: {
                std::vector<std::int64_t> acc = std::move(p.acceptable);
                // Sorted ascending for value_index's lower_bound. Repeated values are kept here
                // and reported by check_new_lists.
                std::sort(acc.begin(), acc.end());
                d.parameters.push_back(Parameter{std::move(name), ParameterType::DiscreteInteger{std::move(acc)}});
                break;
            }
        }
    }
    return d;
}

namespace {

// The field that does not apply to a declaration, if any.
std::string_view misplaced_field(const StorageModelParameter& p) noexcept {
    // A hypothesis never takes either list, whatever its declared type.
    const bool float8 = !p.is_hypothesis && p.type == StorageParameterType::Float8;
    const bool discrete_integer = !p.is_hypothesis && p.type == StorageParameterType::DiscreteInteger;
    // "ranges" is tested first, so a declaration that misplaces both lists reports "ranges".
    if (p.has_ranges && !float8) return "ranges";
    if (p.has_acceptable && !discrete_integer) return "acceptable";
    return {};
}

}  // namespace

// Each declaration is checked in order, unknown members before misplaced lists; only the first
// unknown key is named in the message.
zeb::Result<void, DescriptionError> check_new_fields(const std::vector<StorageModelParameter>& params) {
    for (const StorageModelParameter& p : params) {
        const std::string declared = (p.is_hypothesis ? "Hypothesis " : "Parameter ") + p.name;
        if (!p.unknown_fields.empty())
            return zeb::fail(DescriptionError(
                declared + ": unknown field `" + p.unknown_fields.front() + "`",
                "A declaration takes the fields \"name\", \"type\", \"distrib\", \"ranges\", \"acceptable\" and "
                "\"is_hypothesis\"; any other would be ignored, and the model would not be the one meant.",
                "Correct the field's name, or remove the field."));
        const std::string_view misplaced = misplaced_field(p);
        if (misplaced.empty()) continue;
        std::string where = p.is_hypothesis ? std::string("a hypothesis") : "type `" + std::string(to_text(p.type)) + "`";
        return zeb::fail(DescriptionError(
            declared + ": `" + std::string(misplaced) + "` does not apply to " + where,
            "\"ranges\" gives the interval boundaries of a \"float8\" parameter and \"acceptable\" the values of a "
            "\"discrete_integer\" parameter; any other declaration would ignore it.",
            "Remove \"" + std::string(misplaced) + "\", or declare the parameter with the type it belongs to."));
    }
    return {};
}

namespace {

// A parameter or hypothesis by its position, as messages show it.
std::string declared_as(const ModelDescription& d, std::size_t at) {
    // One numbering across both lists, parameters first. Example with two parameters: position 3
    // is "hypothesis #1".
    if (at < d.parameters.size()) return "parameter #" + std::to_string(at);
    return "hypothesis #" + std::to_string(at - d.parameters.size());
}

}  // namespace

zeb::Result<void, DescriptionError> check_description(const ModelDescription& d) {
    // Parameters first, then hypotheses: each name with where it was first
    // declared.
    std::unordered_map<std::string_view, std::size_t> declared;
    const std::size_t count = d.parameters.size() + d.hypotheses.size();
    for (std::size_t at = 0; at < count; ++at) {
        const std::string& name = at < d.parameters.size() ? d.parameters[at].name
                                                           : d.hypotheses[at - d.parameters.size()];
        // The string_view keys point into d's names and stay valid during this call. When emplace
        // finds the name already present, `first` holds where it was first declared. Example:
        // parameters [age, sick] and hypotheses [sick] collide at position 2 against position 1.
        auto [first, fresh] = declared.emplace(name, at);
        if (fresh) continue;
        return zeb::fail(DescriptionError(
            "Name " + name + " is declared more than once",
            "The " + declared_as(d, first->second) + " and the " + declared_as(d, at) +
                " (counted from 0) are both named " + name + "; an observation gives each by its name.",
            "Give every parameter and hypothesis a name of its own."));
    }
    for (const Parameter& p : d.parameters) {
        const auto* di = p.type_.discrete_integer();
        // Only a DiscreteInteger with an empty acceptable list fails; Bool and Float8 parameters
        // are skipped.
        if (di == nullptr || !di->acceptable.empty()) continue;
        return zeb::fail(DescriptionError(
            "Parameter " + p.name + ": `acceptable` must list at least one value",
            "A \"discrete_integer\" parameter takes only the values its \"acceptable\" lists.",
            "List the parameter's values, for example \"acceptable\": [1, 2, 3]."));
    }
    // Tested after names and lists, so a description that breaks several rules reports the earlier
    // ones first.
    if (d.hypotheses.empty())
        return zeb::fail(DescriptionError(
            "A model needs at least one hypothesis",
            "The description declares " + std::to_string(d.parameters.size()) +
                (d.parameters.size() == 1 ? " parameter" : " parameters") +
                " and no hypothesis: there would be nothing to learn or predict.",
            "Declare a hypothesis: {\"name\": ..., \"type\": \"bool\", \"distrib\": \"bool\", "
            "\"is_hypothesis\": true}."));
    return {};
}

namespace {

zeb::Result<void, DescriptionError> check_new_names(const ModelDescription& d) {
    const std::size_t count = d.parameters.size() + d.hypotheses.size();
    for (std::size_t at = 0; at < count; ++at) {
        // Positions at or beyond the parameter count are hypotheses, so one loop covers both
        // lists.
        const bool parameter = at < d.parameters.size();
        const std::string& name = parameter ? d.parameters[at].name : d.hypotheses[at - d.parameters.size()];
        if (!name.empty()) continue;
        const std::string what = parameter ? "parameter" : "hypothesis";
        return zeb::fail(DescriptionError(
            "A " + what + "'s name must not be empty",
            "The " + declared_as(d, at) + " (counted from 0) is named \"\"; an observation gives each value " +
                "under its " + what + "'s name.",
            "Give the " + what + " a name, for example \"name\": \"" + (parameter ? "age" : "sick") + "\"."));
    }
    return {};
}

zeb::Result<void, DescriptionError> check_new_lists(const ModelDescription& d) {
    for (const Parameter& p : d.parameters) {
        // Within one parameter, an empty boundary list is reported before any repeated acceptable
        // value of a later parameter, because parameters are walked in order.
        if (const auto* f = p.type_.float8(); f != nullptr && f->ranges.empty())
            return zeb::fail(DescriptionError(
                "Parameter " + p.name + ": `ranges` must list at least one boundary",
                "A \"float8\" parameter is counted by the intervals its \"ranges\" split the numbers into; "
                "with no boundary every value falls into one interval and the parameter tells nothing.",
                "List the boundaries, for example \"ranges\": [18, 65]."));
        const auto* di = p.type_.discrete_integer();
        if (di == nullptr) continue;
        // Sorted at creation: a repeated value sits beside its twin.
        auto twin = std::adjacent_find(di->acceptable.begin(), di->acceptable.end());
        if (twin == di->acceptable.end()) continue;
        return zeb::fail(DescriptionError(
            "Parameter " + p.name + ": `acceptable` lists " + std::to_string(*twin) + " more than once",
            "Each acceptable value is one value of the parameter; a repeated one would never be counted.",
            "List each value once."));
    }
    return {};
}

zeb::Result<void, DescriptionError> check_new_parameters(const ModelDescription& d) {
    // Runs after check_description, so a description with neither parameters nor hypotheses
    // reports the missing hypothesis.
    if (!d.parameters.empty()) return {};
    return zeb::fail(DescriptionError(
        "A model needs at least one parameter",
        "The description declares " + std::to_string(d.hypotheses.size()) +
            (d.hypotheses.size() == 1 ? " hypothesis" : " hypotheses") +
            " and no parameter: there would be no observation to learn a hypothesis from.",
        "Declare a parameter: {\"name\": ..., \"type\": \"bool\", \"distrib\": \"bool\"}."));
}

}  // namespace

zeb::Result<void, DescriptionError> check_new_description(const ModelDescription& d) {
    // Empty names come first, so two empty names are reported as an empty name and not as a
    // repeated one.
    ZEB_TRY(check_new_names(d));
    ZEB_TRY(check_description(d));
    ZEB_TRY(check_new_parameters(d));
    return check_new_lists(d);
}

// ---------------------------------------------------------------------------
// Records

json::JsonResult<InstrumentedRecord> InstrumentedRecord::parse(const ModelDescription& d,
                                                               std::string_view text) {
    InstrumentedRecord r(d);
    // The record is fully built by assign; on error only the error is returned and the record is
    // dropped.
    auto res = r.assign(text);
    if (!res) return zeb::fail(std::move(res).error());
    return r;
}

// Example: parameters [x, y] and hypotheses [x] give distinct_ [true, true, false]. The set's
// views point into d, which must already outlive the record.
InstrumentedRecord::InstrumentedRecord(const ModelDescription& d) : description_(&d) {
    std::unordered_set<std::string_view> seen;
    distinct_.reserve(d.parameters.size() + d.hypotheses.size());
    for (const Parameter& p : d.parameters) distinct_.push_back(seen.insert(p.name).second);
    for (const std::string& h : d.hypotheses) distinct_.push_back(seen.insert(h).second);
}

json::JsonResult<void> InstrumentedRecord::assign(std::string_view text) {
    // On a parse error the map is cleared, so the loops below find nothing: every position reads
    // as absent and the findings name the first missing ones. The error is still returned at the
    // end.
    auto res = json::parse_object_into(text, values_);
    if (!res) values_.clear();
    const ModelDescription& d = *description_;
    // Findings and cached values are reset on each call, because a record can be reused across
    // observations.
    findings_ = Findings{};
    std::size_t known = 0;  // keys that name a parameter or a hypothesis
    parameter_indexes_.resize(d.parameters.size());
    for (std::size_t p = 0; p < d.parameters.size(); ++p) {
        parameter_indexes_[p] = kAbsent;
        // An empty map skips the lookup, like parameter_value_by_id.
        const json::ValueRef* v = values_.empty() ? nullptr : values_.find(d.parameters[p].name);
        if (v == nullptr) {
            if (findings_.missing_parameter == kAbsent) findings_.missing_parameter = p;
            continue;
        }
        // A key is counted when it is found, whether or not its value is usable, and only at the
        // first position bearing its name, so a name shared by a parameter and a hypothesis counts
        // once.
        if (distinct_[p]) ++known;
        if (auto i = value_index(d.parameters[p].type_, *v))
            parameter_indexes_[p] = *i;
        else if (findings_.invalid_parameter == kAbsent)
            findings_.invalid_parameter = p;
    }
    hypothesis_values_.resize(d.hypotheses.size());
    for (std::size_t h = 0; h < d.hypotheses.size(); ++h) {
        hypothesis_values_[h] = -1;
        const json::ValueRef* v = values_.empty() ? nullptr : values_.find(d.hypotheses[h]);
        if (v == nullptr) {
            if (findings_.missing_hypothesis == kAbsent) findings_.missing_hypothesis = h;
            continue;
        }
        if (distinct_[d.parameters.size() + h]) ++known;
        if (auto b = v->as_bool())
            hypothesis_values_[h] = static_cast<signed char>(*b ? 1 : 0);
        else if (v->kind() == json::Kind::Null) {
            if (findings_.null_hypothesis == kAbsent) findings_.null_hypothesis = h;
        } else if (findings_.invalid_hypothesis == kAbsent) {
            findings_.invalid_hypothesis = h;
        }
    }
    // Map keys are unique, since the last occurrence wins, so known never exceeds size. Any
    // surplus key names neither a parameter nor a hypothesis. Example: names x and h, observation
    // {"x": 1, "h": true, "z": 0}: known 2, size 3, so unknown_keys is true.
    findings_.unknown_keys = known < values_.size();
    return res;
}

std::optional<bool> InstrumentedRecord::get_hypothesis(std::size_t id) const {
    // An id past the end gives nothing, as does a cached -1 for a missing, null or non-boolean
    // value.
    if (id >= hypothesis_values_.size() || hypothesis_values_[id] < 0) return std::nullopt;
    return hypothesis_values_[id] == 1;
}

std::optional<std::size_t> InstrumentedRecord::parameter_value(std::size_t id) const {
    // kAbsent marks a missing or unusable value, and an id past the end also gives nothing, so the
    // fuzz loop's extra id is harmless.
    if (id >= parameter_indexes_.size() || parameter_indexes_[id] == kAbsent) return std::nullopt;
    return parameter_indexes_[id];
}

}  // namespace nupra
