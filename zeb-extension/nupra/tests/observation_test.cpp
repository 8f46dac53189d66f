/*
 * Checks how an observation record is validated against a model description, either for learning
 * or for classifying. Each refusal carries a message quoting the value and key, and a detail
 * naming the expected type and what the record gave, under the invalid-parameter-value sqlstate. A
 * single InstrumentedRecord is reused: assign only parses the text, and check_observation does the
 * checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "nupra/observation.hpp"

namespace {

// Parses a submission array and builds its description. Any parse or build failure is reported
// with its message.
nupra::ModelDescription described(std::string_view submission) {
    auto params = nupra::parse_submission(submission);
    EXPECT_TRUE(params) << params.error().message();
    auto d = nupra::build_model_description(std::move(params).value());
    EXPECT_TRUE(d) << d.error().message();
    return std::move(d).value();
}

const nupra::ModelDescription& model() {
    // Built once and shared by every test. The ranges [65,18] and acceptable values [5,1,2] appear
    // sorted in the expected details.
    static const nupra::ModelDescription d = described(
        R"([{"name":"age","type":"float8","distrib":"discrete","ranges":[65,18]},)"
        R"({"name":"smoker","type":"bool","distrib":"bool"},)"
        R"({"name":"visits","type":"discrete_integer","distrib":"discrete","acceptable":[5,1,2]},)"
        R"({"name":"sick","type":"bool","distrib":"bool","is_hypothesis":true}])");
    return d;
}

struct Case {
    const char* observation;
    nupra::ObservationUse use;
    // An empty message means the record must be accepted, and then detail is not checked.
    const char* message;  // "" for none
    const char* detail;
};

constexpr auto kLearn = nupra::ObservationUse::Learn;
constexpr auto kClassify = nupra::ObservationUse::Classify;

TEST(Observation, TableOfCases) {
    // For Classify a hypothesis may be missing or null. For Learn every parameter and hypothesis
    // must be present, and a hypothesis must not be null.
    const Case cases[] = {
        {R"({"age":50,"smoker":true,"visits":2,"sick":false})", kLearn, "", ""},
        {R"({"age":50,"smoker":true,"visits":2})", kClassify, "", ""},
        {R"({"age":50,"smoker":true,"visits":2,"sick":null})", kClassify, "", ""},
        {R"({"age":"50","smoker":true,"visits":2,"sick":false})", kClassify,
         R"(Record contains invalid value "50" for parameter "age")",
         R"(Parameter "age" (#0) takes float8: a number (intervals split at 18.0, 65.0); the record gives a string.)"},
        {R"({"age":50,"smoker":1,"visits":2})", kClassify, R"(Record contains invalid value 1 for parameter "smoker")",
         R"(Parameter "smoker" (#1) takes bool: true or false; the record gives a number.)"},
        {R"({"age":50,"smoker":null,"visits":2})", kClassify,
         R"(Record contains invalid value null for parameter "smoker")",
         R"(Parameter "smoker" (#1) takes bool: true or false; the record gives null.)"},
        {R"({"age":50,"smoker":true,"visits":7})", kClassify, R"(Record contains invalid value 7 for parameter "visits")",
         R"(Parameter "visits" (#2) takes integer: one of 1, 2, 5; the record gives 7, which is not among them.)"},
        {R"({"age":50,"smoker":true,"visits":2.5})", kClassify,
         R"(Record contains invalid value 2.5 for parameter "visits")",
         R"(Parameter "visits" (#2) takes integer: one of 1, 2, 5; the record gives 2.5, which is not an integer.)"},
        // An integer by value, as jsonb writes it or not; zero of either sign.
        {R"({"age":-0,"smoker":true,"visits":2.0})", kClassify, "", ""},
        {R"({"age":50,"smoker":true,"visits":5e0})", kClassify, "", ""},
        {R"({"age":50,"smoker":true,"visits":12345678901234567890})", kClassify,
         R"(Record contains invalid value 12345678901234567890 for parameter "visits")",
         R"(Parameter "visits" (#2) takes integer: one of 1, 2, 5; the record gives 12345678901234567890, which is )"
         R"(out of range: an integer parameter's values lie between -9223372036854775808 and 9223372036854775807.)"},
        {R"({"age":50,"smoker":true,"visits":-1e19})", kClassify,
         R"(Record contains invalid value -1e19 for parameter "visits")",
         R"(Parameter "visits" (#2) takes integer: one of 1, 2, 5; the record gives -1e19, which is )"
         R"(out of range: an integer parameter's values lie between -9223372036854775808 and 9223372036854775807.)"},
        {R"({"age":50,"smoker":true,"visits":2,"sick":1})", kClassify,
         R"(Record contains invalid value 1 for hypothesis "sick")",
         R"(Hypothesis "sick" (#0) takes true or false; the record gives a number.)"},
        {R"({"age":50,"smokr":true,"visits":2,"zz":1})", kClassify, R"(Record contains unknown key "smokr")",
         R"(The key is neither a parameter nor a hypothesis of the model. The model's parameters are "age", "smoker", "visits"; its hypotheses are "sick".)"},
        {R"({"age":50,"visits":2,"sick":true})", kLearn, R"(Parameter #1 not found in a provided record: "smoker")",
         R"(The record has no key "smoker"; the parameter takes bool: true or false.)"},
        {R"({"age":50,"smoker":true,"visits":2})", kLearn, R"(Hypothesis #0 not found in a provided record: "sick")",
         R"(The record has no key "sick"; learning needs the truth value (true or false) of every hypothesis.)"},
        {R"({"age":50,"smoker":true,"visits":2,"sick":null})", kLearn,
         R"(Record contains invalid value null for hypothesis "sick")",
         R"(Hypothesis "sick" (#0) takes true or false; the record gives null.)"},
    };
    // The record is reused across cases, and each assign replaces the previous observation.
    nupra::InstrumentedRecord record(model());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.observation);
        ASSERT_TRUE(record.assign(c.observation));
        // No error comes back as an empty optional. An error is checked for its message, its
        // detail and the sqlstate.
        auto bad = nupra::check_observation(record, c.use);
        if (std::string(c.message).empty()) {
            // When the check unexpectedly fails, its message is printed.
            EXPECT_FALSE(bad) << bad->message();
            continue;
        }
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->message(), c.message);
        EXPECT_EQ(bad->detail(), c.detail);
        EXPECT_EQ(bad->sqlstate(), zeb::sqlstate::kInvalidParameterValue);
    }
}

TEST(Observation, LongValuesAreShortened) {
    nupra::InstrumentedRecord record(model());
    // The record keeps views into the text, so the string must live as long as the record is used.
    const std::string text = R"({"age":")" + std::string(200, 'x') + R"("})";  // outlives the record's views
    ASSERT_TRUE(record.assign(text));
    auto bad = nupra::check_observation(record, kClassify);
    ASSERT_TRUE(bad);
    // A 200-character value is cut to its first 59 characters followed by "...", with no closing
    // quote.
    EXPECT_EQ(bad->message(), "Record contains invalid value \"" + std::string(59, 'x') + "... for parameter \"age\"");
}

TEST(Observation, NamesSharedByTwoPositionsCountOnce) {
    // Descriptions stored before names had to differ may repeat one.
    const auto d = described(R"([{"name":"a","type":"bool","distrib":"bool"},{"name":"a","type":"bool","distrib":"bool"},)"
                             R"({"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}])");
    nupra::InstrumentedRecord record(d);
    // A single "a" key serves both parameters of that name, and the unknown "zz" is what gets
    // reported.
    ASSERT_TRUE(record.assign(R"({"a":true,"zz":1})"));
    auto bad = nupra::check_observation(record, kClassify);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->message(), R"(Record contains unknown key "zz")");
}

}  // namespace
