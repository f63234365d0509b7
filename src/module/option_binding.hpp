#pragma once
// Registration of an option record as a Python class: a constructor without arguments and
// every field as a read-write attribute of the same name. The build fails when a field of
// the record is left out, so a field added to a record cannot stay hidden from Python.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace orbiquant {

namespace option_binding_detail {

// Converts to any field type; only named in unevaluated brace initialisations.
struct AnyField {
    template <class T>
    operator T&() const;  // NOLINT: implicit on purpose
};

template <class Record, class Indices, class = void>
struct takes_initializers : std::false_type {};

template <class Record, std::size_t... I>
struct takes_initializers<Record, std::index_sequence<I...>,
                          std::void_t<decltype(Record{(static_cast<void>(I), AnyField{})...})>> : std::true_type {};

// Number of fields of an aggregate record: the most initialisers its braces take.
template <class Record, std::size_t N = 0>
constexpr std::size_t field_count() {
    if constexpr (takes_initializers<Record, std::make_index_sequence<N + 1>>::value) {
        return field_count<Record, N + 1>();
    } else {
        return N;
    }
}

}  // namespace option_binding_detail

template <class Record, class T>
struct OptionField {
    const char* name;
    T Record::*member;
};

template <class Record, class T>
OptionField<Record, T> option_field(const char* name, T Record::*member) {
    return {name, member};
}

// The Python class `name` over Record, its fields in the order given (the record's order).
template <class Record, class... T>
void bind_option_record(pybind11::module_& m, const char* name, const OptionField<Record, T>&... fields) {
    static_assert(std::is_aggregate_v<Record>, "an option record is a plain aggregate");
    static_assert(sizeof...(T) == option_binding_detail::field_count<Record>(),
                  "every field of the option record is registered");
    pybind11::class_<Record> cls(m, name);
    cls.def(pybind11::init<>());
    (cls.def_readwrite(fields.name, fields.member), ...);
}

}  // namespace orbiquant

// option_field("name", &Record::name) for a field of the record.
#define ORBIQUANT_OPTION_FIELD(Record, name) ::orbiquant::option_field(#name, &Record::name)
