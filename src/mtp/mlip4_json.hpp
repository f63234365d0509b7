#pragma once
// The small JSON reader of MLIP-4 potential files: a tree of values, byte-offset syntax
// messages ("invalid MLIP-4 JSON at byte N: ..."), member lookup. Lenient in a few places
// (leading '+', "5.", ".5", duplicate keys keep the first value) and bounded everywhere
// else: nesting depth and the number of values are limited so that hostile text ends in
// an error of the composed form, never in stack or memory exhaustion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orbiquant {

struct Mlip4JsonMember;

struct Mlip4JsonValue {
    enum Kind : std::int32_t { null_kind = 0, boolean_kind = 1, number_kind = 2, string_kind = 3, array_kind = 4,
                               object_kind = 5 };
    std::int32_t kind = null_kind;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    std::vector<Mlip4JsonValue> array;
    // Members ordered by byte-wise key comparison, one per key (the first occurrence).
    std::vector<Mlip4JsonMember> object;

    // The member named key, or null when there is none (or this is not an object).
    const Mlip4JsonValue* find(const std::string& key) const;
};

struct Mlip4JsonMember {
    std::string key;
    Mlip4JsonValue value;
};

// Deeper nesting of arrays and objects is refused with "nesting too deep".
constexpr int mlip4_json_max_depth = 512;
// More values in one document are refused with "too many values"; bounds the tree's memory
// to a small multiple of this count whatever the text looks like.
constexpr std::int64_t mlip4_json_max_values = std::int64_t(1) << 22;

struct Mlip4JsonCursor {
    const std::string& text;  // held by the caller, not copied
    std::size_t pos = 0;
    int depth = 0;
    std::int64_t values = 0;
    std::int64_t max_values = mlip4_json_max_values;

    explicit Mlip4JsonCursor(const std::string& t) : text(t) {}
};

[[noreturn]] void throw_mlip4_json_error(const Mlip4JsonCursor& cursor, const std::string& message);

void json_skip_white(Mlip4JsonCursor& cursor);
void json_expect_char(Mlip4JsonCursor& cursor, char c);
Mlip4JsonValue json_parse_value(Mlip4JsonCursor& cursor);
Mlip4JsonValue json_parse_object(Mlip4JsonCursor& cursor);

// A whole document: white space, one value, white space, then the end of the text
// ("trailing characters" otherwise).
Mlip4JsonValue json_parse_document(const std::string& text);

// Member `key` of an object; std::invalid_argument "MLIP-4 JSON is missing key '<key>'".
const Mlip4JsonValue& json_get_member(const Mlip4JsonValue& value, const std::string& key);

// Typed reads of the potential document.
// A number of absolute value at most the largest double: "MLIP-4 JSON value is not a finite number".
double json_number(const Mlip4JsonValue& value);
// A finite number equal to its rounding (half away from zero) within int32: "MLIP-4 JSON value is
// not a finite number" first, else "MLIP-4 JSON value is not an integer".
std::int32_t json_integer(const Mlip4JsonValue& value);
// "MLIP-4 JSON value is not a string".
const std::string& json_string(const Mlip4JsonValue& value);
// "MLIP-4 JSON value is not a boolean".
bool json_boolean(const Mlip4JsonValue& value);
// The elements of an array; any other kind reads as no elements.
inline const std::vector<Mlip4JsonValue>& json_elements(const Mlip4JsonValue& value) { return value.array; }

}  // namespace orbiquant
