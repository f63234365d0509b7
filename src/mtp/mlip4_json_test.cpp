/*
 * Unit tests that fix the reader's observable behaviour: the exact message and byte offset for
 * each kind of malformed text, the lenient forms it accepts, string escapes, member order and
 * repeated keys, the depth and value-count limits, the typed reads and independence from the
 * process locale. Most cases go through json_parse_document; the value-limit test drives
 * json_parse_value with its own cursor so it can lower max_values.
 */
#include "mtp/mlip4_json.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;

// Message of the std::invalid_argument thrown while parsing the whole text; the tests compare it
// with the empty string for a text that must parse.
std::string syntax_error(const std::string& text) {
    return invalid_argument_message([&] { json_parse_document(text); });
}

TEST(Mlip4Json, SyntaxMessagesWithTheirBytePositions) {
    struct Case {
        std::string text, expected;
    };
    const std::string p = "invalid MLIP-4 JSON at byte ";
    // Each byte is where the cursor stood at the failure: in "[1 2]" the array reader skips the
    // space and finds '2' at byte 3 where a comma was expected, and in "1.5.2" the number stops at
    // the second '.', byte 3, which is then trailing.
    const Case cases[] = {
        {"", p + "0: unexpected end of input"},
        {"  \n\t\r ", p + "6: unexpected end of input"},
        {"[1 2]", p + "3: expected ','"},
        {"[1,", p + "3: unexpected end of input"},
        {"[1", p + "2: expected ','"},
        {"[1,]", p + "3: expected a number"},
        {"{\"a\":1,}", p + "7: expected '\"'"},
        {"{\"a\" 1}", p + "5: expected ':'"},
        {"{\"a\":1 \"b\":2}", p + "7: expected ','"},
        {"{\"a\":1", p + "6: expected ','"},
        {"{1:2}", p + "1: expected '\"'"},
        {"{", p + "1: expected '\"'"},
        {"tru", p + "0: invalid literal"},
        {"[ nan]", p + "2: invalid literal"},
        {"falsy", p + "0: invalid literal"},
        {"truex", p + "4: trailing characters"},
        {"{} {}", p + "3: trailing characters"},
        {"-", p + "1: invalid number"},
        {"1e", p + "2: invalid number"},
        {"[1e+]", p + "4: invalid number"},
        {"e5", p + "2: invalid number"},
        {"1e400", p + "5: invalid number"},
        {"-1e400", p + "6: invalid number"},
        {".", p + "1: invalid number"},
        {"Infinity", p + "0: expected a number"},
        {"[NaN]", p + "1: expected a number"},
        {"]", p + "0: expected a number"},
        {"\"abc", p + "4: unterminated string"},
        {"\"ab\\", p + "4: unterminated string escape"},
        {"\"\\u12", p + "3: short unicode escape"},
        {"[\"\\q\"]", p + "4: invalid string escape"},
        {"1.5.2", p + "3: trailing characters"},
    };
    for (const Case& c : cases) EXPECT_EQ(syntax_error(c.text), c.expected) << "text: " << c.text;
}

TEST(Mlip4Json, AcceptedTextsAndTheirValues) {
    EXPECT_EQ(json_parse_document(" { \n } ").kind, Mlip4JsonValue::object_kind);
    const Mlip4JsonValue empty = json_parse_document("[ \t]");
    EXPECT_EQ(empty.kind, Mlip4JsonValue::array_kind);
    EXPECT_TRUE(empty.array.empty());

    // A leading '+', a bare fraction, a missing fraction, leading zeros and exponent forms all
    // parse; 1e-400 underflows to zero and is accepted, unlike 1e400 above.
    const Mlip4JsonValue numbers = json_parse_document("[+1, 5., .5, 007, -0, 1E2, 2e-1, 1e-400]");
    const double expected[] = {1.0, 5.0, 0.5, 7.0, -0.0, 100.0, 0.2, 0.0};
    ASSERT_EQ(numbers.array.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(numbers.array[i].kind, Mlip4JsonValue::number_kind);
        EXPECT_EQ(numbers.array[i].number, expected[i]) << i;
    }
    // -0 compares equal to 0, so the sign of zero needs its own check.
    EXPECT_TRUE(std::signbit(numbers.array[4].number));

    const Mlip4JsonValue literals = json_parse_document("[true,false,null]");
    EXPECT_EQ(literals.array[0].kind, Mlip4JsonValue::boolean_kind);
    EXPECT_TRUE(literals.array[0].boolean);
    EXPECT_FALSE(literals.array[1].boolean);
    EXPECT_EQ(literals.array[2].kind, Mlip4JsonValue::null_kind);
}

TEST(Mlip4Json, StringEscapesAndRawBytes) {
    const Mlip4JsonValue v = json_parse_document("[\"\\u00e9x\", \"a\\\"\\/\\\\\\b\\f\\n\\r\\t\", \"l1\nl2\", \"\xc3\xa9\"]");
    EXPECT_EQ(v.array[0].string, "?x");
    EXPECT_EQ(v.array[1].string, std::string("a\"/\\\b\f\n\r\t"));
    EXPECT_EQ(v.array[2].string, "l1\nl2");
    EXPECT_EQ(v.array[3].string, "\xc3\xa9");
    // The four bytes after \u are not checked to be hexadecimal.
    EXPECT_EQ(json_parse_document("\"\\uzzzz\"").string, "?");
    // A NUL byte inside a string is kept.
    EXPECT_EQ(json_parse_document(std::string("\"a\0b\"", 5)).string, std::string("a\0b", 3));
}

TEST(Mlip4Json, RepeatedKeyKeepsTheFirstValueAndKeysAreOrderedBytewise) {
    // Byte order puts 'B' (0x42) before 'a' and 'b' and the byte 0xc3 last; of the two "a" members
    // only the first, with value 1, is kept.
    const Mlip4JsonValue v = json_parse_document("{\"b\": 1, \"a\": 1, \"a\": 2, \"\xc3\": 3, \"B\": 4}");
    ASSERT_EQ(v.object.size(), 4u);
    EXPECT_EQ(v.object[0].key, "B");
    EXPECT_EQ(v.object[1].key, "a");
    EXPECT_EQ(v.object[2].key, "b");
    EXPECT_EQ(v.object[3].key, "\xc3");  // bytes compare unsigned
    EXPECT_EQ(json_get_member(v, "a").number, 1.0);
    EXPECT_EQ(json_get_member(v, "\xc3").number, 3.0);
    EXPECT_EQ(invalid_argument_message([&] { json_get_member(v, "c"); }), "MLIP-4 JSON is missing key 'c'");
    // Not an object: no members at all.
    EXPECT_EQ(invalid_argument_message([&] { json_get_member(json_parse_document("[1]"), "a"); }),
              "MLIP-4 JSON is missing key 'a'");
}

// Exactly mlip4_json_max_depth nested arrays still parse; 200000 levels must fail at the first
// bracket past the limit instead of exhausting the stack. An object level is the five bytes {"k":
// so its too-deep brace sits at byte 512 × 5 = 2560.
TEST(Mlip4Json, DeepNestingIsRefusedAtTheByteOfTheTooDeepBracket) {
    const int limit = mlip4_json_max_depth;
    std::string ok(limit, '[');
    ok += std::string(limit, ']');
    EXPECT_EQ(syntax_error(ok), "");
    for (const char open : {'[', '{'}) {
        std::string deep;
        for (int i = 0; i < 200000; ++i) deep += open == '[' ? "[" : "{\"k\":";
        EXPECT_EQ(syntax_error(deep), "invalid MLIP-4 JSON at byte " +
                                          std::to_string(open == '[' ? limit : limit * 5) + ": nesting too deep");
    }
}

TEST(Mlip4Json, TooManyValuesAreRefused) {
    // The whole document counts: the array itself and each element, nested ones included.
    const std::string text = "[0,[1,2],{\"k\":3}]";
    // The text holds exactly 7 values, so only limit 7 parses; each smaller limit fails at the
    // first byte of value limit + 1.
    for (int limit = 1; limit <= 7; ++limit) {
        Mlip4JsonCursor cursor(text);
        cursor.max_values = limit;
        const std::string message = invalid_argument_message([&] { json_parse_value(cursor); });
        if (limit == 7) {
            EXPECT_EQ(message, "");
            continue;
        }
        // Values start at bytes 0 ([), 1 (0), 3 ([), 4 (1), 6 (2), 9 ({) and 14 (3); the key "k"
        // is not a value.
        const int at[] = {1, 3, 4, 6, 9, 14};  // the byte of value number limit + 1
        EXPECT_EQ(message, "invalid MLIP-4 JSON at byte " + std::to_string(at[limit - 1]) + ": too many values");
    }
}

TEST(Mlip4Json, TypedReads) {
    // Index 4 is one past the int32 maximum, 8 and 9 are halves, 10 is integral but out of range
    // and 11 is negative zero.
    const Mlip4JsonValue v = json_parse_document(
        "[1.5, 3, -2147483648, 2147483647, 2147483648, true, \"s\", null, 2.5, -2.5, 1e300, -0.0]");
    const auto& a = v.array;
    EXPECT_EQ(json_number(a[0]), 1.5);
    EXPECT_EQ(json_integer(a[1]), 3);
    EXPECT_EQ(json_integer(a[2]), -2147483647 - 1);
    EXPECT_EQ(json_integer(a[3]), 2147483647);
    EXPECT_EQ(json_integer(a[11]), 0);
    struct Refusal {
        int index;
        int read;  // 0 number, 1 integer, 2 string, 3 boolean
        const char* message;
    };
    // json_integer calls json_number first, so a boolean read as an integer (index 5) gets the
    // finite-number message, not the integer one.
    const Refusal refusals[] = {
        {0, 1, "MLIP-4 JSON value is not an integer"},   {4, 1, "MLIP-4 JSON value is not an integer"},
        {8, 1, "MLIP-4 JSON value is not an integer"},   {9, 1, "MLIP-4 JSON value is not an integer"},
        {10, 1, "MLIP-4 JSON value is not an integer"},  {5, 1, "MLIP-4 JSON value is not a finite number"},
        {5, 0, "MLIP-4 JSON value is not a finite number"}, {6, 0, "MLIP-4 JSON value is not a finite number"},
        {7, 0, "MLIP-4 JSON value is not a finite number"}, {1, 2, "MLIP-4 JSON value is not a string"},
        {1, 3, "MLIP-4 JSON value is not a boolean"},    {7, 3, "MLIP-4 JSON value is not a boolean"},
    };
    for (const Refusal& r : refusals) {
        const Mlip4JsonValue& x = a[r.index];
        EXPECT_EQ(invalid_argument_message([&] {
                      if (r.read == 0) json_number(x);
                      if (r.read == 1) json_integer(x);
                      if (r.read == 2) json_string(x);
                      if (r.read == 3) json_boolean(x);
                  }),
                  r.message)
            << r.index << " " << r.read;
    }
    EXPECT_EQ(json_string(a[6]), "s");
    EXPECT_TRUE(json_boolean(a[5]));
    EXPECT_TRUE(json_elements(a[6]).empty());  // not an array: no elements
}

TEST(Mlip4Json, NumbersAreReadInTheClassicLocaleWhateverTheProcessLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because the pointer setlocale returns may be overwritten by the next
    // setlocale call, and the restore below needs it intact.
    const std::string saved = old ? old : "C";
    // A locale with a decimal comma, where one is installed; the test holds either way.
    const bool changed = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    const Mlip4JsonValue v = json_parse_document("[2.5, 1e-3]");
    // Restored right after parsing, so the expectations and every later test run in the saved
    // locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(v.array[0].number, 2.5) << "locale changed: " << changed;
    EXPECT_EQ(v.array[1].number, 1e-3);
}

}  // namespace
}  // namespace orbiquant
