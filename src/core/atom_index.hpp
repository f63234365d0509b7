#pragma once
// The two index spaces a kernel meets. A list row addresses a neighbour list, and the neighbour
// entries of a row name atoms by their rows; a batch atom addresses the batch's arrays and a
// result of one row per atom. The two coincide over a list of the whole batch but not over a
// list of one structure's atoms (rows from 0), so neither converts to the other: a batch task
// (StructureTask) maps its local atoms to both.

#include <cstdint>

namespace orbiquant {

struct ListRow {
    std::int64_t value;
    constexpr explicit ListRow(std::int64_t v) : value(v) {}
    friend constexpr bool operator==(ListRow a, ListRow b) { return a.value == b.value; }
    friend constexpr bool operator!=(ListRow a, ListRow b) { return a.value != b.value; }
};

struct BatchAtom {
    std::int64_t value;
    constexpr explicit BatchAtom(std::int64_t v) : value(v) {}
    friend constexpr bool operator==(BatchAtom a, BatchAtom b) { return a.value == b.value; }
    friend constexpr bool operator!=(BatchAtom a, BatchAtom b) { return a.value != b.value; }
};

}  // namespace orbiquant
