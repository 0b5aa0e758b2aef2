#pragma once

// Owning pointers for GLib and GObject values, callback data that holds its
// owner weakly, and a signal connect whose handler type the compiler checks
// instead of a cast to GCallback.

#include <glib-object.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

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
using GVariantPtr = GOwned<GVariant, g_variant_unref>;
using GMainContextPtr = GOwned<GMainContext, g_main_context_unref>;

// Fills a GError owner through a GLib call's GError** parameter:
//   GErrorPtr error; f(..., out(error));
class GErrorOut {
public:
    explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
    ~GErrorOut() { owner_.reset(raw_); }
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    operator GError**() && { return &raw_; }

private:
    GErrorPtr& owner_;
    GError* raw_ = nullptr;
};
inline GErrorOut out(GErrorPtr& owner) { return GErrorOut(owner); }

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

// The data of a GLib callback that must not keep its owner alive (an answer
// or signal may come after the owner is gone): the owner held weakly, and
// whatever else the callback needs. `make` hands GLib a heap copy; a callback
// called many times reads it with `from` and GLib frees it with `destroy`; a
// one-shot callback takes it back with `take`.
template <typename Owner, typename Extra = std::monostate>
struct WeakCallback {
    std::weak_ptr<Owner> owner;
    Extra extra;

    static gpointer make(std::weak_ptr<Owner> owner, Extra extra = {}) {
        return new WeakCallback{std::move(owner), std::move(extra)};
    }
    static WeakCallback& from(gpointer data) { return *static_cast<WeakCallback*>(data); }
    static std::unique_ptr<WeakCallback> take(gpointer data) {
        return std::unique_ptr<WeakCallback>(static_cast<WeakCallback*>(data));
    }
    static void destroy(gpointer data) noexcept { delete static_cast<WeakCallback*>(data); }
};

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
    return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), static_cast<gpointer>(data),
                                 nullptr, flags);
}

}  // namespace host
