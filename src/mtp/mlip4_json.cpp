/*
 * Recursive-descent parsing of JSON text into an Mlip4JsonValue tree, driven by one
 * Mlip4JsonCursor that carries the byte position, the nesting depth and the count of values read
 * so far. json_parse_document skips white space and hands the first value to json_parse_value,
 * which picks the string, number, literal, array or object reader by the first byte; arrays and
 * objects call back into json_parse_value for their elements. Every syntax error goes through
 * throw_mlip4_json_error, so its message carries the cursor position at the moment of failure. The
 * typed readers at the end check an already built value and throw std::invalid_argument with fixed
 * messages.
 */
#include "mtp/mlip4_json.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/file_reading.hpp"

namespace orbiquant {
namespace {

bool is_white(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts the value before checking, so a document may hold exactly max_values values: with a limit
// of 7 the seventh value passes and an eighth throws at its first byte.
void count_value(Mlip4JsonCursor& cursor) {
    if (++cursor.values > cursor.max_values) throw_mlip4_json_error(cursor, "too many values");
}

// Scoped nesting counter: each array or object reader holds one for its whole body, so depth
// equals the number of open containers. The check runs before the increment, so depths 1 to
// mlip4_json_max_depth are allowed and the next bracket throws while the cursor still points at
// it; the destructor undoes the increment on every exit, a thrown error included. Copying is
// deleted so one increment is never undone twice.
class DepthGuard {
public:
    explicit DepthGuard(Mlip4JsonCursor& cursor) : cursor_(cursor) {
        if (cursor_.depth >= mlip4_json_max_depth) throw_mlip4_json_error(cursor_, "nesting too deep");
        ++cursor_.depth;
    }
    ~DepthGuard() { --cursor_.depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    Mlip4JsonCursor& cursor_;
};

// Opening double quote at pos; the decoded bytes up to the closing one.
std::string parse_string(Mlip4JsonCursor& cursor) {
    const std::string& text = cursor.text;
    const std::size_t size = text.size();
    // Steps past the opening quote without checking it: both callers have already seen it at pos.
    ++cursor.pos;
    std::string out;
    while (cursor.pos < size) {
        const char c = text[cursor.pos++];
        if (c == '"') return out;
        // Any byte other than a quote or a backslash is copied as is, so raw newlines, control
        // bytes, NUL and multi-byte UTF-8 sequences pass through unchanged.
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash as the last byte reports the position just past it: the four bytes quote, a,
        // b, backslash fail at byte 4.
        if (cursor.pos >= size) throw_mlip4_json_error(cursor, "unterminated string escape");
        const char e = text[cursor.pos++];
        switch (e) {
            case '"': case '/': case '\\': out.push_back(e); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                // The code point is not decoded: one '?' stands for it.
                if (size - cursor.pos < 4) throw_mlip4_json_error(cursor, "short unicode escape");
                // The length test above cannot wrap because pos never exceeds size at that point;
                // the four skipped bytes are taken whatever they are.
                cursor.pos += 4;
                out.push_back('?');
                break;
            default: throw_mlip4_json_error(cursor, "invalid string escape");
        }
    }
    // Reached only when the text ends before a closing quote, so pos equals the text size: quote,
    // a, b, c fails at byte 4.
    throw_mlip4_json_error(cursor, "unterminated string");
}

// Scans the longest prefix shaped like an optional sign, digits, an optional '.' with digits and
// an optional exponent, then lets strtod_l judge that span. Every part is optional, so "5.", ".5"
// and "+1" are accepted, while a bare "-", "." or "e5" is consumed and then refused by strtod_l as
// an invalid number at the end of the span (e5 at byte 2).
double parse_number(Mlip4JsonCursor& cursor) {
    const std::string& text = cursor.text;
    const std::size_t size = text.size();
    const std::size_t start = cursor.pos;
    std::size_t p = start;
    if (p < size && (text[p] == '+' || text[p] == '-')) ++p;
    while (p < size && is_digit(text[p])) ++p;
    if (p < size && text[p] == '.') {
        ++p;
        while (p < size && is_digit(text[p])) ++p;
    }
    if (p < size && (text[p] == 'e' || text[p] == 'E')) {
        ++p;
        if (p < size && (text[p] == '+' || text[p] == '-')) ++p;
        while (p < size && is_digit(text[p])) ++p;
    }
    // Only a first byte that matches none of the parts leaves p at start, as for "]" or
    // "Infinity", reported at their first byte.
    if (p == start) throw_mlip4_json_error(cursor, "expected a number");
    // The cursor moves before conversion, so an invalid number is reported at the byte after it,
    // e.g. "1e400" at byte 5.
    cursor.pos = p;
    const std::string digits = text.substr(start, p - start);
    char* end = nullptr;
    // The locale from c_locale() makes '.' the decimal point whatever the process locale is;
    // strtod_l must consume the whole span, and an overflow to infinity is refused while an
    // underflow such as 1e-400 gives zero and is kept.
    const double value = strtod_l(digits.c_str(), &end, c_locale());
    if (end != digits.c_str() + digits.size() || !is_finite_value(value)) {
        throw_mlip4_json_error(cursor, "invalid number");
    }
    return value;
}

bool literal_at(const std::string& text, std::size_t pos, const char* word) {
    const std::size_t n = std::strlen(word);
    // The size test comes first so compare never reads past the text; pos is below the size
    // whenever this is called, so the subtraction does not wrap.
    return text.size() - pos >= n && text.compare(pos, n, word) == 0;
}

// After each element either ']' closes the array or a comma must follow, so "[1,]" fails in the
// number reader at the ']' and "[1" fails with "expected ','" at byte 2, the end of the text.
Mlip4JsonValue parse_array(Mlip4JsonCursor& cursor) {
    DepthGuard guard(cursor);
    json_expect_char(cursor, '[');
    Mlip4JsonValue value;
    value.kind = Mlip4JsonValue::array_kind;
    json_skip_white(cursor);
    if (cursor.pos < cursor.text.size() && cursor.text[cursor.pos] == ']') {
        ++cursor.pos;
        return value;
    }
    for (;;) {
        value.array.push_back(json_parse_value(cursor));
        json_skip_white(cursor);
        if (cursor.pos < cursor.text.size() && cursor.text[cursor.pos] == ']') {
            ++cursor.pos;
            return value;
        }
        json_expect_char(cursor, ',');
    }
}

}  // namespace

const Mlip4JsonValue* Mlip4JsonValue::find(const std::string& key) const {
    // Binary search is valid because json_parse_object leaves object sorted by key with no
    // repeats; a value that is not an object has no members and always yields null.
    const auto it = std::lower_bound(object.begin(), object.end(), key,
                                     [](const Mlip4JsonMember& m, const std::string& k) { return m.key < k; });
    if (it == object.end() || it->key != key) return nullptr;
    return &it->value;
}

void throw_mlip4_json_error(const Mlip4JsonCursor& cursor, const std::string& message) {
    throw std::invalid_argument("invalid MLIP-4 JSON at byte " + std::to_string(cursor.pos) + ": " + message);
}

void json_skip_white(Mlip4JsonCursor& cursor) {
    while (cursor.pos < cursor.text.size() && is_white(cursor.text[cursor.pos])) ++cursor.pos;
}

void json_expect_char(Mlip4JsonCursor& cursor, char c) {
    // White space is skipped first, so a failure is reported at the first non-white byte or at the
    // text size.
    json_skip_white(cursor);
    if (cursor.pos >= cursor.text.size() || cursor.text[cursor.pos] != c) {
        throw_mlip4_json_error(cursor, std::string("expected '") + c + "'");
    }
    ++cursor.pos;
}

Mlip4JsonValue json_parse_value(Mlip4JsonCursor& cursor) {
    json_skip_white(cursor);
    const std::string& text = cursor.text;
    if (cursor.pos >= text.size()) throw_mlip4_json_error(cursor, "unexpected end of input");
    // Counting happens before the kind is known, so each array or object counts as one value
    // besides its elements, while object keys, read directly by parse_string, are not counted.
    count_value(cursor);
    Mlip4JsonValue value;
    switch (text[cursor.pos]) {
        case '"':
            value.kind = Mlip4JsonValue::string_kind;
            value.string = parse_string(cursor);
            return value;
        case '[': return parse_array(cursor);
        case '{': return json_parse_object(cursor);
        case 't':
            // Only the word itself is checked; what follows is left to the caller, so "truex"
            // reads true here and then fails with trailing characters at byte 4.
            if (!literal_at(text, cursor.pos, "true")) throw_mlip4_json_error(cursor, "invalid literal");
            cursor.pos += 4;
            value.kind = Mlip4JsonValue::boolean_kind;
            value.boolean = true;
            return value;
        case 'f':
            if (!literal_at(text, cursor.pos, "false")) throw_mlip4_json_error(cursor, "invalid literal");
            cursor.pos += 5;
            value.kind = Mlip4JsonValue::boolean_kind;
            return value;
        case 'n':
            if (!literal_at(text, cursor.pos, "null")) throw_mlip4_json_error(cursor, "invalid literal");
            cursor.pos += 4;
            return value;
        default:
            // Any first byte that starts no string, container or literal lands here, so stray
            // bytes are reported by the number reader.
            value.kind = Mlip4JsonValue::number_kind;
            value.number = parse_number(cursor);
            return value;
    }
}

Mlip4JsonValue json_parse_object(Mlip4JsonCursor& cursor) {
    DepthGuard guard(cursor);
    json_expect_char(cursor, '{');
    Mlip4JsonValue value;
    value.kind = Mlip4JsonValue::object_kind;
    const std::string& text = cursor.text;
    json_skip_white(cursor);
    if (cursor.pos < text.size() && text[cursor.pos] == '}') {
        ++cursor.pos;
        return value;
    }
    // Members are gathered in document order, then ordered by key; of a repeated key the
    // first occurrence stays.
    std::vector<Mlip4JsonMember>& members = value.object;
    for (;;) {
        json_skip_white(cursor);
        // Each key must start with a quote after '{' or ',', so the trailing comma in {"a":1,}
        // fails with "expected '\"'" at the '}', byte 7.
        if (cursor.pos >= text.size() || text[cursor.pos] != '"') throw_mlip4_json_error(cursor, "expected '\"'");
        Mlip4JsonMember member;
        member.key = parse_string(cursor);
        json_expect_char(cursor, ':');
        member.value = json_parse_value(cursor);
        members.push_back(std::move(member));
        json_skip_white(cursor);
        if (cursor.pos < text.size() && text[cursor.pos] == '}') {
            ++cursor.pos;
            break;
        }
        if (cursor.pos >= text.size() || text[cursor.pos] != ',') throw_mlip4_json_error(cursor, "expected ','");
        ++cursor.pos;
    }
    // stable_sort keeps equal keys in document order and unique keeps the first of each run, so
    // {"b":1,"a":1,"a":2} becomes a:1, b:1; find's binary search relies on this order.
    std::stable_sort(members.begin(), members.end(),
                     [](const Mlip4JsonMember& a, const Mlip4JsonMember& b) { return a.key < b.key; });
    members.erase(std::unique(members.begin(), members.end(),
                              [](const Mlip4JsonMember& a, const Mlip4JsonMember& b) { return a.key == b.key; }),
                  members.end());
    return value;
}

Mlip4JsonValue json_parse_document(const std::string& text) {
    Mlip4JsonCursor cursor(text);
    json_skip_white(cursor);
    Mlip4JsonValue value = json_parse_value(cursor);
    json_skip_white(cursor);
    // pos reaches the size only when nothing but white space follows the value, e.g. "{} {}" stops
    // at byte 3.
    if (cursor.pos != text.size()) throw_mlip4_json_error(cursor, "trailing characters");
    return value;
}

const Mlip4JsonValue& json_get_member(const Mlip4JsonValue& value, const std::string& key) {
    const Mlip4JsonValue* member = value.find(key);
    if (!member) throw std::invalid_argument("MLIP-4 JSON is missing key '" + key + "'");
    return *member;
}

double json_number(const Mlip4JsonValue& value) {
    if (value.kind != Mlip4JsonValue::number_kind || !is_finite_value(value.number)) {
        throw std::invalid_argument("MLIP-4 JSON value is not a finite number");
    }
    return value.number;
}

std::int32_t json_integer(const Mlip4JsonValue& value) {
    const double x = json_number(value);
    // round(x) != x refuses fractions such as 2.5, and the range test refuses integral values
    // beyond int32 such as 2147483648 or 1e300 with the same message; -0.0 passes and converts to
    // 0.
    if (std::round(x) != x || !double_fits(x, -2147483648.0, 2147483647.0)) {
        throw std::invalid_argument("MLIP-4 JSON value is not an integer");
    }
    return static_cast<std::int32_t>(x);
}

const std::string& json_string(const Mlip4JsonValue& value) {
    if (value.kind != Mlip4JsonValue::string_kind) throw std::invalid_argument("MLIP-4 JSON value is not a string");
    return value.string;
}

bool json_boolean(const Mlip4JsonValue& value) {
    if (value.kind != Mlip4JsonValue::boolean_kind) throw std::invalid_argument("MLIP-4 JSON value is not a boolean");
    return value.boolean;
}

}  // namespace orbiquant
