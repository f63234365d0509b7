#pragma once
// Helpers shared by the C++ unit tests: what escaped a call, as one comparable string.

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace orbiquant {
namespace testing_support {

// "<dynamic type>: <message>" of an exception.
inline std::string describe(const std::exception& e) { return std::string(typeid(e).name()) + ": " + e.what(); }

// The same text for an exception of type E with message `what`.
template <class E>
std::string error(const std::string& what) {
    return std::string(typeid(E).name()) + ": " + what;
}

// What escaped fn: "" when it returned normally, else describe() of the exception.
template <class F>
std::string outcome(F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "non-standard exception";
    }
    return "";
}

// The message of the std::invalid_argument thrown by fn; "" when fn returns normally.
// Any other exception is reported as a mismatch.
template <class F>
std::string invalid_argument_message(F&& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::exception& e) {
        return "unexpected " + describe(e);
    }
    return "";
}

}  // namespace testing_support
}  // namespace orbiquant
