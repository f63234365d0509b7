/*
 * Parses NEP model text into a NepModel. A LineCursor walks the kept lines, and the header,
 * cutoff, n_max, basis_size, l_max and ANN lines are read in that fixed order. Every remaining
 * token is then parsed as a locale-independent double. The network parameters come first in that
 * value block and are only counted, so the radial coefficients, angular coefficients and
 * descriptor scales are sliced out after them. Every size taken from the file goes through checked
 * 64-bit arithmetic and is compared with the values actually present before anything is sized by
 * it. Pair cutoffs are then averaged per type pair, and the coefficients are re-laid so that each
 * pair's block is contiguous.
 */
#include "nep/nep_model.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/file_reading.hpp"

namespace orbiquant {

namespace {

// Symbols are indexed by atomic number minus one, hydrogen through plutonium. The lookup compares
// them exactly, so case matters.
constexpr const char* kElements[94] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu",
};

// Both overloads raise std::invalid_argument, the exception the reader uses for every format
// error.
[[noreturn]] void format_error(const char* message) { throw std::invalid_argument(message); }

[[noreturn]] void format_error(const std::string& message) { throw std::invalid_argument(message); }

// Text from the file as a message can carry it: a message becomes a Python str, so bytes other
// than printable ASCII are written \xHH (raw, a byte that is not UTF-8 would hide the message).
std::string printable(std::string_view text) {
    // Each escaped byte writes its high nibble and then its low one, so a tab becomes \x09. The
    // backslash itself is escaped too, so a literal backslash from the file cannot be read as the
    // start of an escape.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// White space as the C locale's isspace sees it, so that tokens never start with
// anything the number conversions would skip.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The message is "invalid <what>: <token>", with the token appended raw rather than through
// printable. A token holding a NUL keeps it inside the string, although what() stops there.
[[noreturn]] void invalid_number(const char* what, std::string_view token) {
    std::string message = "invalid ";
    message += what;
    message += ": ";
    message.append(token.data(), token.size());
    throw std::invalid_argument(message);
}

// `buffer` is reused between calls so that the parameter block allocates nothing per token.
double parse_double_into(std::string& buffer, std::string_view token, const char* what) {
    // The token is copied so that strtod_l sees a NUL-terminated string, which a string_view does
    // not guarantee.
    buffer.assign(token.data(), token.size());
    // Converting under the C locale makes '.' the decimal point whatever the process locale is.
    const locale_t locale = c_locale();
    if (locale == static_cast<locale_t>(nullptr)) throw std::runtime_error("could not create the C locale");
    const char* begin = buffer.c_str();
    char* end = nullptr;
    // errno is saved and restored, so the caller's value survives and only an ERANGE set by this
    // call counts.
    const int saved = errno;
    errno = 0;
    const double value = strtod_l(begin, &end, locale);
    // ERANGE from strtod_l marks overflow and, for results that lose precision near zero,
    // underflow. Either way the token is refused, so 1e309 and 1e-310 both fail.
    const bool out_of_range = errno == ERANGE;
    errno = saved;
    if (end == begin || out_of_range) invalid_number(what, token);
    // The whole token must be consumed. "1.5." stops one character short and "5\0" stops at the
    // NUL, so both are refused.
    if (static_cast<std::size_t>(end - begin) != buffer.size()) invalid_number(what, token);
    // Infinities and NaNs convert without an error and are refused here, so every stored parameter
    // is finite.
    if (!std::isfinite(value)) invalid_number(what, token);
    return value;
}

// Kept lines one after another: comments dropped, split at white space, lines without
// tokens skipped. Each raw line is bounded before it is looked at.
class LineCursor {
public:
    // text_ is only a view, so the text must outlive the cursor and every token it hands out.
    LineCursor(std::string_view text, std::uint64_t max_line_bytes) : text_(text), max_line_(max_line_bytes) {}

    // The next kept line's tokens into `tokens`; false at the end of the text.
    bool next(std::vector<std::string_view>& tokens) {
        // Lines holding only white space or a comment are skipped. Each pass consumes one raw
        // line, so the loop ends at the text's end.
        while (pos_ < text_.size()) {
            tokens.clear();
            split_line(tokens);
            if (!tokens.empty()) return true;
        }
        // The tokens are cleared at the end so that a caller never sees the last line's tokens
        // again.
        tokens.clear();
        return false;
    }

    // Number of tokens on the remaining lines, without moving this cursor.
    std::uint64_t count_remaining_tokens() const {
        // A copy scans ahead and leaves the caller's position unchanged. The copy still applies
        // the line bound and can throw overflow_error.
        LineCursor copy = *this;
        std::uint64_t count = 0;
        while (copy.pos_ < copy.text_.size()) {
            const std::string_view line = copy.raw_line();
            bool in_token = false;
            for (const char c : line) {
                const bool space = is_space(c);
                // A token starts at each non-space that follows a space or the line start. These
                // are the boundaries split_line uses, so the count equals the number of tokens
                // next will yield.
                if (!space && !in_token) ++count;
                in_token = !space;
            }
        }
        return count;
    }

private:
    // The current raw line without its comment; advances past its newline.
    std::string_view raw_line() {
        const char* start = text_.data() + pos_;
        const std::size_t left = text_.size() - pos_;
        // The last line may end without a newline; it then runs to the text's end.
        const void* newline = std::memchr(start, '\n', left);
        const std::size_t length = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : left;
        // The bound covers the whole raw line, comment included, but not its newline. A 40-byte
        // line passes a limit of 40 and fails a limit of 39.
        if (length > max_line_) throw std::overflow_error("NEP model line is too large");
        // The cursor moves past the newline before the comment is stripped, so the cut comment is
        // never revisited.
        pos_ += length + (newline ? 1 : 0);
        std::string_view line(start, length);
        // Everything from the first '#' on is dropped, even in the middle of what looks like a
        // token.
        const std::size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        return line;
    }

    void split_line(std::vector<std::string_view>& tokens) {
        const std::string_view line = raw_line();
        std::size_t i = 0;
        // Each pass skips a run of spaces and then takes a run of non-spaces. Trailing spaces give
        // an empty run, which is not pushed.
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) ++i;
            const std::size_t begin = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            if (i > begin) tokens.push_back(line.substr(begin, i - begin));
        }
    }

    std::string_view text_;
    std::uint64_t max_line_;
    std::size_t pos_ = 0;
};

// substr clamps to the length of s, so a prefix longer than s simply fails to match.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The compiler builtin reports wraparound, which is raised as "NEP <what> is too large".
std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) throw std::overflow_error(std::string("NEP ") + what + " is too large");
    return out;
}

// Network parameters of the file, counted only to find where the descriptor part begins.
std::uint64_t network_parameter_count(std::int32_t version, std::uint64_t h1, std::uint64_t h2, std::uint64_t d,
                                      std::uint64_t t) {
    // With two layers the count is h1 (d + 1) + h2 (h1 + 2) per type, times T, plus one. With one
    // layer, version 3 has h1 (d + 2) + 1, version 4 has h1 (d + 2) T + 1, and version 5 has (h1
    // (d + 2) + 1) T + 1. For example, h1 2, d 11 and T 2 in version 4 give 2 * 13 * 2 + 1 = 53.
    const char* what = "network";
    if (h2 > 0) {  // two hidden layers (version 4 only)
        const std::uint64_t first = checked_nep_product(h1, d + 1, what);
        const std::uint64_t second = checked_nep_product(h2, h1 + 2, what);
        return checked_sum(checked_nep_product(checked_sum(first, second, what), t, what), 1, what);
    }
    const std::uint64_t per_type = checked_nep_product(h1, d + 2, what);
    if (version == 3) return checked_sum(per_type, 1, what);
    if (version == 4) return checked_sum(checked_nep_product(per_type, t, what), 1, what);
    return checked_sum(checked_nep_product(checked_sum(per_type, 1, what), t, what), 1, what);
}

// Coefficients stored (n (K + 1) + k) T^2 + p in the file, laid out (p (N + 1) + n) (K + 1) + k.
std::vector<double> relayout_pairs(const std::vector<double>& file_order, std::int64_t channels, std::int64_t basis,
                                   std::int64_t pairs) {
    // The output has the input's length, and each element is moved once, so pairs * channels *
    // basis must equal file_order.size(). Example with 2 channels, 3 basis functions and 4 pairs:
    // n 0, k 1, p 1 sits at file index (0 * 3 + 1) * 4 + 1 = 5 and lands at (1 * 2 + 0) * 3 + 1 =
    // 7.
    std::vector<double> out(file_order.size());
    for (std::int64_t p = 0; p < pairs; ++p) {
        for (std::int64_t n = 0; n < channels; ++n) {
            for (std::int64_t k = 0; k < basis; ++k) {
                out[static_cast<std::size_t>((p * channels + n) * basis + k)] =
                    file_order[static_cast<std::size_t>((n * basis + k) * pairs + p)];
            }
        }
    }
    return out;
}

}  // namespace

// This is a linear scan of the 94 symbols. Adding one to the index gives the atomic number, which
// leaves 0 free to mean unknown.
std::int32_t nep_atomic_number(std::string_view symbol) {
    for (std::int32_t z = 0; z < 94; ++z) {
        if (symbol == kElements[z]) return z + 1;
    }
    return 0;
}

// The reader uses this for every size product, so a count from the file never wraps silently.
std::uint64_t checked_nep_product(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) throw std::overflow_error(std::string("NEP ") + what + " is too large");
    return out;
}

std::int32_t parse_nep_int(std::string_view token, const char* what) {
    std::size_t i = 0;
    while (i < token.size() && is_space(token[i])) ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    // A token that is empty or holds only a sign has no digits.
    if (i == token.size()) invalid_number(what, token);
    std::int64_t magnitude = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') invalid_number(what, token);
        magnitude = magnitude * 10 + (c - '0');
        // The check runs after each digit, so magnitude stays below 2^31 * 10 and the int64 cannot
        // overflow. 2^31 itself passes so that -2147483648 is accepted, while +2147483648 fails
        // the check below.
        if (magnitude > std::int64_t(1) << 31) invalid_number(what, token);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) invalid_number(what, token);
    return static_cast<std::int32_t>(value);
}

// A fresh buffer is allocated per call; the parameter block instead reuses one through
// parse_double_into.
double parse_nep_double(std::string_view token, const char* what) {
    std::string buffer;
    return parse_double_into(buffer, token, what);
}

std::shared_ptr<const NepModel> parse_nep_model(std::string_view text, const std::string& path,
                                                const NepReadLimits& limits) {
    auto model = std::make_shared<NepModel>();
    NepModel& m = *model;
    m.model_path = path;
    // Every raw line is held to max_line_bytes, including those read only while counting.
    LineCursor cursor(text, limits.max_line_bytes);
    std::vector<std::string_view> tok;
    // The lines after the header are mandatory, so running out of text is a format error rather
    // than a false return.
    const auto next_line = [&]() {
        if (!cursor.next(tok)) format_error("unexpected end of NEP model");
    };

    // Header: nep<version>[suffix] n_types symbols...
    if (!cursor.next(tok) || tok.size() < 3 || !starts_with(tok[0], "nep")) format_error("invalid NEP model header");
    const std::string_view head = tok[0];
    // Only the single character after "nep" is the version, so "nep4_zbl" reads 4. A bare "nep"
    // gives an empty token and an invalid-number error.
    m.version = parse_nep_int(head.substr(3, 1), "NEP version");
    if (m.version != 3 && m.version != 4 && m.version != 5) format_error("unsupported NEP model version");
    // Variant headers are recognised by a substring anywhere in the first token and refused.
    if (contains(head, "spin") || contains(head, "charge") || contains(head, "dipole") || contains(head, "polar")) {
        format_error("NepCalculator currently supports ordinary NEP descriptors only");
    }
    m.n_types = parse_nep_int(tok[1], "number of NEP atom types");
    // The line must list exactly n_types symbols after the count, no more and no fewer.
    if (m.n_types <= 0 || static_cast<std::int64_t>(tok.size()) != std::int64_t(m.n_types) + 2) {
        format_error("NEP model header has an invalid atom type list");
    }
    const std::int32_t T = m.n_types;
    m.species.reserve(static_cast<std::size_t>(T));
    for (std::int32_t t = 0; t < T; ++t) {
        const std::string_view symbol = tok[static_cast<std::size_t>(t) + 2];
        const std::int32_t z = nep_atomic_number(symbol);
        if (z == 0) format_error("unknown element in NEP model: " + printable(symbol));
        m.species.push_back(z);
        // emplace leaves an existing key untouched. For "H O H", hydrogen maps to type 0 while
        // species still records three entries.
        m.type_index_by_number.emplace(z, t);  // a repeated symbol keeps its first type
    }

    // Optional zbl line (not read), then the cutoffs.
    next_line();
    // A zbl line, when present, must come directly before cutoff, and its values are skipped.
    if (tok[0] == "zbl") next_line();
    if (starts_with(tok[0], "spin_")) format_error("spin NEP descriptors are not supported by NepCalculator");
    if (tok[0] != "cutoff") format_error("NEP model is missing cutoff");
    m.type_radial_cutoffs.resize(static_cast<std::size_t>(T));
    m.type_angular_cutoffs.resize(static_cast<std::size_t>(T));
    // Five tokens mean one radial and one angular cutoff shared by all types, and the two trailing
    // values are not read. Otherwise each type gives its own pair: "cutoff 5 4 6 3 30 100" for two
    // types sets radial 5 and 6 and angular 4 and 3. With one type, both forms have five tokens
    // and agree.
    if (tok.size() == 5) {
        const double radial = parse_nep_double(tok[1], "radial cutoff");
        const double angular = parse_nep_double(tok[2], "angular cutoff");
        std::fill(m.type_radial_cutoffs.begin(), m.type_radial_cutoffs.end(), radial);
        std::fill(m.type_angular_cutoffs.begin(), m.type_angular_cutoffs.end(), angular);
    } else {
        if (static_cast<std::int64_t>(tok.size()) != 2 * std::int64_t(T) + 3) {
            format_error("NEP cutoff line has an invalid number of values");
        }
        for (std::int32_t t = 0; t < T; ++t) {
            m.type_radial_cutoffs[t] = parse_nep_double(tok[1 + 2 * static_cast<std::size_t>(t)], "radial cutoff");
            m.type_angular_cutoffs[t] = parse_nep_double(tok[2 + 2 * static_cast<std::size_t>(t)], "angular cutoff");
        }
    }
    for (std::int32_t t = 0; t < T; ++t) {
        // The test is written as !(x > 0), so zero and negative cutoffs are refused.
        if (!(m.type_radial_cutoffs[t] > 0.0) || !(m.type_angular_cutoffs[t] > 0.0)) {
            format_error("NEP cutoffs must be positive");
        }
        // The model-wide cutoffs are the largest over all types, 6 and 4 in the two-type example
        // above.
        m.radial_cutoff = t == 0 ? m.type_radial_cutoffs[t] : std::max(m.radial_cutoff, m.type_radial_cutoffs[t]);
        m.angular_cutoff = t == 0 ? m.type_angular_cutoffs[t] : std::max(m.angular_cutoff, m.type_angular_cutoffs[t]);
    }

    next_line();
    if (tok.size() != 3 || tok[0] != "n_max") format_error("invalid NEP n_max line");
    m.n_max_radial = parse_nep_int(tok[1], "radial n_max");
    m.n_max_angular = parse_nep_int(tok[2], "angular n_max");

    next_line();
    if (tok.size() != 3 || tok[0] != "basis_size") format_error("invalid NEP basis_size line");
    m.basis_size_radial = parse_nep_int(tok[1], "radial basis size");
    m.basis_size_angular = parse_nep_int(tok[2], "angular basis size");

    next_line();
    if (tok.size() < 4 || tok[0] != "l_max") format_error("invalid NEP l_max line");
    m.l_max = parse_nep_int(tok[1], "l_max");
    if (m.l_max < 0 || m.l_max > 8) format_error("NEP l_max must be in [0, 8]");
    int flags_set = 0;
    // At most six flags are read. Missing flags stay false, and tokens past the sixth are ignored.
    // A flag counts as set when its integer is non-zero, so "2" and "1" both enable a block.
    for (std::size_t k = 0; k < nep_angular_flag_count && 2 + k < tok.size(); ++k) {
        m.angular_flags[k] = parse_nep_int(tok[2 + k], "NEP angular flag") != 0;
        flags_set += m.angular_flags[k] ? 1 : 0;
    }
    // Each set flag adds one block beside the l_max three-body ones. The dimension is then
    // (n_max_radial + 1) + blocks (n_max_angular + 1): n_max 1 2, l_max 2 and one flag give 2 + 3
    // * 3 = 11.
    m.angular_block_count = m.l_max + flags_set;
    // All factors fit comfortably in 64 bits: (2^31) + 14 (2^31).
    const std::int64_t dimension = (std::int64_t(m.n_max_radial) + 1) +
                                   std::int64_t(m.angular_block_count) * (std::int64_t(m.n_max_angular) + 1);
    const char* dimensions = "invalid NEP descriptor dimensions: ";
    // The signs are checked after the 64-bit dimension is computed, which cannot overflow even for
    // negative inputs. This way a negative n_max is reported by name before the range check.
    if (m.n_max_radial < 0) format_error(std::string(dimensions) + "radial n_max must not be negative");
    if (m.n_max_angular < 0) format_error(std::string(dimensions) + "angular n_max must not be negative");
    if (m.basis_size_radial < 0) format_error(std::string(dimensions) + "radial basis size must not be negative");
    if (m.basis_size_angular < 0) format_error(std::string(dimensions) + "angular basis size must not be negative");
    // Bounding the dimension to 1..256 lets it fit std::int32_t.
    if (dimension < 1 || dimension > 256) {
        format_error(std::string(dimensions) + "descriptor dimension " + std::to_string(dimension) +
                     " is outside 1..256");
    }
    m.descriptor_dimension = static_cast<std::int32_t>(dimension);

    next_line();
    if (tok.size() != 3 || tok[0] != "ANN") format_error("invalid NEP ANN line");
    const std::int32_t h1 = parse_nep_int(tok[1], "NEP first hidden layer size");
    const std::int32_t h2 = parse_nep_int(tok[2], "NEP second hidden layer size");
    if (h1 <= 0) format_error("invalid NEP ANN sizes: the first hidden layer size must be positive");
    if (h2 < 0) format_error("invalid NEP ANN sizes: the second hidden layer size must not be negative");
    // A second hidden layer is accepted only in version 4 files.
    if (h2 > 0 && m.version != 4) format_error("unsupported two-layer NEP model");
    // This count comes from the header alone. Those values are parsed below and then dropped.
    const std::uint64_t network = network_parameter_count(m.version, std::uint64_t(h1), std::uint64_t(h2),
                                                          std::uint64_t(dimension), std::uint64_t(T));

    // Every remaining token is a parameter; storage is sized by the tokens present, not
    // by any count from the header.
    std::vector<double> values;
    // A pre-pass counts the tokens, so the vector is reserved once at the size actually present,
    // never at a size taken from the header.
    values.reserve(static_cast<std::size_t>(cursor.count_remaining_tokens()));
    std::string buffer;
    while (cursor.next(tok)) {
        // Every token, network block included, must be a finite real. A stray word anywhere after
        // the ANN line refuses the file.
        for (const std::string_view t : tok) values.push_back(parse_double_into(buffer, t, "NEP parameter"));
    }

    // T fits in 31 bits, so T squared fits in 64 bits.
    const std::uint64_t pairs = std::uint64_t(T) * std::uint64_t(T);  // T < 2^31
    const std::uint64_t radial = checked_nep_product(
        checked_nep_product(std::uint64_t(m.n_max_radial) + 1, std::uint64_t(m.basis_size_radial) + 1, "radial basis"),
        pairs, "radial coefficients");
    const std::uint64_t angular = checked_nep_product(
        checked_nep_product(std::uint64_t(m.n_max_angular) + 1, std::uint64_t(m.basis_size_angular) + 1,
                            "angular basis"),
        pairs, "angular coefficients");
    const char* total_what = "parameter count";
    const std::uint64_t needed =
        checked_sum(checked_sum(checked_sum(network, radial, total_what), angular, total_what), std::uint64_t(dimension),
                    total_what);
    // This comparison comes before any slicing, so counts near 2^62 with only three values present
    // stop here. Values beyond the needed count are ignored.
    if (values.size() < needed) format_error("NEP model parameter block is truncated");

    // Everything below is sized by counts that the values present have just bounded.
    const auto radial_begin = values.begin() + static_cast<std::ptrdiff_t>(network);
    const auto angular_begin = radial_begin + static_cast<std::ptrdiff_t>(radial);
    const auto scales_begin = angular_begin + static_cast<std::ptrdiff_t>(angular);
    m.radial_coefficients.assign(radial_begin, angular_begin);
    m.angular_coefficients.assign(angular_begin, scales_begin);
    m.descriptor_scales.assign(scales_begin, scales_begin + dimension);
    // Assigning an empty vector releases the whole parameter buffer, discarded network values
    // included.
    values = std::vector<double>();

    m.pair_radial_cutoffs.resize(static_cast<std::size_t>(pairs));
    m.pair_angular_cutoffs.resize(static_cast<std::size_t>(pairs));
    for (std::int32_t t1 = 0; t1 < T; ++t1) {
        for (std::int32_t t2 = 0; t2 < T; ++t2) {
            const std::size_t p = static_cast<std::size_t>(t1) * static_cast<std::size_t>(T) + static_cast<std::size_t>(t2);
            // Each pair cutoff is the mean of its two types' cutoffs. Radial cutoffs 5 and 6 give
            // 5.5 for both orders of the pair, so the table is symmetric.
            m.pair_radial_cutoffs[p] = (m.type_radial_cutoffs[t1] + m.type_radial_cutoffs[t2]) * 0.5;
            m.pair_angular_cutoffs[p] = (m.type_angular_cutoffs[t1] + m.type_angular_cutoffs[t2]) * 0.5;
        }
    }
    // The file-order vectors are kept, and the pair layouts are separate vectors of the same size.
    m.pair_radial_coefficients = relayout_pairs(m.radial_coefficients, std::int64_t(m.n_max_radial) + 1,
                                                std::int64_t(m.basis_size_radial) + 1, static_cast<std::int64_t>(pairs));
    m.pair_angular_coefficients =
        relayout_pairs(m.angular_coefficients, std::int64_t(m.n_max_angular) + 1,
                       std::int64_t(m.basis_size_angular) + 1, static_cast<std::int64_t>(pairs));
    return model;
}

std::shared_ptr<const NepModel> load_nep_model(const std::string& path, const NepReadLimits& limits) {
    // The message is built before reading, so both error branches below share it.
    const std::string cannot_open = "could not open NEP model: " + path;
    // Any status other than ok and too_large becomes the open error, including a missing path or a
    // directory.
    const FileText file = read_regular_file(path, limits.max_file_bytes);
    if (file.status == FileReadStatus::too_large) throw std::overflow_error("NEP model file is too large");
    if (file.status != FileReadStatus::ok) throw std::runtime_error(cannot_open);
    const std::string& text = file.text;
    // The limits are passed on, so the line bound applies as well as the file bound already
    // checked.
    return parse_nep_model(text, path, limits);
}

}  // namespace orbiquant
