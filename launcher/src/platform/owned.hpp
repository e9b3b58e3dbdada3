#pragma once

#include <glib-object.h>

#include <memory>

namespace kivo::app::platform {

/// Calls `Free` on the pointer it is given; the deleter of `Owned`.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};

/// Holds one reference to a GLib, GTK or WebKit object and gives it back when it goes: the
/// object's own unref function (`g_object_unref` for GObjects, `g_bytes_unref`, `g_free`, …).
template <typename T, auto Free = g_object_unref>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace kivo::app::platform
