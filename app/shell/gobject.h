// Owners for GLib/GObject handles: each handle has exactly one owner that
// releases it, also on early returns.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace qv::app::shell {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A counted reference for handles that travel in a copyable closure (a task
// posted to the main thread): each copy holds its own reference and releases
// it. Ref and Unref are the handle type's own functions.
template <class T, T* (*Ref)(T*), void (*Unref)(T*)>
class RefPtr {
 public:
  RefPtr() = default;
  // Takes over a reference the caller already holds (a *_new result).
  static RefPtr adopt(T* p) {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  // Takes a reference of its own to a handle borrowed from a callback.
  static RefPtr retain(T* p) { return adopt(p ? Ref(p) : nullptr); }

  RefPtr(const RefPtr& o) : p_(o.p_ ? Ref(o.p_) : nullptr) {}
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RefPtr() {
    if (p_) Unref(p_);
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T>
T* gobject_ref(T* p) {
  return static_cast<T*>(g_object_ref(p));
}
template <class T>
void gobject_unref(T* p) {
  g_object_unref(p);
}
// A GObject reference that may be copied (GObjectPtr is the single owner).
template <class T>
using GObjectRef = RefPtr<T, &gobject_ref<T>, &gobject_unref<T>>;

using GBytesPtr = RefPtr<GBytes, &g_bytes_ref, &g_bytes_unref>;
using GVariantPtr = RefPtr<GVariant, &g_variant_ref, &g_variant_unref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Hands a GError** out-parameter to a GLib call and gives what it set to the
// owner when the call's full expression ends:
//   GErrorPtr error;
//   if (!g_file_load_contents(..., GErrorOut(error))) log(error->message);
class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  ~GErrorOut() {
    if (raw_) owner_.reset(raw_);
  }
  operator GError**() { return &raw_; }  // NOLINT(google-explicit-constructor)

 private:
  GErrorPtr& owner_;
  GError* raw_ = nullptr;
};

struct GSListFreeStrings {
  void operator()(GSList* l) const { g_slist_free_full(l, g_free); }
};
// A list of g_malloc'ed strings (gtk_file_chooser_get_filenames).
using GStringListPtr = std::unique_ptr<GSList, GSListFreeStrings>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

inline std::string take_string(char* s) {
  GCharPtr owned(s);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace qv::app::shell
