/*
 * Checks the MLIP-4 loader end to end through load_mlip4_json_text and the file reader: the
 * message each malformed document draws, the parameter-length rule, the accepted top-level forms,
 * sorting and deduplication of basis functions, bounded file reading, refusal of hostile or
 * oversized bases, and the two work budgets. Doc assembles a valid document whose members can be
 * swapped one at a time, load moves the resulting data record out of a temporary model, and
 * load_message turns a thrown std::invalid_argument into its text, so an expected empty string
 * marks a document that loads.
 */
#include "mtp/mlip4_model.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/test_support.hpp"
#include "mtp/mlip4_plan.hpp"

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;

// A document with every member given; each may be replaced by its own JSON text.
struct Doc {
    std::string species = "[12]";
    // Ten values are more than the default needs: by the rule traced below, one species, one
    // radial function of basis size 2 and one scalar output ask for 1 x 1 x 1 x 2 + 1 + 1 = 4
    // entries, and a longer vector is accepted.
    std::string params = "[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]";
    std::string hypers = "[1.0]";
    std::string radial = R"(["RadialBasisChebyshev", {"basis_size": 2, "mindist": 1.0, "maxdist": 5.0}])";
    std::string orth = "false";
    // One vertex with label 0 and diagonal 0 is a rank-0 tensor, so the default document yields
    // exactly one output.
    std::string basis = "[[0, 0]]";

    // Uses the PairDescriptorPot spelling; the cases below show that pair_descriptor_pot is read
    // as well.
    std::string text() const {
        return "{\"PairDescriptorPot\": {\"species_order\": " + species + ", \"params\": " + params +
               ", \"hypers\": " + hypers + ", \"radial_basis\": " + radial + ", \"mtp_basis\": {\"is_orth\": " + orth +
               ", \"basis_functions\": " + basis + "}}}";
    }
};

// Gives count distinct values 0.5, 1.5 and so on, so a test can sit exactly on the length
// threshold, one entry short or just enough.
std::string params_of(int count) {
    std::string s = "[";
    for (int i = 0; i < count; ++i) s += (i ? ", " : "") + std::to_string(0.5 + i);
    return s + "]";
}

// The data record is moved out before the temporary model is destroyed, so the caller keeps every
// field the load produced.
NativeMtp4ModelData load(const std::string& text) {
    NativeMtp4Model model;
    load_mlip4_json_text(model, text);
    return std::move(*model.data);
}

std::string load_message(const std::string& text) {
    return invalid_argument_message([&] { load(text); });
}

// Several cases break more than one rule, and the expected text shows which check runs first:
// "[[0, -1, 2]]" has three entries, which is no n x (n + 1) length, so the shape rule fires before
// the sign rule, and "[true]" is refused as not a number before integrality is asked.
TEST(Mlip4Document, SchemaMessagesInTheOrderOfTheRules) {
    struct Case {
        std::string text, expected;
    };
    // Any top level other than an object or a two-element array of a string and an object draws
    // this one message, as the first six cases show.
    const std::string shape = "MLIP-4 potential JSON must be an object or [class, object]";
    auto with = [](auto change) {
        Doc d;
        change(d);
        return d.text();
    };
    const Case cases[] = {
        {"[{}, {}]", shape},
        {"[\"MTP\"]", shape},
        {"[\"MTP\", {}, 1]", shape},
        {"[1, {}]", shape},
        {"[\"MTP\", [1]]", shape},
        {"5", shape},
        {"{}", "MLIP-4 JSON is missing key 'pair_descriptor_pot'"},
        {"{\"pair_descriptor_pot\": {}}", "MLIP-4 JSON is missing key 'mtp_basis'"},
        {"{\"pair_descriptor_pot\": {\"mtp_basis\": {}}}", "MLIP-4 JSON is missing key 'species_order'"},
        {"[\"any\", {\"pair_descriptor_pot\": {\"mtp_basis\": {}, \"species_order\": []}}]",
         "MLIP-4 JSON is missing key 'params'"},
        {with([](Doc& d) { d.species = "[1.5]"; }), "MLIP-4 JSON value is not an integer"},
        {with([](Doc& d) { d.species = "[true]"; }), "MLIP-4 JSON value is not a finite number"},
        {with([](Doc& d) { d.species = "[3000000000]"; }), "MLIP-4 JSON value is not an integer"},
        {with([](Doc& d) { d.params = "[1, \"x\"]"; }), "MLIP-4 JSON value is not a finite number"},
        {with([](Doc& d) { d.hypers = "[null]"; }), "MLIP-4 JSON value is not a finite number"},
        {with([](Doc& d) { d.radial = "[1]"; }), "invalid MLIP-4 radial_basis JSON"},
        {with([](Doc& d) { d.radial = "{}"; }), "invalid MLIP-4 radial_basis JSON"},
        {with([](Doc& d) { d.radial = "[\"a\", {}, 3]"; }), "invalid MLIP-4 radial_basis JSON"},
        {with([](Doc& d) { d.radial = "[1, {}]"; }), "MLIP-4 JSON value is not a string"},
        {with([](Doc& d) { d.radial = "[\"RadialBasisChebyshev\", {}]"; }), "MLIP-4 JSON is missing key 'basis_size'"},
        {with([](Doc& d) { d.radial = "[\"RadialBasisChebyshev\", {\"basis_size\": 2.5}]"; }),
         "MLIP-4 JSON value is not an integer"},
        {with([](Doc& d) { d.radial = "[\"RadialBasisSpline\", {\"basis_size\": 2}]"; }),
         "MLIP-4 JSON is missing key 'mindist'"},
        {with([](Doc& d) { d.radial = "[\"RadialBasisSpline\", {\"basis_size\": 2, \"mindist\": 1, \"maxdist\": 4}]"; }),
         "unsupported native MLIP-4 radial basis JSON class"},
        {with([](Doc& d) { d.radial = "[\"RadialBasisVdw\", {\"basis_size\": 2, \"mindist\": 0, \"maxdist\": 4}]"; }),
         "RadialBasisVdw requires mindist > 0"},
        {with([](Doc& d) { d.orth = "1"; }), "MLIP-4 JSON value is not a boolean"},
        {with([](Doc& d) { d.basis = "[5]"; }), "MLIP-4 mtp_basis entry must be an integer array"},
        {with([](Doc& d) { d.basis = "[[0, 0], {}]"; }), "MLIP-4 mtp_basis entry must be an integer array"},
        {with([](Doc& d) { d.basis = "[[0]]"; }), "MLIP-4 basis function has a nonsquare tensor matrix"},
        {with([](Doc& d) { d.basis = "[[]]"; }), "MLIP-4 basis function has a nonsquare tensor matrix"},
        {with([](Doc& d) { d.basis = "[[0, 1, 2]]"; }), "MLIP-4 basis function has a nonsquare tensor matrix"},
        {with([](Doc& d) { d.basis = "[[0, -1]]"; }), "MLIP-4 basis function contains a negative index"},
        {with([](Doc& d) { d.basis = "[[0, -1, 2]]"; }), "MLIP-4 basis function has a nonsquare tensor matrix"},
        {with([](Doc& d) { d.basis = "[[0, 1.5]]"; }), "MLIP-4 JSON value is not an integer"},
        {with([](Doc& d) { d.basis = "[[0, 0], [0, 0, 1, 1, 0, 1]]"; }),
         "MLIP-4 basis function has an invalid contraction matrix"},
        {with([](Doc& d) { d.basis = "[[0, 0, 1, 2, 2, 2]]"; }),
         "MLIP-4 basis function has an invalid contraction matrix"},
        {with([](Doc& d) { d.basis = "[[0, 13]]"; }), "MLIP-4 basis function rank is too large"},
        {with([](Doc& d) { d.params = params_of(3); }), "MLIP-4 MTP params is shorter than the parsed descriptor basis"},
        {with([](Doc& d) { d.params = params_of(4); }), ""},
        // A label at the int32 maximum: one more than it is no count of radial functions.
        {with([](Doc& d) { d.basis = "[[2147483647, 0]]"; }),
         "MLIP-4 basis function label must be less than 2147483647"},
        {with([](Doc& d) { d.basis = "[[2147483647, 2]]"; }),  // refused before the plan needs rank 0
         "MLIP-4 basis function label must be less than 2147483647"},
        {with([](Doc& d) { d.basis = "[[2147483646, 0]]"; }),
         "MLIP-4 MTP params is shorter than the parsed descriptor basis"},
    };
    // Streaming the document text names the failing case whenever an expectation does not hold.
    for (const Case& c : cases) EXPECT_EQ(load_message(c.text), c.expected) << c.text;

    // Ninety zeros fit n x (n + 1) with n = 9, so the layout is square and the refusal comes from
    // the vertex cap rather than the shape rule.
    std::string nine = "[";
    for (int i = 0; i < 90; ++i) nine += (i ? ",0" : "0");
    EXPECT_EQ(load_message(with([&](Doc& d) { d.basis = "[" + nine + "]]"; })),
              "MLIP-4 basis function has too many vertices");
}

TEST(Mlip4Document, ParameterLengthRuleCountsRadialCoefficientsOutputsAndSpecies) {
    // One species, labels 0, basis size 8, three scalar outputs: 8 + 3 + 1 = 12 entries.
    Doc d;
    d.radial = R"(["RadialBasisChebyshev", {"basis_size": 8, "mindist": 1, "maxdist": 5}])";
    // All three graphs are scalars: one vertex with diagonal 0, and two vertices with diagonals 1,
    // 1 or 2, 2 contracted once or twice, giving ranks 1 + 1 - 2 and 2 + 2 - 4. Every label is 0,
    // hence one radial function.
    d.basis = "[[0, 0], [0, 0, 1, 1, 1, 1], [0, 0, 2, 2, 2, 2]]";
    d.params = params_of(11);
    EXPECT_EQ(load_message(d.text()), "MLIP-4 MTP params is shorter than the parsed descriptor basis");
    d.params = params_of(12);
    const NativeMtp4ModelData m = load(d.text());
    EXPECT_EQ(m.outputs.size(), 3u);
    EXPECT_EQ(m.radial_funcs_count, 1);
    // Two species and labels up to 1: 2 x 2 x 2 x 8 + 3 + 2 = 69.
    d.species = "[12, 8]";
    // Label 1 raises the radial function count to 2; the third graph joins a label-0 and a label-1
    // vertex by one contraction, rank 1 + 1 - 2 = 0, so there are again three outputs.
    d.basis = "[[0, 0], [1, 0], [0, 1, 1, 1, 1, 1]]";
    d.params = params_of(68);
    EXPECT_EQ(load_message(d.text()), "MLIP-4 MTP params is shorter than the parsed descriptor basis");
    d.params = params_of(69);
    EXPECT_EQ(load(d.text()).radial_funcs_count, 2);
}

TEST(Mlip4Document, TopLevelFormsAndOptionalMembers) {
    Doc d;
    const NativeMtp4ModelData plain = load(d.text());
    EXPECT_EQ(plain.species_order, std::vector<std::int32_t>{12});
    EXPECT_EQ(plain.species_count, 1);
    EXPECT_EQ(plain.params.size(), 10u);
    EXPECT_EQ(plain.radial_basis.class_name, "RadialBasisChebyshev");
    EXPECT_EQ(plain.radial_basis.basis_size, 2);
    EXPECT_EQ(plain.radial_basis.max_dist, 5.0);
    // The first element of the array form is matched against no class name; the result equals that
    // of the bare object.
    const NativeMtp4ModelData wrapped = load("[\"anything at all\", " + d.text() + "]");
    EXPECT_EQ(wrapped.outputs, plain.outputs);
    EXPECT_EQ(wrapped.species_order, plain.species_order);

    // Both spellings of the potential member: the first one wins.
    const std::string both = "{\"pair_descriptor_pot\": {}, " + d.text().substr(1);
    // Dropping the first character removes the opening brace, so an empty pair_descriptor_pot
    // member comes before the full PairDescriptorPot one in the text; species 12 shows the full
    // member was read.
    EXPECT_EQ(load(both).species_order, std::vector<std::int32_t>{12});

    struct Scaling {
        std::string hypers;
        double expected;
    };
    // Scaling is the first entry of a non-empty hypers array; a scalar, an object or an empty
    // array leaves it at 1.0.
    for (const Scaling& s : {Scaling{"[]", 1.0}, Scaling{"7", 1.0}, Scaling{"[2.5, 7]", 2.5}, Scaling{"{}", 1.0}}) {
        Doc h;
        h.hypers = s.hypers;
        EXPECT_EQ(load(h.text()).scaling, s.expected) << s.hypers;
    }
    // There is no hypers member at all here, so scaling stays 1.0, while is_orth true is read from
    // the basis object.
    const std::string no_hypers =
        R"({"PairDescriptorPot": {"species_order": [1], "params": [1, 2, 3, 4], "radial_basis": ["RadialBasisChebyshev", {"basis_size": 2, "mindist": 1.0, "maxdist": 5.0}], "mtp_basis": {"is_orth": true, "basis_functions": [[0, 0]]}}})";
    EXPECT_EQ(load(no_hypers).scaling, 1.0);
    EXPECT_TRUE(load(no_hypers).is_orth);

    // Not an array: zero species, no message; the parameter rule then asks for nothing.
    Doc z;
    z.species = "{}";
    z.basis = "[]";
    z.params = "[]";
    const NativeMtp4ModelData none = load(z.text());
    EXPECT_EQ(none.species_count, 0);
    EXPECT_TRUE(none.outputs.empty());
    EXPECT_EQ(none.radial_funcs_count, 0);
    // An empty basis asks for S entries.
    z.species = "[1, 2]";
    // With no basis functions there are no radial functions and no outputs, so two species ask for
    // 2 x 2 x 0 x 2 + 0 + 2 = 2 entries: one entry is refused and two load.
    z.params = "[1]";
    EXPECT_EQ(load_message(z.text()), "MLIP-4 MTP params is shorter than the parsed descriptor basis");
    z.params = "[1, 2]";
    EXPECT_EQ(load_message(z.text()), "");
}

TEST(Mlip4Document, BasisFunctionsAreSortedAndDeduplicated) {
    Doc d;
    // Five entries hold three distinct graphs. The expected order puts [1, 0] before the
    // two-vertex graph because keys compare vertex count first, then entries. All three have rank
    // 0, giving three outputs.
    d.basis = "[[0, 0, 1, 1, 1, 1], [0, 0], [0, 0, 1, 1, 1, 1], [1, 0], [0, 0]]";
    d.params = params_of(2 * 2 + 2 + 1 + 10);
    const NativeMtp4ModelData m = load(d.text());
    ASSERT_EQ(m.basis_functions.size(), 3u);
    EXPECT_EQ(m.basis_functions[0].entries, (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(m.basis_functions[1].entries, (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(m.basis_functions[2].entries, (std::vector<std::int32_t>{0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(m.outputs.size(), 3u);
}

// A lone rank-2 vertex yields z^2, whose reduction looks up the rank-0 monomial of label 0; with
// no [0, 0] graph that lookup throws std::out_of_range from map::at, which reaches the caller
// unconverted. Adding [0, 0] supplies the monomial and the load succeeds.
TEST(Mlip4Document, MissingLowerRankMonomialIsAnIndexError) {
    Doc d;
    d.basis = "[[0, 2]]";
    NativeMtp4Model model;
    try {
        load_mlip4_json_text(model, d.text());
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
    d.basis = "[[0, 2], [0, 0]]";
    EXPECT_EQ(load_message(d.text()), "");
}

TEST(Mlip4Document, FileReading) {
    const std::string path = ::testing::TempDir() + "mlip4_model_test.json";
    {
        std::ofstream out(path, std::ios::binary);
        // Leading and trailing whitespace, including a CRLF line end, is accepted around the
        // document.
        out << "\n\t " << Doc().text() << "\r\n";
    }
    NativeMtp4Model model;
    load_mlip4_json(model, path);
    EXPECT_EQ(model.data->outputs.size(), 1u);
    // The contents' messages name the file, as the text reader's do.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The parser stops after "{}" and reports the x as trailing characters at byte 3, with the
        // path put in front by load_mlip4_json.
        out << "{} x";
    }
    EXPECT_EQ(invalid_argument_message([&] { load_mlip4_json(model, path); }),
              "invalid MLIP-4 MTP potential '" + path + "': invalid MLIP-4 JSON at byte 3: trailing characters");
    std::remove(path.c_str());
    const std::string missing = ::testing::TempDir() + "no_such_mlip4.json";
    EXPECT_EQ(invalid_argument_message([&] { load_mlip4_json(model, missing); }),
              "cannot open MLIP-4 JSON potential '" + missing + "'");
    // Only a regular file is read: a device of endless bytes is refused before any read.
    EXPECT_EQ(invalid_argument_message([&] { read_mlip4_file("/dev/zero", 100000); }),
              "cannot open MLIP-4 JSON potential '/dev/zero'");
    const std::string long_file = ::testing::TempDir() + "mlip4_model_test_long.json";
    {
        std::ofstream out(long_file, std::ios::binary);
        // One byte over the 100000 limit is refused, while a limit equal to the size reads the
        // whole file, so the bound is inclusive.
        out << std::string(100001, ' ');
    }
    EXPECT_EQ(invalid_argument_message([&] { read_mlip4_file(long_file, 100000); }),
              "MLIP-4 JSON potential '" + long_file + "' is larger than 100000 bytes");
    EXPECT_EQ(read_mlip4_file(long_file, 100001).size(), 100001u);
    std::remove(long_file.c_str());
    EXPECT_EQ(mlip4_max_file_bytes, 268435456);
}

TEST(Mlip4Document, HostileDocumentsAreRefusedWithoutACrash) {
    std::string deep(100000, '[');
    // A long run of opening brackets is stopped at byte 512 with a depth message instead of being
    // parsed further.
    EXPECT_EQ(load_message(deep), "invalid MLIP-4 JSON at byte 512: nesting too deep");
    Doc d;
    d.basis = "[[0, 0]]";
    d.species = "[" + std::string(200000, '[') + "]";
    EXPECT_NE(load_message(d.text()).find("nesting too deep"), std::string::npos);
    // Huge labels and ranks: refused by rule, nothing sized by them is allocated.
    d = Doc();
    d.basis = "[[2147483647, 1]]";
    EXPECT_EQ(load_message(d.text()), "MLIP-4 basis function label must be less than 2147483647");
    // One below the maximum passes the label rule but makes the radial count 2147483647, so the
    // parameter-length rule refuses it instead.
    d.basis = "[[2147483646, 1]]";
    EXPECT_EQ(load_message(d.text()), "MLIP-4 MTP params is shorter than the parsed descriptor basis");
    // The scalar joins two rank-12 vertices by twelve contractions; the even-rank single-vertex
    // graphs down to [0, 0] supply every lower monomial that the z^2 reduction looks up, so the
    // basis loads.
    d.basis = "[[0, 12], [0, 10], [0, 8], [0, 6], [0, 4], [0, 2], [0, 0], [0, 0, 12, 12, 12, 12]]";
    d.params = params_of(2000);
    EXPECT_EQ(load_message(d.text()), "");
    // Two free rank-12 tensors side by side: 3^24 components.
    d.basis = "[[0, 12], [0, 10], [0, 8], [0, 6], [0, 4], [0, 2], [0, 0], [0, 0, 12, 0, 0, 12]]";
    EXPECT_EQ(load_message(d.text()), "MLIP-4 basis function rank is too large");
    // Rank 12 with six contractions: 3^12 components of 3^6 products each.
    d.basis = "[[0, 12], [0, 10], [0, 8], [0, 6], [0, 4], [0, 2], [0, 0], [0, 0, 12, 6, 6, 12]]";
    EXPECT_EQ(load_message(d.text()), "MLIP-4 basis needs too many evaluation nodes");
    d.basis = "[[0, 1, 2]]";
    EXPECT_EQ(load_message(d.text()), "MLIP-4 basis function has a nonsquare tensor matrix");
}

TEST(Mlip4Document, WorkBudgetsRefuseExpensiveBases) {
    Doc d;
    // is_orth true sends the inner nodes through the dependence check; the scalars are [0, 0], a
    // two-vertex graph of rank 3 + 3 - 6 and a three-vertex graph with diagonals 2 and single
    // contractions, rank 6 - 6, and all three survive with the default limits.
    d.orth = "true";
    d.basis = "[[0, 0], [0, 1], [0, 2], [0, 3], [0, 0, 3, 3, 3, 3], [0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2]]";
    d.params = params_of(20);
    Mlip4LoadLimits limits;
    NativeMtp4Model model;
    load_mlip4_json_text(model, d.text(), limits);
    EXPECT_EQ(model.data->outputs.size(), 3u);
    // A gram budget of 1000 steps is too small for this basis, so orthonormalisation is refused.
    limits.gram_steps = 1000;
    EXPECT_EQ(invalid_argument_message([&] { load_mlip4_json_text(model, d.text(), limits); }),
              "MLIP-4 basis is too large to orthonormalise");
    limits = Mlip4LoadLimits();
    // Three plan steps cannot cover the permutation searches of the three-vertex graph, so
    // planning is refused before compilation.
    limits.plan_steps = 3;
    EXPECT_EQ(invalid_argument_message([&] { load_mlip4_json_text(model, d.text(), limits); }),
              "MLIP-4 basis is too large to plan");
}

}  // namespace
}  // namespace orbiquant
