/*
 * Loads an MTP potential file into an OfficialMtpModel. load_mtp_potential reads a bounded prefix
 * of the file. Text whose first non-space character is '{' or '[' goes to the MLIP-4 loader, and
 * any other text goes to parse_mlip2_potential. The parser pulls tokens from an in-memory stream
 * through Mlip2Reader, which throws invalid_argument naming the file at the first mismatch. It
 * fills the header, the radial coefficients and the index tables in file order, then check_ranges
 * verifies every index against the counts read. Fields already written stay in the model when an
 * error is thrown.
 */
#include "mtp/mlip2_potential.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <istream>
#include <locale>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "core/file_reading.hpp"
#include "mtp/mlip4_potential.hpp"

namespace orbiquant {

namespace {

// Read-only stream over bytes already in memory: no copy, and a read can never run past them.
class MemoryBuffer : public std::streambuf {
public:
    // setg marks the begin, current and end positions. With no underflow override, reading past
    // the end reports end of file instead of touching memory beyond size bytes.
    MemoryBuffer(const char* data, std::size_t size) {
        char* begin = const_cast<char*>(data);  // the get area is only read
        setg(begin, begin, begin + size);
    }
};

// Matches the six characters that the C locale treats as white space, without depending on the
// process locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The whole file, or its first mlip2_max_file_bytes + 1 bytes when it is longer: the first
// bytes tell the format, and a JSON potential has a bound of its own.
std::string read_file_bounded(const std::string& path) {
    // With keep_prefix an oversize file yields too_large plus its first bytes instead of an error.
    // The size limit is enforced later in load_mtp_potential, after the format test. Each failing
    // status throws, so only ok and too_large reach the return.
    FileText file = read_regular_file(path, mlip2_max_file_bytes, OversizeFile::keep_prefix);
    switch (file.status) {
        case FileReadStatus::cannot_open: throw_mtp_format_error(path, "cannot open file");
        case FileReadStatus::not_regular: throw_mtp_format_error(path, "not a regular file");
        case FileReadStatus::cannot_read: throw_mtp_format_error(path, "cannot read file");
        case FileReadStatus::ok:
        case FileReadStatus::too_large: break;
    }
    return std::move(file.text);
}

using IndexRows = std::vector<std::array<std::int32_t, 4>>;

// Token readers of the text grammar. Each skips leading white space as the standard
// extractors do; the stream uses the classic locale whatever the process locale is.
class Mlip2Reader {
public:
    // path_ is held by reference, so a reader must not outlive the path string it was given.
    Mlip2Reader(const std::string& path, std::istream& in) : path_(path), in_(in) {}

    [[noreturn]] void fail(const std::string& message) const { throw_mtp_format_error(path_, message); }

    // Reads up to the next newline, including any white space a previous word read left on the
    // current line.
    bool line(std::string& out) { return static_cast<bool>(std::getline(in_, out)); }
    bool word(std::string& out) { return static_cast<bool>(in_ >> out); }

    // Compares a whole white-space-delimited token, so "max_dist=5" fails: the "=" must stand
    // apart as its own token.
    void expect_word(const std::string& expected) {
        std::string got;
        if (!(in_ >> got) || got != expected) fail("expected '" + expected + "'");
    }
    void expect_key(const std::string& key) {
        expect_word(key);
        expect_word("=");
    }
    std::string read_word(const std::string& label) {
        std::string got;
        if (!(in_ >> got)) fail("could not read " + label);
        return got;
    }
    // Skips white space and then takes one character, so braces and separators may be split across
    // spaces or lines.
    char read_char(const std::string& label) {
        char got;
        if (!(in_ >> got)) fail("could not read " + label);
        return got;
    }
    // A value outside the int32_t range sets failbit, so it fails here instead of wrapping.
    std::int32_t read_int(const std::string& label) {
        std::int32_t got;
        if (!(in_ >> got)) fail("could not read " + label);
        return got;
    }
    double read_double(const std::string& label) {
        double got;
        if (!(in_ >> got)) fail("could not read " + label);
        return got;
    }

    // Rows grow as they are read: a count larger than the file can hold ends in a read
    // failure, never in an allocation sized by the count alone.
    void read_index_table(const std::string& name, std::int64_t count, IndexRows& rows) {
        expect_key(name);
        if (read_char(name + " opening brace") != '{') fail("expected opening brace for " + name);
        rows.clear();
        // A count of zero reads no rows, so the table is just an opening brace followed by a
        // closing brace.
        for (std::int64_t row = 0; row < count; ++row) {
            // Discards every character up to the next '{', which also consumes anything left
            // between rows.
            while (read_char(name + " row") != '{') {
            }
            std::array<std::int32_t, 4> values;
            // A row such as "{0, 1, 0, 0}" is read as '{', 0, ',', 1, ',', 0, ',', 0, '}'. The
            // three separator characters are taken without checking what they are.
            for (int v = 0; v < 4; ++v) {
                values[v] = read_int(name + " value");
                if (v < 3) read_char(name + " separator");
            }
            if (read_char(name + " row closing brace") != '}') fail("expected row closing brace for " + name);
            rows.push_back(values);
            if (row + 1 < count) read_char(name + " row separator");
        }
        if (read_char(name + " closing brace") != '}') fail("expected closing brace for " + name);
    }

    // One brace-enclosed list of `count` values with one unchecked separator between them.
    template <class T, class ReadValue>
    void read_brace_list(const std::string& name, std::int64_t count, std::vector<T>& out, ReadValue read_value) {
        // Appends to out without clearing it, so callers clear it first. This lets the radial
        // coefficient blocks accumulate into one vector.
        if (read_char(name + " opening brace") != '{') fail("expected opening brace for " + name);
        for (std::int64_t k = 0; k < count; ++k) {
            if (k > 0) read_char(name + " separator");
            out.push_back(read_value(name + " value"));
        }
        if (read_char(name + " closing brace") != '}') fail("expected closing brace for " + name);
    }

private:
    const std::string& path_;
    std::istream& in_;
};

// Accepts a trailing carriage return, so files with CRLF line endings pass the two header lines
// read with getline.
bool line_is(const std::string& line, const char* expected) {
    const std::string want(expected);
    return line == want || line == want + "\r";
}

// Runs once every table and count is in. Column 0 of a basic row must name a radial function, and
// the three exponents must be non-negative. Columns 0, 1 and 3 of a times row must each index a
// moment slot, and so must every mapping entry.
void check_ranges(Mlip2Reader& reader, const OfficialMtpModel& m) {
    for (const auto& row : m.alpha_index_basic) {
        if (row[0] < 0 || row[0] >= m.radial_funcs_count || row[1] < 0 || row[2] < 0 || row[3] < 0) {
            reader.fail("alpha_index_basic contains an out-of-range value");
        }
    }
    for (const auto& row : m.alpha_index_basic) {
        // The sum is taken in 64 bits so that three large int32 exponents cannot overflow. For
        // example, the row {0, 2, 1, 1} sums to 4.
        const std::int64_t sum = std::int64_t(row[1]) + row[2] + row[3];
        if (sum > mlip2_max_exponent_sum) {
            reader.fail("alpha_index_basic exponents must not sum to more than " +
                        std::to_string(mlip2_max_exponent_sum));
        }
    }
    for (const auto& row : m.alpha_index_times) {
        if (row[0] < 0 || row[1] < 0 || std::max(row[0], row[1]) >= m.alpha_moments_count || row[3] < 0 ||
            row[3] >= m.alpha_moments_count) {
            reader.fail("alpha_index_times contains an out-of-range value");
        }
    }
    for (const std::int32_t entry : m.alpha_moment_mapping) {
        if (entry < 0 || entry >= m.alpha_moments_count) {
            reader.fail("alpha_moment_mapping contains an out-of-range value");
        }
    }
    // When neither scaling line is present, m.scaling keeps whatever value it held on entry.
    if (!std::isfinite(m.scaling)) reader.fail("scaling must be finite");
}

}  // namespace

// Always throws, and prefixes the message with the file path.
void throw_mtp_format_error(const std::string& path, const std::string& message) {
    throw std::invalid_argument("invalid MLIP-2 MTP potential '" + path + "': " + message);
}

// The grammar is fixed in order. Two exact header lines come first, then an optional
// potential_name, an optional scaling, species_count, an optional potential_tag,
// radial_basis_type, an optional second scaling, the radial basis parameters, the coefficient
// blocks, the alpha tables and the moment mapping. Text after the mapping is never read.
void parse_mlip2_potential(OfficialMtpModel& m, const std::string& path, const char* text, std::size_t size) {
    MemoryBuffer buffer(text, size);
    std::istream in(&buffer);
    // The classic locale keeps '.' as the decimal point whatever the process locale is.
    in.imbue(std::locale::classic());
    Mlip2Reader r(path, in);

    std::string line;
    if (!r.line(line) || !line_is(line, "MTP")) r.fail("file is not in MTP format");
    if (!r.line(line) || !line_is(line, "version = 1.1.0")) r.fail("only MTP version 1.1.0 is supported");

    std::string word;
    if (!r.word(word)) r.fail("missing potential header");
    // The name is read and discarded, so the model does not keep it.
    if (word == "potential_name") {
        r.expect_word("=");
        r.read_word("potential_name");
        if (!r.word(word)) r.fail("missing species_count");
    }
    if (word == "scaling") {
        r.expect_word("=");
        m.scaling = r.read_double("scaling");
        if (!r.word(word)) r.fail("missing species_count");
    }
    if (word != "species_count") r.fail("expected species_count");
    r.expect_word("=");
    m.species_count = r.read_int("species_count");
    if (m.species_count < 1) r.fail("species_count must be positive");

    if (!r.word(word)) r.fail("missing radial_basis_type");
    // The rest of the line is discarded, so a tag may contain spaces.
    if (word == "potential_tag") {
        r.line(line);
        if (!r.word(word)) r.fail("missing radial_basis_type");
    }
    if (word != "radial_basis_type") r.fail("expected radial_basis_type");
    r.expect_word("=");
    m.radial_basis_type = r.read_word("radial_basis_type");
    if (m.radial_basis_type != "RBChebyshev" && m.radial_basis_type != "RBChebyshev_repuls") {
        r.fail("only RBChebyshev and RBChebyshev_repuls potentials are currently supported");
    }

    if (!r.word(word)) r.fail("missing radial basis parameters");
    // A second scaling multiplies the first, so 2.0 followed by 0.5 gives 1.0.
    if (word == "scaling") {
        r.expect_word("=");
        m.scaling *= r.read_double("radial basis scaling");
        if (!r.word(word)) r.fail("missing min_dist");
    }
    if (word != "min_dist") r.fail("expected min_dist");
    r.expect_word("=");
    m.min_dist = r.read_double("min_dist");
    r.expect_key("max_dist");
    m.max_dist = r.read_double("max_dist");
    r.expect_key("radial_basis_size");
    m.radial_basis_size = r.read_int("radial_basis_size");
    // !(min_dist >= 0.0) also rejects NaN. All three basis values are read before any of them is
    // checked.
    if (!std::isfinite(m.min_dist) || !(m.min_dist >= 0.0)) {
        r.fail("invalid radial basis parameters: min_dist must be finite and non-negative");
    }
    if (!std::isfinite(m.max_dist)) r.fail("invalid radial basis parameters: max_dist must be finite");
    // Equal values such as 2.0 and 2.0 are rejected as well.
    if (!(m.min_dist < m.max_dist)) r.fail("invalid radial basis parameters: min_dist must be less than max_dist");
    if (m.radial_basis_size < 1) r.fail("invalid radial basis parameters: radial_basis_size must be at least 1");
    r.expect_key("radial_funcs_count");
    m.radial_funcs_count = r.read_int("radial_funcs_count");
    if (m.radial_funcs_count < 1) r.fail("radial_funcs_count must be positive");

    // Coefficients are appended in storage order ((i S + j) R + mu) B + k as they are read,
    // so the S x S x R x B table exists only once the file has supplied every value.
    r.expect_word("radial_coeffs");
    m.radial_coeffs.clear();
    const auto read_double = [&r](const std::string& label) { return r.read_double(label); };
    // Block labels must appear in row-major order, so two species need "0-0", "0-1", "1-0", "1-1".
    // Each block holds radial_funcs_count lists of radial_basis_size values, so 2 species, 1
    // function and a basis of 4 give 16 values.
    for (std::int64_t i = 0; i < m.species_count; ++i) {
        for (std::int64_t j = 0; j < m.species_count; ++j) {
            const std::string pair = r.read_word("radial species pair");
            if (pair != std::to_string(i) + "-" + std::to_string(j)) {
                r.fail("unexpected radial coefficient block " + pair);
            }
            for (std::int64_t mu = 0; mu < m.radial_funcs_count; ++mu) {
                r.read_brace_list("radial coefficients", m.radial_basis_size, m.radial_coeffs, read_double);
            }
        }
    }

    r.expect_key("alpha_moments_count");
    m.alpha_moments_count = r.read_int("alpha_moments_count");
    r.expect_key("alpha_index_basic_count");
    const std::int32_t basic_count = r.read_int("alpha_index_basic_count");
    if (m.alpha_moments_count < 1 || basic_count < 1) r.fail("alpha counts must be positive");
    // Basic moment m is accumulated in slot m.
    if (basic_count > m.alpha_moments_count) r.fail("alpha_index_basic_count must not exceed alpha_moments_count");
    r.read_index_table("alpha_index_basic", basic_count, m.alpha_index_basic);

    r.expect_key("alpha_index_times_count");
    const std::int32_t times_count = r.read_int("alpha_index_times_count");
    if (times_count < 0) r.fail("alpha_index_times_count must not be negative");
    // A count of zero is allowed, leaving an empty table.
    r.read_index_table("alpha_index_times", times_count, m.alpha_index_times);

    r.expect_key("alpha_scalar_moments");
    const std::int32_t scalar_count = r.read_int("alpha_scalar_moments");
    if (scalar_count < 1) r.fail("alpha_scalar_moments must be positive");
    const std::string mapping = "alpha_moment_mapping";
    r.expect_key(mapping);
    m.alpha_moment_mapping.clear();
    r.read_brace_list(mapping, scalar_count, m.alpha_moment_mapping,
                      [&r](const std::string& label) { return r.read_int(label); });

    // Range checks wait until the end so that every index can be tested against counts read
    // anywhere in the file.
    check_ranges(r, m);
}

// The first non-space character of the prefix picks the format. Empty or all-space text goes to
// the MLIP-2 parser, which rejects it at the "MTP" line.
void load_mtp_potential(OfficialMtpModel& model, const std::string& path) {
    const std::string text = read_file_bounded(path);
    const auto first = std::find_if_not(text.begin(), text.end(), is_space);
    if (first != text.end() && (*first == '{' || *first == '[')) {
        // The MLIP-4 loader is given the path, not the prefix already read, so the prefix serves
        // here only to tell the format.
        load_mlip4_potential(model, path);
        return;
    }
    // A too_large read returns mlip2_max_file_bytes + 1 bytes, so exceeding the limit means the
    // file is over it and the text grammar is not attempted.
    if (text.size() > mlip2_max_file_bytes) throw_mtp_format_error(path, "file is larger than 64 MiB");
    parse_mlip2_potential(model, path, text.data(), text.size());
}

}  // namespace orbiquant
