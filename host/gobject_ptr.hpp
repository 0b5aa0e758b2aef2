#pragma once

// Owning pointers for GLib and GObject values, and a signal connect whose
// handler type the compiler checks instead of a cast to GCallback.

#include <glib-object.h>

#include <memory>
#include <type_traits>

namespace host {

// Frees a pointer with the GLib function F (g_free, g_bytes_unref, …).
template <auto F>
struct GFree {
    template <typename T>
    void operator()(T* p) const noexcept {
        if (p) F(p);
    }
};

// A GObject reference (released with g_object_unref).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GFree<g_object_unref>>;

// A value of another GLib type, released with its own function.
template <typename T, auto F>
using GOwned = std::unique_ptr<T, GFree<F>>;

using GCharPtr = GOwned<gchar, g_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GErrorPtr = GOwned<GError, g_error_free>;

// Takes over a reference the caller already owns ("transfer full").
template <typename T>
GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Adds a reference of its own to an object the caller does not own.
template <typename T>
GObjectPtr<T> retain(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr<T>(object);
}

namespace detail {
template <typename... T>
struct Last {
    using type = typename decltype((std::type_identity<T>{}, ...))::type;
};
}  // namespace detail

// Connects `handler` to `signal` of `instance` with `data` as its last
// argument. The handler's first parameter must take the instance and its last
// the data pointer; a mismatch fails to compile.
template <typename Instance, typename Data, typename R, typename First, typename... Rest>
gulong connect_signal(Instance* instance, const char* signal, R (*handler)(First, Rest...), Data* data,
                      GConnectFlags flags = GConnectFlags{}) {
    static_assert(sizeof...(Rest) > 0, "the handler takes the instance and the data pointer");
    static_assert(std::is_pointer_v<First>, "the handler's first parameter is the instance");
    static_assert(std::is_same_v<typename detail::Last<Rest...>::type, Data*>,
                  "the handler's last parameter must take the data pointer");
    return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr, flags);
}

}  // namespace host
