/*
 * Exercises the path from a submitted parameter list to a checked, stored and applied model
 * description. parse_submission reads the submission into storage parameters, and
 * build_model_description turns them into a ModelDescription. to_json and
 * model_description_from_json write and read its stored form. check_description and the stricter
 * check_new_description then vet the result. InstrumentedRecord::parse and assign map an
 * observation's fields to parameter value indices and hypothesis booleans through that
 * description. The helpers in the anonymous namespace chain these steps, so each test states only
 * its input and the expected index, text or error message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nupra/model.hpp"

using nupra::ModelDescription;
using nupra::Parameter;
using nupra::ParameterType;

namespace {

// Runs a submission through parse_submission and then build_model_description and returns the
// built description; each step's error message is attached to its failed expectation, so a broken
// fixture names its own cause instead of failing somewhere later.
ModelDescription described(std::string_view submission) {
    auto params = nupra::parse_submission(submission);
    EXPECT_TRUE(params) << params.error().message();
    auto d = nupra::build_model_description(std::move(params).value());
    EXPECT_TRUE(d) << d.error().message();
    return std::move(d).value();
}

// Returns only the reader's error message, or "<ok>" when parsing succeeds, so the reader-error
// tables compare plain strings and a text that wrongly parses shows up as a mismatch against the
// expected message.
std::string submission_error(std::string_view submission) {
    auto params = nupra::parse_submission(submission);
    if (params) return "<ok>";
    return params.error().message();
}

// The submission must parse; the result then reports only whether build_model_description rejected
// it, which keeps its type and distribution rules apart from syntax errors.
std::string rule_error(std::string_view submission) {
    auto params = nupra::parse_submission(submission);
    EXPECT_TRUE(params) << params.error().message();
    auto d = nupra::build_model_description(std::move(params).value());
    if (d) return "<ok>";
    return d.error().message();
}

// The value index of parameter 0 for the observation {"x": <value>}.
std::optional<std::size_t> index_of(const ModelDescription& d, const std::string& value) {
    // The value is spliced in as raw JSON text, so cases can pass numbers in any spelling as well
    // as strings, arrays and literals such as true or null.
    std::string text = "{\"x\":" + value + "}";
    auto r = nupra::InstrumentedRecord::parse(d, text);
    EXPECT_TRUE(r) << r.error().message();
    // nullopt means the value fell into no interval or acceptable entry, or was not a number at
    // all.
    return r->parameter_value(0);
}

}  // namespace

// A bool has two values; a float8 with n boundaries splits the numbers into n+1 intervals, so none
// gives 1 and two give 3; a discrete integer counts its acceptable list, so an empty list gives 0.
TEST(ValuesCount, PerKind) {
    EXPECT_EQ(nupra::values_count(ParameterType::Bool{}), 2u);
    EXPECT_EQ(nupra::values_count(ParameterType::Float8{}), 1u);
    EXPECT_EQ(nupra::values_count(ParameterType::Float8{{1.0, 2.0}}), 3u);
    EXPECT_EQ(nupra::values_count(ParameterType::DiscreteInteger{}), 0u);
    EXPECT_EQ(nupra::values_count(ParameterType::DiscreteInteger{{1, 2, 5}}), 3u);
}

// Ranges [20,10] are sorted to 10 and 20, giving intervals below 10, from 10 up to 20, and from 20
// on; a value equal to a boundary belongs to the interval that starts there, so 10 gives 1 and 20
// gives 2.
TEST(ModelDescription, IntervalLookupWithBoundaries10And20) {
    const ModelDescription d = described(R"([{"name":"x","type":"float8","distrib":"discrete","ranges":[20,10]}])");
    struct Case {
        const char* value;
        std::optional<std::size_t> index;
    };
    // "10" and "10.0" share an index because matching is by number, not spelling; the quoted "10",
    // the array [10], true and null are not numbers and get no index.
    const Case cases[] = {
        {"5", 0},     {"10", 1},   {"10.0", 1}, {"15", 1},         {"20", 2},        {"25", 2},
        {"-1e300", 0}, {"1e300", 2}, {"true", {}}, {"\"10\"", {}}, {"null", {}},     {"[10]", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(index_of(d, c.value), c.index) << c.value;
}

// With no boundaries the single interval holds every number, however large or negative.
TEST(ModelDescription, NoBoundariesGiveOneInterval) {
    const ModelDescription d = described(R"([{"name":"x","type":"float8","distrib":"discrete"}])");
    EXPECT_EQ(nupra::values_count(d.parameters[0].type_), 1u);
    for (const char* v : {"-5", "0", "3.5", "1e300"}) EXPECT_EQ(index_of(d, v), std::optional<std::size_t>(0)) << v;
}

// The stored list shows -0.0 sorted before 0.0 and both 5s kept, so the four boundaries make five
// intervals, 0 to 4.
TEST(ModelDescription, BoundariesSortInTotalOrderAndRepeatedOnesAllCount) {
    const ModelDescription d =
        described(R"([{"name":"x","type":"float8","distrib":"discrete","ranges":[0.0,-0.0,5,5]}])");
    EXPECT_EQ(nupra::to_json(d),
              R"({"parameters":[{"name":"x","type_":{"Float8":{"ranges":[-0.0,0.0,5.0,5.0]}}}],"hypotheses":[]})");
    // A value of zero falls after both zeros whatever its sign: jsonb writes
    // -0 as 0, and both forms of one observation must agree.
    EXPECT_EQ(index_of(d, "-0.0"), std::optional<std::size_t>(2));
    EXPECT_EQ(index_of(d, "0"), std::optional<std::size_t>(2));
    EXPECT_EQ(index_of(d, "-0"), std::optional<std::size_t>(2));
    // -1e-300 is below -0.0, the first boundary, so it lands in interval 0.
    EXPECT_EQ(index_of(d, "-1e-300"), std::optional<std::size_t>(0));
    // 4.9 lies after both zeros and before the first 5, so it falls in interval 2.
    EXPECT_EQ(index_of(d, "4.9"), std::optional<std::size_t>(2));
    // 5 passes both equal boundaries and lands in 4, so interval 3, between the two 5s, can never
    // be reached.
    EXPECT_EQ(index_of(d, "5"), std::optional<std::size_t>(4));
}

// Acceptable values are sorted into the stored list, the smallest i64 included, and a value's
// index is its position there: 3 gives 2 and 5 gives 3.
TEST(ModelDescription, AcceptableValuesAreSortedAndMatchedExactly) {
    const ModelDescription d =
        described(R"([{"name":"x","type":"discrete_integer","distrib":"discrete","acceptable":[5,1,3,-9223372036854775808]}])");
    EXPECT_EQ(nupra::to_json(d),
              R"({"parameters":[{"name":"x","type_":{"DiscreteInteger":{"acceptable":[-9223372036854775808,1,3,5]}}}],"hypotheses":[]})");
    struct Case {
        const char* value;
        std::optional<std::size_t> index;
    };
    // 4 and -0 are not listed; 9223372036854775808, 18446744073709551615 and 1e19 lie beyond i64;
    // 3.5 is not integral. 3.0000000000000000001 would round to 3.0 as a double, yet it must get
    // no index, so matching is by exact value.
    const Case cases[] = {
        {"3", 2},      {"4", {}},    {"-9223372036854775808", 0},
        {"5", 3},      {"-0", {}},   {"18446744073709551615", {}}, {"9223372036854775808", {}},
        // By value, however written: jsonb keeps a number's value only.
        {"3.0", 2},    {"3e0", 2},   {"30e-1", 2}, {"0.3E1", 2}, {"300e-2", 2}, {"0.05e2", 3},
        {"-9.223372036854775808e18", 0}, {"3.5", {}}, {"3.0000000000000000001", {}}, {"1e19", {}},
        {"1e-400", {}},
        {"\"3\"", {}}, {"true", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(index_of(d, c.value), c.index) << c.value;
}

// Acceptable entries in a submission are read by value too: 3.0, 1e0, 20e-1 and -0 become 3, 1, 2
// and 0 and then sort to [0,1,2,3].
TEST(ModelDescription, AcceptableValuesAreReadByValue) {
    const ModelDescription d =
        described(R"([{"name":"x","type":"discrete_integer","distrib":"discrete","acceptable":[3.0,1e0,20e-1,-0]}])");
    EXPECT_EQ(nupra::to_json(d),
              R"({"parameters":[{"name":"x","type_":{"DiscreteInteger":{"acceptable":[0,1,2,3]}}}],"hypotheses":[]})");
}

// With no acceptable list no integer has an index, since values_count is 0.
TEST(ModelDescription, EmptyAcceptableListGivesNothing) {
    const ModelDescription d = described(R"([{"name":"x","type":"discrete_integer","distrib":"discrete"}])");
    EXPECT_EQ(index_of(d, "1"), std::nullopt);
}

// The stored form keeps only what each type uses. Float8 keeps its sorted ranges and drops
// acceptable, bool drops both lists, and discrete_integer keeps acceptable and drops ranges. A
// hypothesis is stored by name in its own list, not among the parameters.
TEST(ModelDescription, StoredFormExample) {
    const ModelDescription d = described(R"([
        {"name":"x","type":"float8","distrib":"discrete","ranges":[65,18],"acceptable":[7]},
        {"name":"y","type":"bool","distrib":"bool","ranges":[1.5]},
        {"name":"z","type":"discrete_integer","distrib":"discrete","acceptable":[5,1,2],"ranges":[2]},
        {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true,"ranges":[1],"acceptable":[2]}
    ])");
    const std::string text = nupra::to_json(d);
    EXPECT_EQ(text,
              R"({"parameters":[{"name":"x","type_":{"Float8":{"ranges":[18.0,65.0]}}},{"name":"y","type_":"Bool"},)"
              R"({"name":"z","type_":{"DiscreteInteger":{"acceptable":[1,2,5]}}}],"hypotheses":["h"]})");
    // Reading the written text back must give a description equal to the built one, so nothing the
    // model needs may be lost in the stored form.
    auto back = nupra::model_description_from_json(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
}

// Building accepts an empty submission; rejecting a description with no hypothesis is left to
// check_description.
TEST(ModelDescription, EmptySubmission) {
    EXPECT_EQ(nupra::to_json(described("[]")), R"({"parameters":[],"hypotheses":[]})");
}

// The stored reader takes keys in any order and ignores unknown fields such as "extra". It accepts
// the unit variant written as {"Bool":null}, integer boundaries, and a struct as a sequence of its
// fields in declaration order: ["g", ...] is a Parameter, and [[3]] is the DiscreteInteger fields.
TEST(ModelDescription, StoredFormAcceptsEscapesAndOtherSpellings) {
    auto d = nupra::model_description_from_json(
        R"({"hypotheses":["h\n"],"extra":{"a":[1,2]},"parameters":[{"type_":{"Bool":null},"name":"a\"b"},)"
        R"({"name":"f","type_":{"Float8":{"ranges":[1,2.5]}}},["g",{"DiscreteInteger":[[3]]}]]})");
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->parameters.size(), 3u);
    EXPECT_EQ(d->parameters[0], (Parameter{"a\"b", ParameterType::Bool{}}));
    EXPECT_EQ(d->parameters[1], (Parameter{"f", ParameterType::Float8{{1.0, 2.5}}}));
    EXPECT_EQ(d->parameters[2], (Parameter{"g", ParameterType::DiscreteInteger{{3}}}));
    EXPECT_EQ(d->hypotheses, std::vector<std::string>{"h\n"});
    // Writing always uses the map form with 1.0 for the whole boundary, and it re-escapes the
    // quote and newline that reading decoded.
    EXPECT_EQ(nupra::to_json(*d),
              R"({"parameters":[{"name":"a\"b","type_":"Bool"},{"name":"f","type_":{"Float8":{"ranges":[1.0,2.5]}}},)"
              R"({"name":"g","type_":{"DiscreteInteger":{"acceptable":[3]}}}],"hypotheses":["h\n"]})");
}

// Each malformed stored text must fail with exactly this message and position. A bare "Float8" is
// rejected because that variant carries fields, and repeated keys are errors rather than
// overrides.
TEST(ModelDescription, StoredFormErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"parameters":[]})", "missing field `hypotheses` at line 1 column 17"},
        {R"({"hypotheses":[]})", "missing field `parameters` at line 1 column 17"},
        {R"({"parameters":[{"name":"x","type_":"Float8"}],"hypotheses":[]})",
         "invalid type: unit variant, expected struct variant at line 1 column 44"},
        {R"({"parameters":[{"name":"x","type_":"Int"}],"hypotheses":[]})",
         "unknown variant `Int`, expected one of `Bool`, `Float8`, `DiscreteInteger` at line 1 column 40"},
        {R"({"parameters":[{"name":"x","type_":{"Float8":{}}}],"hypotheses":[]})",
         "missing field `ranges` at line 1 column 47"},
        {R"({"parameters":[{"name":"x"}],"hypotheses":[]})", "missing field `type_` at line 1 column 27"},
        {R"({"parameters":[],"hypotheses":[1]})", "invalid type: integer `1`, expected a string at line 1 column 32"},
        {R"({"parameters":[],"parameters":[],"hypotheses":[]})", "duplicate field `parameters` at line 1 column 29"},
        {R"({"parameters":[{"name":"x","name":"y"}],"hypotheses":[]})", "duplicate field `name` at line 1 column 33"},
        // The sequence forms: each struct names its length.
        {R"([[]])", "invalid length 1, expected struct ModelDescription with 2 elements at line 1 column 4"},
        {R"({"parameters":[["x"]],"hypotheses":[]})",
         "invalid length 1, expected struct Parameter with 2 elements at line 1 column 20"},
        {R"({"parameters":[{"name":"x","type_":{"Float8":[]}}],"hypotheses":[]})",
         "invalid length 0, expected struct variant ParameterType::Float8 with 1 element at line 1 column 47"},
    };
    // ASSERT_FALSE stops at a case that wrongly parses, before error() is read.
    for (const Case& c : cases) {
        auto r = nupra::model_description_from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

// The submission reader takes fields in any order, ignores unknown keys such as "other", accepts
// the distribution written as {"bool":null} and numbers like 2.5e0. An absent ranges list comes
// back empty.
TEST(Submission, ReadsAllFields) {
    auto p = nupra::parse_submission(
        R"([{"name":"é x","type":"float8","distrib":"discrete","ranges":[1,2.5e0],"acceptable":[-3],"is_hypothesis":false,"other":{"k":[null]}},)"
        R"({"distrib":{"bool":null},"type":"bool","name":"h","is_hypothesis":true}])");
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->size(), 2u);
    // The name keeps its non-ASCII character as UTF-8 bytes.
    EXPECT_EQ((*p)[0].name, "\xc3\xa9 x");
    EXPECT_EQ((*p)[0].type, nupra::StorageParameterType::Float8);
    EXPECT_EQ((*p)[0].distrib, nupra::StorageParameterDistribution::Discrete);
    EXPECT_EQ((*p)[0].ranges, (std::vector<double>{1.0, 2.5}));
    EXPECT_EQ((*p)[0].acceptable, (std::vector<std::int64_t>{-3}));
    EXPECT_FALSE((*p)[0].is_hypothesis);
    EXPECT_EQ((*p)[1].distrib, nupra::StorageParameterDistribution::Bool);
    EXPECT_TRUE((*p)[1].is_hypothesis);
    EXPECT_TRUE((*p)[1].ranges.empty());
}

// Type and distribution names are lowercase and exact, so "Bool" is refused. A NUL escape in a
// string is refused. Acceptable entries must be exact i64, so 3.5, 1e20 and 2^63 fail here, even
// though AcceptableValuesAreReadByValue takes 3.0. The last case shows that positions follow
// newlines.
TEST(Submission, ReaderErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"type":"bool","distrib":"bool"}])", "missing field `name` at line 1 column 33"},
        {R"([{"name":"a","distrib":"bool"}])", "missing field `type` at line 1 column 30"},
        {R"([{"name":"a","type":"bool"}])", "missing field `distrib` at line 1 column 27"},
        {R"([{"name":"a","name":"b"}])", "duplicate field `name` at line 1 column 19"},
        {R"([{"name":"a","type":"int"}])",
         "unknown variant `int`, expected one of `float8`, `bool`, `discrete_integer` at line 1 column 25"},
        {R"([{"name":"a","type":"Bool"}])",
         "unknown variant `Bool`, expected one of `float8`, `bool`, `discrete_integer` at line 1 column 26"},
        {R"([{"name":"a","distrib":"continuous"}])",
         "unknown variant `continuous`, expected one of `discrete`, `bool` at line 1 column 35"},
        {R"([{"name":"a\u0000"}])", R"(invalid type: string "a\0", expected a borrowed string at line 1 column 18)"},
        {R"([{"acceptable":[3.5]}])", "invalid type: floating point `3.5`, expected i64 at line 1 column 19"},
        {R"([{"acceptable":[1e20]}])",
         "invalid value: floating point `1e20`, expected i64 at line 1 column 20"},
        {R"([{"acceptable":[9223372036854775808]}])",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
        {R"([{"ranges":["1"]}])", R"(invalid type: string "1", expected f64 at line 1 column 15)"},
        {R"([{"ranges":1}])", "invalid type: integer `1`, expected a sequence at line 1 column 12"},
        {R"([{"is_hypothesis":"yes"}])", R"(invalid type: string "yes", expected a boolean at line 1 column 23)"},
        {R"([{"is_hypothesis":1}])", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
        {R"([{"type":5}])", "expected value at line 1 column 10"},
        {R"([{"name":5}])", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"([1])", "invalid type: integer `1`, expected struct StorageModelParameter at line 1 column 2"},
        {R"([["a"]])", "invalid length 1, expected struct StorageModelParameter with 6 elements at line 1 column 6"},
        {R"([{"name":"a","type":"bool","distrib":"bool"},])", "trailing comma at line 1 column 46"},
        {R"([{"name":"a","type":"bool","distrib":"bool"}] x)", "trailing characters at line 1 column 47"},
        {"[{\"name\":\"a\",\n\"type\":\"bool\",\n\"distrib\":\"bool\"", "EOF while parsing an object at line 3 column 16"},
    };
    // A text that unexpectedly parses prints "<ok>" against the expected message.
    for (const Case& c : cases) EXPECT_EQ(submission_error(c.text), c.message) << c.text;
}

// Float8 and discrete_integer need the discrete distribution, bool needs bool, and a hypothesis
// must be bool with bool distribution. discrete_integer is called `integer` in the message.
TEST(Submission, RuleMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // In the mixed case parameters are checked in order, so b's fault is reported and c's is never
    // reached; repeated names are left for check_description.
    const Case cases[] = {
        {R"([{"name":"x","type":"float8","distrib":"bool"}])",
         "Parameter x: distribution `bool` is incompatible with type `float8`"},
        {R"([{"name":"x","type":"discrete_integer","distrib":"bool"}])",
         "Parameter x: distribution `bool` is incompatible with type `integer`"},
        {R"([{"name":"x y","type":"bool","distrib":"discrete"}])",
         "Parameter x y: distribution `discrete` is incompatible with type `bool`"},
        {R"([{"name":"h","type":"discrete_integer","distrib":"discrete","is_hypothesis":true}])",
         "Hypothesis h: type must be `bool`"},
        {R"([{"name":"h","type":"float8","distrib":"bool","is_hypothesis":true}])", "Hypothesis h: type must be `bool`"},
        {R"([{"name":"h","type":"bool","distrib":"discrete","is_hypothesis":true}])",
         "Hypothesis h: distribution must be `bool`"},
        // The first broken rule wins.
        {R"([{"name":"a","type":"bool","distrib":"bool"},{"name":"b","type":"float8","distrib":"bool"},)"
         R"({"name":"c","type":"bool","distrib":"discrete","is_hypothesis":true}])",
         "Parameter b: distribution `bool` is incompatible with type `float8`"},
        // Repeated names, empty lists and no hypotheses are accepted.
        {R"([{"name":"a","type":"bool","distrib":"bool"},{"name":"a","type":"discrete_integer","distrib":"discrete"}])",
         "<ok>"},
    };
    for (const Case& c : cases) EXPECT_EQ(rule_error(c.text), c.message) << c.text;
}

// Keys are matched by name and a repeated key takes its last value. A hypothesis needs a JSON
// boolean, and a bool parameter maps false to 0 and true to 1. Indices past the description give
// nullopt.
TEST(InstrumentedRecord, HypothesesAndBooleans) {
    const ModelDescription d = described(
        R"([{"name":"b","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},)"
        R"({"name":"g","type":"bool","distrib":"bool","is_hypothesis":true}])");
    auto r = nupra::InstrumentedRecord::parse(d, R"({"b":true,"h":false,"g":1,"h":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameter_value(0), std::optional<std::size_t>(1));
    EXPECT_EQ(r->get_hypothesis(0), std::optional<bool>(true));  // the last "h" wins
    EXPECT_EQ(r->get_hypothesis(1), std::nullopt);               // 1 is not a boolean
    EXPECT_EQ(r->get_hypothesis(2), std::nullopt);               // no such hypothesis
    EXPECT_EQ(r->parameter_value(1), std::nullopt);              // no such parameter

    // assign replaces the whole observation: the strings "true" are not booleans, and a field
    // absent from the new object loses its earlier value, as {} shows.
    ASSERT_TRUE(r->assign(R"({"b":"true","h":"true"})"));
    EXPECT_EQ(r->parameter_value(0), std::nullopt);
    EXPECT_EQ(r->get_hypothesis(0), std::nullopt);
    ASSERT_TRUE(r->assign(R"({"b":false})"));
    EXPECT_EQ(r->parameter_value(0), std::optional<std::size_t>(0));
    ASSERT_TRUE(r->assign("{}"));
    EXPECT_EQ(r->parameter_value(0), std::nullopt);
}

TEST(InstrumentedRecord, EscapedKeysAndNamesAreDecoded) {
    // Names written with escapes in the submission and in the observation
    // meet as the same decoded names.
    const ModelDescription d = described(
        R"([{"name":"\u0061ge","type":"discrete_integer","distrib":"discrete","acceptable":[1,2]},)"
        R"({"name":"temp\u00e9rature","type":"bool","distrib":"bool"},)"
        R"({"name":"a\nb","type":"bool","distrib":"bool","is_hypothesis":true}])");
    EXPECT_EQ(d.parameters[0].name, "age");
    EXPECT_EQ(d.parameters[1].name, "temp\u00e9rature");
    EXPECT_EQ(d.hypotheses[0], "a\nb");
    auto r = nupra::InstrumentedRecord::parse(d, R"({"ag\u0065":2,"temp\u00e9rature":true,"a\u000ab":false})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameter_value(0), std::optional<std::size_t>(1));
    EXPECT_EQ(r->parameter_value(1), std::optional<std::size_t>(1));
    EXPECT_EQ(r->get_hypothesis(0), std::optional<bool>(false));
    // Every key matched a declared name once decoded, so none is reported unknown.
    EXPECT_FALSE(r->findings().unknown_keys);
    // A key with a NUL escape makes assign fail, and the failure leaves the record with no values
    // rather than the earlier ones.
    ASSERT_FALSE(r->assign(R"({"ok":1,"a\u0000":2})"));
    EXPECT_TRUE(r->values().empty());
    ASSERT_TRUE(r->assign(R"({"age":1})"));
    EXPECT_EQ(r->parameter_value(0), std::optional<std::size_t>(0));
    // A non-object observation also fails and clears the values.
    ASSERT_FALSE(r->assign("[1]"));
    EXPECT_TRUE(r->values().empty());
}

// check_description demands at least one hypothesis, names unique across parameters and
// hypotheses, and at least one acceptable value for discrete_integer. Each failure carries a
// message, a detail that counts parameters and hypotheses separately from 0, a non-empty hint and
// the sqlstate kInvalidParameterValue.
TEST(Submission, DescriptionChecks) {
    struct Case {
        const char* text;
        const char* message;
        const char* detail;
    };
    const Case cases[] = {
        {"[]", "A model needs at least one hypothesis",
         "The description declares 0 parameters and no hypothesis: there would be nothing to learn or predict."},
        {R"([{"name":"a","type":"bool","distrib":"bool"},{"name":"a","type":"discrete_integer","distrib":"discrete"}])",
         "Name a is declared more than once",
         "The parameter #0 and the parameter #1 (counted from 0) are both named a; an observation gives each by its "
         "name."},
        {R"([{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},{"name":"h","type":"bool","distrib":"bool"}])",
         "Name h is declared more than once",
         "The parameter #0 and the hypothesis #0 (counted from 0) are both named h; an observation gives each by its "
         "name."},
        {R"([{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},)"
         R"({"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}])",
         "Name h is declared more than once",
         "The hypothesis #0 and the hypothesis #1 (counted from 0) are both named h; an observation gives each by its "
         "name."},
        {R"([{"name":"n","type":"discrete_integer","distrib":"discrete","acceptable":[]},)"
         R"({"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}])",
         "Parameter n: `acceptable` must list at least one value",
         R"(A "discrete_integer" parameter takes only the values its "acceptable" lists.)"},
        // Names differ byte for byte; no ranges is one interval.
        {R"([{"name":"a","type":"float8","distrib":"discrete"},{"name":"A","type":"bool","distrib":"bool"},)"
         R"({"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}])",
         "<ok>", ""},
    };
    for (const Case& c : cases) {
        // described must succeed here, so every case is a valid submission that only
        // check_description can reject.
        auto checked = nupra::check_description(described(c.text));
        EXPECT_EQ(checked ? std::string("<ok>") : checked.error().message(), c.message) << c.text;
        if (checked) continue;
        EXPECT_EQ(checked.error().detail(), c.detail) << c.text;
        EXPECT_EQ(checked.error().sqlstate(), zeb::sqlstate::kInvalidParameterValue) << c.text;
        EXPECT_FALSE(checked.error().hint().empty()) << c.text;
    }
}

// check_new_description adds rules for new descriptions: names must not be empty, there must be at
// least one parameter, a float8 needs at least one boundary, and acceptable values must not
// repeat. stored_ok records whether check_description alone accepts the same description, and the
// test checks that it stays looser.
TEST(Submission, NewDescriptionChecks) {
    struct Case {
        const char* message;
        const char* detail;  // null: not compared
        bool stored_ok = true;  // whether a stored description may be so
    };
    // A valid hypothesis is appended to most cases so the hypothesis rule passes and only the rule
    // under test can fail.
    const std::string h = R"({"name":"h","type":"bool","distrib":"bool","is_hypothesis":true})";
    const std::pair<std::string, Case> cases[] = {
        {R"([{"name":"","type":"bool","distrib":"bool"},)" + h + "]",
         {"A parameter's name must not be empty",
          R"(The parameter #0 (counted from 0) is named ""; an observation gives each value under its parameter's name.)"}},
        // Two empty names: the empty name is the fault, not the repetition.
        {R"([{"name":"a","type":"bool","distrib":"bool"},{"name":"","type":"bool","distrib":"bool"},)"
         R"({"name":"","type":"bool","distrib":"bool","is_hypothesis":true}])",
         {"A parameter's name must not be empty",
          R"(The parameter #1 (counted from 0) is named ""; an observation gives each value under its parameter's name.)",
          false}},
        {R"([{"name":"a","type":"bool","distrib":"bool"},{"name":"","type":"bool","distrib":"bool","is_hypothesis":true}])",
         {"A hypothesis's name must not be empty",
          R"(The hypothesis #0 (counted from 0) is named ""; an observation gives each value under its hypothesis's name.)"}},
        // Hypotheses alone: nothing to learn them from.
        {"[" + h + "]",
         {"A model needs at least one parameter",
          "The description declares 1 hypothesis and no parameter: there would be no observation to learn a "
          "hypothesis from."}},
        {"[" + h + R"(,{"name":"g","type":"bool","distrib":"bool","is_hypothesis":true}])",
         {"A model needs at least one parameter", nullptr}},
        {R"([{"name":"f","type":"float8","distrib":"discrete","ranges":[]},)" + h + "]",
         {"Parameter f: `ranges` must list at least one boundary",
          R"(A "float8" parameter is counted by the intervals its "ranges" split the numbers into; with no boundary )"
          "every value falls into one interval and the parameter tells nothing."}},
        {R"([{"name":"f","type":"float8","distrib":"discrete"},)" + h + "]",
         {"Parameter f: `ranges` must list at least one boundary", nullptr}},
        // The rules of stored descriptions come before those of the lists.
        {R"([{"name":"f","type":"float8","distrib":"discrete"},{"name":"f","type":"bool","distrib":"bool"},)" + h + "]",
         {"Name f is declared more than once", nullptr, false}},
        {R"([{"name":"n","type":"discrete_integer","distrib":"discrete","acceptable":[5,-1,5]},)" + h + "]",
         {"Parameter n: `acceptable` lists 5 more than once",
          "Each acceptable value is one value of the parameter; a repeated one would never be counted."}},
        {R"([{"name":"f","type":"float8","distrib":"discrete","ranges":[1,1]},)"
         R"({"name":"n","type":"discrete_integer","distrib":"discrete","acceptable":[5,-1,2]},)" + h + "]",
         {"<ok>", nullptr}},
    };
    for (const auto& [text, c] : cases) {
        // Every case must build, so these are faults only the checks can see.
        const ModelDescription d = described(text);
        auto checked = nupra::check_new_description(d);
        EXPECT_EQ(checked ? std::string("<ok>") : checked.error().message(), c.message) << text;
        if (checked) continue;
        // A null detail means only the message is compared, for cases that repeat a rule already
        // shown with its detail.
        if (c.detail != nullptr) {
            EXPECT_EQ(checked.error().detail(), c.detail) << text;
        }
        // New-description faults use the same sqlstate and also need a hint, like the stored
        // checks.
        EXPECT_EQ(checked.error().sqlstate(), zeb::sqlstate::kInvalidParameterValue) << text;
        EXPECT_FALSE(checked.error().hint().empty()) << text;
        // A stored description is not held to these rules.
        EXPECT_EQ(nupra::check_description(d).ok(), c.stored_ok) << text;
    }
}
