// Owning handles for GLib, GIO, GTK and WebKit objects: each holds one
// reference (or the object itself) and lets it go once, when the handle
// goes; a handle moves and is never copied. No platform file releases an
// object by hand.
//
//   Owned<T, free>   the general form: any pointer with its own release
//   ObjectPtr<T>     a GObject (g_object_unref); adopt() takes a reference
//                    the caller owns, ref() takes a new one
//   VariantPtr       a GVariant, sunk on adoption (WebKit and GLib keep a
//                    floating one for good)
//   BytesPtr         GBytes
//   ErrorPtr         a GError, with out() for the GError** of a call
//   CharsPtr         a string GLib made (g_free)
//   SignalConnection a handler connected to an instance, disconnected when
//                    the connection goes while the instance is there
//
// Threads: a handle is used on one thread at a time, as its object is.
#pragma once

#include <glib-object.h>

#include <utility>

namespace talmira::platform {

template <typename T, void (*Free)(T*)>
class Owned {
 public:
  Owned() = default;
  // Takes what the caller owns.
  explicit Owned(T* p) : p_(p) {}
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives what it holds to the caller, who lets it go.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Free(old);
  }
  // For a call that hands back what the caller then owns (T** out).
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

namespace owned_detail {
template <typename T>
void unref_object(T* p) {
  g_object_unref(p);
}
inline void free_chars(char* p) { g_free(p); }
}  // namespace owned_detail

template <typename T>
class ObjectPtr : public Owned<T, owned_detail::unref_object<T>> {
 public:
  using Owned<T, owned_detail::unref_object<T>>::Owned;
  // Takes the reference the caller owns (a floating one is sunk: the handle
  // holds a full reference either way).
  static ObjectPtr adopt(T* p) {
    if (p != nullptr && g_object_is_floating(p)) g_object_ref_sink(p);
    return ObjectPtr(p);
  }
  // A reference of its own to an object someone else owns.
  static ObjectPtr ref(T* p) { return ObjectPtr(p != nullptr ? static_cast<T*>(g_object_ref(p)) : nullptr); }
};

class VariantPtr : public Owned<GVariant, g_variant_unref> {
 public:
  using Owned<GVariant, g_variant_unref>::Owned;
  // A new or floating value: sunk, so that the handle owns it whoever it is
  // handed to afterwards.
  static VariantPtr adopt(GVariant* v) { return VariantPtr(v != nullptr ? g_variant_ref_sink(v) : nullptr); }
};

using BytesPtr = Owned<GBytes, g_bytes_unref>;
using ErrorPtr = Owned<GError, g_error_free>;
using CharsPtr = Owned<char, owned_detail::free_chars>;

// One handler connected to an instance; disconnected when the connection
// goes, unless the instance went first (it is watched weakly).
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
    if (instance_ != nullptr) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  SignalConnection(SignalConnection&& o) noexcept { take(o); }
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      take(o);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  bool connected() const { return instance_ != nullptr && id_ != 0; }
  void disconnect() {
    if (instance_ != nullptr) {
      if (id_ != 0) g_signal_handler_disconnect(instance_, id_);
      g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  void take(SignalConnection& o) {
    if (o.instance_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(o.instance_), &o.instance_);
    instance_ = std::exchange(o.instance_, nullptr);
    id_ = std::exchange(o.id_, 0);
    if (instance_ != nullptr) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }

  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace talmira::platform
