#pragma once
// Counting and writing the rows of one structure's search: the scan of a centre's 3 x 3 x 3
// bins, and the entries it accepted written into the destination. Internal to the search.

#include <cstddef>
#include <cstdint>

#include "core/cpu_features.hpp"
#include "core/neighbor_list.hpp"
#include "core/neighbor_tables.hpp"
#include "core/scratch_vector.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {
namespace neighbor_search {

// Table indices of the images a centre (or a structure's centres) accepted.
struct ScanScratch {
    ScratchVector<std::int32_t> accepted;
    std::size_t capacity_bytes() const { return scratch_bytes(accepted); }
};

// The distance test of images [begin, end) of a table (coordinates px, py, pz) against centre r:
// the number with d2 <= limit, and, unless `accepted` is null, their indices stored in table
// order from accepted[0] on, which needs room for end - begin + kScanRunSlack indices. Copies
// generic, avx2 and avx512 (SimdPath), all with the same arithmetic, so they accept the same
// images; the search takes the widest this processor runs, tests force each (`path` must be
// supported).
constexpr std::size_t kScanRunSlack = 8;
std::int64_t scan_run(SimdPath path, const double* px, const double* py, const double* pz, std::int64_t begin,
                      std::int64_t end, const double r[3], double limit, std::int32_t* accepted);

// The accepted images of centre i (local index) in scan order: their number, or their table
// indices collected in scratch.accepted from position `base` on. Both evaluate the same
// expressions, so they agree entry for entry.
std::int64_t count_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch);
std::int64_t collect_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, std::size_t base = 0);

// Writes the `found` entries collected for centre i from position `at` of `out`: the same
// expressions again, so vectors and squared distances are those tested.
void emit_centre(const SearchTables& t, std::int64_t i, const std::int32_t* accepted, std::int64_t found,
                 const NeighborArrays& out, std::int64_t at);

// collect_centre, then emit_centre.
void fill_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, const NeighborArrays& out,
                 std::int64_t at);

}  // namespace neighbor_search
}  // namespace orbiquant
