#pragma once
// A std::vector whose resize leaves new elements uninitialised: scratch buffers that are
// overwritten right after they grow need no zero-fill pass.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace orbiquant {

template <class T, class Base = std::allocator<T>>
struct default_init_allocator : Base {
    using Base::Base;
    template <class U>
    struct rebind {
        using other = default_init_allocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<Base>::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};

template <class T>
using ScratchVector = std::vector<T, default_init_allocator<T>>;

}  // namespace orbiquant
