/*
 * Checks a JSON reader, a lighter object reader and a writer against exact expected text.
 * json::parse builds a full value tree and reports failures as messages that end with a line and
 * column. json::parse_object_into fills a reusable ObjectMap with one entry per key, each keeping
 * its value's raw text, and must agree with json::parse. Deserializer and whole_number decide
 * whether a number is a whole 64-bit integer. The writer tests check compact text, pretty text and
 * doubles that read back unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "zebx/pure/json.hpp"
#include "zebx/pure/json_reader.hpp"

namespace json = zeb::json;

namespace {

// Folds success and failure into one string so that table cases can compare either outcome with a
// single EXPECT_EQ; "<ok>" cannot match a real message, since every message ends with a position.
std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    if (r) return "<ok>";
    return r.error().message();
}

// Same as parse_error but through parse_object_into, with a fresh map per call so that no earlier
// case leaves entries behind.
std::string object_error(std::string_view text) {
    json::ObjectMap m;
    auto r = json::parse_object_into(text, m);
    if (r) return "<ok>";
    return r.error().message();
}

}  // namespace

TEST(JsonReader, SyntaxErrorsCarryLineAndColumn) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru e", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,x]", "expected value at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e999", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
        {"{\n  \"a\": trux}", "expected ident at line 2 column 11"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    // Streaming the input text names the failing case, since every case shares one assertion.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// With 128 opening brackets failing above, 127 levels is the deepest nesting the reader accepts.
TEST(JsonReader, NestingBelowTheLimitIsRead) {
    std::string deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(parse_error(deep), "<ok>");
}

// Integers that fit in uint64 are PosInt, negative ones that fit in int64 are NegInt, and all else
// is Float: one past either bound, anything with a fraction or exponent, and "-0", which has to be
// Float to keep its sign.
TEST(JsonReader, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        json::Number::Type type;
        double value;
    };
    const Case cases[] = {
        {"0", json::Number::Type::PosInt, 0},
        {"18446744073709551615", json::Number::Type::PosInt, 18446744073709551615.0},
        {"18446744073709551616", json::Number::Type::Float, 18446744073709551616.0},
        {"-9223372036854775808", json::Number::Type::NegInt, -9223372036854775808.0},
        {"-9223372036854775809", json::Number::Type::Float, -9223372036854775809.0},
        {"-0", json::Number::Type::Float, -0.0},
        {"3.0", json::Number::Type::Float, 3.0},
        {"1E2", json::Number::Type::Float, 100.0},
        {"0.1", json::Number::Type::Float, 0.1},
        {"1e-400", json::Number::Type::Float, 0.0},
        {"2.2250738585072011e-308", json::Number::Type::Float, 2.2250738585072011e-308},
    };
    for (const Case& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        const json::Number* n = r->as_number();
        ASSERT_NE(n, nullptr) << c.text;
        EXPECT_EQ(n->type(), c.type) << c.text;
        // Comparison is exact; the double literal for 18446744073709551615 rounds to 2^64, as does
        // converting the uint64 maximum, so both sides agree.
        EXPECT_EQ(n->as_f64(), c.value) << c.text;
    }
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of "-0" is checked on its own.
    EXPECT_TRUE(std::signbit(json::parse("-0")->as_number()->as_f64()));
}

// whole_number judges the exact decimal value, not its spelling: "30e-1", "0.3e1" and "0.0300e2"
// are all 3, and "-12.5e1" is -125.
TEST(JsonReader, WholeNumbersByValue) {
    using K = json::WholeNumber::Kind;
    struct Case {
        const char* text;
        K kind;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0", K::Integer, 0},
        {"-0", K::Integer, 0},
        {"-0.0e5", K::Integer, 0},
        {"3", K::Integer, 3},
        {"3.0", K::Integer, 3},
        {"3e0", K::Integer, 3},
        {"3E+0", K::Integer, 3},
        {"30e-1", K::Integer, 3},
        {"0.3e1", K::Integer, 3},
        {"0.0300e2", K::Integer, 3},
        {"-12.5e1", K::Integer, -125},
        {"100.00", K::Integer, 100},
        {"1e18", K::Integer, 1000000000000000000},
        {"9223372036854775807", K::Integer, INT64_MAX},
        {"9.223372036854775807e18", K::Integer, INT64_MAX},
        {"-9223372036854775808", K::Integer, INT64_MIN},
        {"-9223372036854775808.0", K::Integer, INT64_MIN},
        {"9223372036854775808", K::OutOfRange, 0},
        {"9.223372036854775808e18", K::OutOfRange, 0},
        {"-9223372036854775809", K::OutOfRange, 0},
        {"18446744073709551615", K::OutOfRange, 0},
        {"12345678901234567890123", K::OutOfRange, 0},
        {"1e19", K::OutOfRange, 0},
        {"1e300", K::OutOfRange, 0},
        {"0.5", K::Fraction, 0},
        {"3.5", K::Fraction, 0},
        {"1.0000000000000000001", K::Fraction, 0},
        {"25e-1", K::Fraction, 0},
        {"1e-400", K::Fraction, 0},
        {"1e-999999999999", K::Fraction, 0},
    };
    for (const Case& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        // The number's source text is passed along because the double loses digits:
        // "1.0000000000000000001" reads as 1.0 yet is a Fraction, and "9.223372036854775808e18"
        // rounds to the same double as INT64_MAX yet is OutOfRange.
        const json::WholeNumber w = json::whole_number(*r->as_number(), c.text);
        EXPECT_EQ(w.kind, c.kind) << c.text;
        // The table's value is only meaningful for Integer; for the other kinds it is written as 0
        // and ignored.
        if (c.kind == K::Integer) {
            EXPECT_EQ(w.value, c.value) << c.text;
        }
    }
}

// deserialize_whole_i64 reads one value, skipping leading whitespace, and accepts any exactly
// whole number in range. A fraction fails as "invalid type", and a whole number out of range fails
// as "invalid value" with a detail line. The number appears in shortest float form in the message
// (1e44) but as cut source text followed by "..." in the detail.
TEST(JsonReader, WholeI64ByValue) {
    struct Case {
        const char* text;
        const char* result;  // the value, or the error's message
        const char* detail;
    };
    const Case cases[] = {
        {"3", "3", ""},
        {" 3.0", "3", ""},
        {"-0", "0", ""},
        {"-92233720368547758.08e2", "-9223372036854775808", ""},
        {"2.5", "invalid type: floating point `2.5`, expected i64 at line 1 column 3", ""},
        {"1e20", "invalid value: floating point `1e20`, expected i64 at line 1 column 4",
         "The number 1e20 is out of range: a 64-bit integer lies between -9223372036854775808 and "
         "9223372036854775807."},
        {"100000000000000000000000000000000000000000000", "invalid value: floating point `1e44`, expected i64 at line 1 "
         "column 45",
         "The number 1000000000000000000000000000000000000000... is out of range: a 64-bit integer lies between "
         "-9223372036854775808 and 9223372036854775807."},
    };
    for (const Case& c : cases) {
        json::Deserializer de(c.text);
        auto r = de.deserialize_whole_i64();
        // Either the value or the message is rendered as text, so one table column holds both
        // kinds of result.
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.result) << c.text;
        // An empty expected detail means the error must carry none.
        if (!r) {
            EXPECT_EQ(r.error().detail(), c.detail) << c.text;
        }
    }
}

TEST(JsonReader, StringsAreUnescaped) {
    // A raw literal, so the backslashes reach the parser untouched.
    auto r = json::parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\ud83d\ude00", "raw é"])");
    ASSERT_TRUE(r) << r.error().message();
    const auto& a = *r->as_array();
    EXPECT_EQ(*a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(*a[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(*a[2].as_string(), "raw \xc3\xa9");
}

// The tree keeps all three members, duplicates included, while find returns the last one with the
// key and nullptr when there is none.
TEST(JsonReader, ObjectsKeepDuplicatesAndFindTheLast) {
    auto r = json::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_object()->size(), 3u);
    EXPECT_EQ(r->find("a")->as_number()->as_f64(), 3.0);
    EXPECT_EQ(r->find("c"), nullptr);
}

// parse_object_into keeps one entry per distinct key, the last value winning, and each value keeps
// its exact source text with escapes undecoded and inner spacing intact; whitespace around the
// object is allowed.
TEST(JsonObservation, LastDuplicateWinsAndValuesKeepTheirText) {
    json::ObjectMap m;
    ASSERT_TRUE(json::parse_object_into(R"( {"a": 1, "s": "x\ny", "arr": [1, {"k": null}], "a": true} )", m));
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.find("a")->as_bool(), std::optional<bool>(true));
    EXPECT_EQ(m.find("s")->kind(), json::Kind::String);
    EXPECT_EQ(m.find("s")->raw(), R"("x\ny")");
    EXPECT_EQ(m.find("arr")->kind(), json::Kind::Array);
    EXPECT_EQ(m.find("arr")->raw(), R"([1, {"k": null}])");
    EXPECT_EQ(m.find("missing"), nullptr);
}

TEST(JsonObservation, ManyKeysAndReuse) {
    json::ObjectMap m;
    std::string text = "{";
    // Builds {"k0":0,"k1":1,...}, putting a comma before every key but the first.
    for (int k = 0; k < 100; ++k) text += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":" + std::to_string(k);
    text += "}";
    ASSERT_TRUE(json::parse_object_into(text, m));
    EXPECT_EQ(m.size(), 100u);
    for (int k = 0; k < 100; ++k) EXPECT_EQ(m.find("k" + std::to_string(k))->as_number()->raw_u64(), std::uint64_t(k));
    // Filling an already used map replaces its contents: after "{}" nothing of the 100 keys is
    // left.
    ASSERT_TRUE(json::parse_object_into("{}", m));
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.find("k1"), nullptr);
}

// A valid value that is not an object fails as "invalid type ... expected a map", placed at the
// column where the value ends; an array is reported at column 0 instead. A key containing NUL is
// refused, and input that is not valid JSON at all gives the same syntax error as json::parse.
TEST(JsonObservation, Errors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"a\u0000b":1})", R"(invalid type: string "a\0b", expected a borrowed string at line 1 column 11)"},
        {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected a map at line 1 column 1"},
        {"null", "invalid type: null, expected a map at line 1 column 4"},
        {R"("x")", R"(invalid type: string "x", expected a map at line 1 column 3)"},
        {"true", "invalid type: boolean `true`, expected a map at line 1 column 4"},
        {"false", "invalid type: boolean `false`, expected a map at line 1 column 5"},
        {"-3", "invalid type: integer `-3`, expected a map at line 1 column 2"},
        {"2.5", "invalid type: floating point `2.5`, expected a map at line 1 column 3"},
        // A value that is not even valid gives its own error.
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"-x", "invalid number at line 1 column 2"},
        {"\"a", "EOF while parsing a string at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"a":1}x)", "trailing characters at line 1 column 8"},
        {R"({"a":[1,}})", "expected value at line 1 column 9"},
        {R"({"a":"\q"})", "invalid escape at line 1 column 8"},
    };
    for (const Case& c : cases) EXPECT_EQ(object_error(c.text), c.message) << c.text;
}

// Keys are stored decoded, so find takes the plain key. The same map serves every case, and a size
// of 1 each time shows that each call clears it.
TEST(JsonObservation, EscapedKeysAreDecoded) {
    struct Case {
        const char* text;
        const char* key;  // as decoded
    };
    const Case cases[] = {
        {R"({"a\nb":1})", "a\nb"},
        {R"({"a\"b" : 1})", "a\"b"},
        {R"({"\u0061ge":1})", "age"},
        {R"({"temp\u00e9rature":1})", "temp\u00e9rature"},
        {R"({"\ud83d\ude00":1})", "\U0001F600"},
        {R"({"a\/b\\":1})", "a/b\\"},
    };
    json::ObjectMap m;
    for (const Case& c : cases) {
        ASSERT_TRUE(json::parse_object_into(c.text, m)) << c.text;
        ASSERT_EQ(m.size(), 1u) << c.text;
        ASSERT_NE(m.find(c.key), nullptr) << c.text;
        EXPECT_EQ(m.find(c.key)->as_number()->raw_u64(), 1u) << c.text;
    }
    // The same key written both ways is one key; the last value wins, and
    // the decoded keys outlive the scratch buffer, the map's growth and a move.
    std::string many = R"({"a":1,"\u0061":2)";
    // Each key holds an escape and so needs decoded storage of its own; 40 of them also make the
    // map grow while earlier keys are held.
    for (int k = 0; k < 40; ++k) many += ",\"k\\u00e9" + std::to_string(k) + "\":" + std::to_string(k);
    many += "}";
    ASSERT_TRUE(json::parse_object_into(many, m));
    // After the move only `moved` is used; m is never read again.
    json::ObjectMap moved = std::move(m);
    EXPECT_EQ(moved.size(), 41u);
    EXPECT_EQ(moved.find("a")->as_number()->raw_u64(), 2u);
    for (int k = 0; k < 40; ++k)
        EXPECT_EQ(moved.find("k\u00e9" + std::to_string(k))->as_number()->raw_u64(), std::uint64_t(k)) << k;
    // Reused after clear(): nothing of the previous text remains.
    ASSERT_TRUE(json::parse_object_into(R"({"b":1})", moved));
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved.find("a"), nullptr);
}

// NUL is refused because the key could not be stored as PostgreSQL text; the error carries an
// SQLSTATE, a detail and a hint besides the message.
TEST(JsonObservation, NulInKeysIsExplained) {
    json::ObjectMap m;
    // NUL cannot be in a text at all: the message shows it printably.
    auto nul = json::parse_object_into(R"({"a":1,"\u0000":2})", m);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().sqlstate(), zeb::sqlstate::kInvalidTextRepresentation);
    EXPECT_EQ(nul.error().message(), R"(invalid type: string "\0", expected a borrowed string at line 1 column 15)");
    EXPECT_NE(nul.error().detail().find("NUL character (code 0), which no PostgreSQL text can contain"), std::string::npos)
        << nul.error().detail();
    EXPECT_EQ(nul.error().hint(), "Remove the NUL character from the name.");
}

// format_f64 writes the fewest digits that read back to the same double, keeping ".0" on whole
// values so they stay floats. The table places the switch to exponent form: 1e15 is still written
// in full but 1e16 is not, 0.00001 in full but 0.000001 as 1e-6. Exponents carry no '+', and
// non-finite values become null.
TEST(JsonWriter, DoublesInShortestFormThatReadsBack) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {18.0, "18.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e20, "1.5e20"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::format_f64(c.v), c.text) << c.v;
    // Every finite value written reads back to itself.
    for (double v : {0.1, 2.0 / 3.0, 1e-300, 6.02214076e23, 9007199254740993.0, 4.35e-5, 1e21, 12345678.9}) {
        // Parsing the written text must give back the exact double, including values near the ends
        // of the exponent range and one past 2^53.
        auto r = json::parse(json::format_f64(v));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->as_number()->as_f64(), v);
    }
}

TEST(JsonWriter, CompactWithEscapes) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.u64(1);
    w.i64(-2);
    w.f64(2.5);
    w.null();
    w.boolean(true);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.key("s\"");
    w.string("q\"\\\n\t\x01/\xc3\xa9");
    w.end_object();
    EXPECT_EQ(out, R"({"a":[1,-2,2.5,null,true,{},[]],"s\"":"q\"\\\n\t\u0001/é"})");
}

TEST(JsonWriter, ValuesRoundTrip) {
    const std::string text = R"({"a":[1,-2,2.5,null,true,false,"x\ny"],"b":{"c":{}},"a":[]})";
    auto r = json::parse(text);
    ASSERT_TRUE(r);
    // Writing the parsed tree reproduces the input byte for byte, so duplicate keys and member
    // order survive, and 2.5 keeps its short form.
    EXPECT_EQ(json::to_string(*r), text);
}

// Observations are read by a quick pass for the common case and by the full
// reader otherwise: both must give the same members.
TEST(JsonObservation, AgreesWithTheFullReader) {
    // The values cover integer bounds, huge and tiny exponents, -0, escaped and non-ASCII strings,
    // and nesting.
    const char* values[] = {
        "0", "-0", "7", "-7", "1.5", "-1.5e3", "1E-5", "2.5e+2", "0.000001", "123456789012345678",
        "1234567890123456789", "-1234567890123456789", "-9223372036854775808", "-9223372036854775809",
        "9999999999999999999", "-9999999999999999999", "12345678901234567890", "18446744073709551615",
        "18446744073709551616", "1e-400", "5e-324", "1e1234567", "-1e-1234567", "1.7976931348623157e308",
        "true", "false", "null", "\"\"", "\"abc\"", "\"\xc3\xa9t\xc3\xa9\"", "\"a\\nb\"", "\"\\u00e9\"", "[]",
        "[1, [2, {\"a\": null}]]", "{}", "{\"k\": {\"k\": 1}}",
    };
    for (const char* v : values) {
        // The formats put x in a compact object, behind whitespace and a newline, after a
        // duplicate x it must override, and ahead of another member.
        for (const char* fmt : {"{\"x\":%s}", "{ \"a\" : 1 , \"x\" :\n%s }", "{\"x\":0,\"x\":%s}", "{\"x\":%s,\"y\":true}"}) {
            // 256 bytes holds the longest value in any of the formats.
            char text[256];
            std::snprintf(text, sizeof text, fmt, v);
            json::ObjectMap m;
            auto r = json::parse_object_into(text, m);
            auto full = json::parse(text);
            // Both readers must accept or reject the same text, and when they reject it the
            // messages must be identical.
            ASSERT_EQ(bool(r), bool(full)) << text;
            if (!r) {
                EXPECT_EQ(r.error().message(), full.error().message()) << text;
                continue;
            }
            const json::ValueRef* x = m.find("x");
            const json::Value* fx = full->find("x");
            ASSERT_NE(x, nullptr) << text;
            ASSERT_NE(fx, nullptr) << text;
            EXPECT_EQ(x->kind(), fx->kind()) << text;
            // raw() must be exactly the inserted value, with no surrounding whitespace or comma.
            EXPECT_EQ(x->raw(), v) << text;
            if (fx->as_number()) {
                EXPECT_EQ(*x->as_number(), *fx->as_number()) << text;
                // Number equality ignores the sign of zero, so signbit is compared separately for
                // "-0" and the like.
                EXPECT_EQ(std::signbit(x->as_number()->as_f64()), std::signbit(fx->as_number()->as_f64())) << text;
            }
            if (fx->as_bool()) {
                EXPECT_EQ(x->as_bool(), std::optional<bool>(*fx->as_bool())) << text;
            }
        }
    }
}

// Pretty text puts every member on its own line, indented two spaces per level, with ": " after
// keys. Empty arrays and objects stay on one line, a lone scalar is written bare, and there is no
// trailing newline.
TEST(JsonWriter, PrettyTextIndentsEveryLevel) {
    auto v = json::parse(R"({"a":[1,{"b":null,"c":"x\"y"}],"e":[],"f":{},"g":-2.5})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(json::to_pretty_string(v.value()),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": null,\n"
              "      \"c\": \"x\\\"y\"\n"
              "    }\n"
              "  ],\n"
              "  \"e\": [],\n"
              "  \"f\": {},\n"
              "  \"g\": -2.5\n"
              "}");
    EXPECT_EQ(json::to_pretty_string(json::Value(true)), "true");
    // The pretty text reads back to the same value.
    auto back = json::parse(json::to_pretty_string(v.value(), 4));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), v.value());
}
