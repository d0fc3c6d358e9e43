// Undoing partial work without goto ladders.  Defer runs a step when its
// scope ends unless dismissed (the undo of a constructor that fails
// halfway); Owned holds what one release function frees and hands it over
// with take() once everything succeeded.  Neither allocates or throws.
#ifndef KEST_FOUNDATION_SCOPE_H
#define KEST_FOUNDATION_SCOPE_H

#include "kest/kest-memory.h"

template <typename Step>
class Defer {
 public:
  explicit Defer(Step step) : step_(step) {}
  ~Defer() {
    if (armed_)
      step_();
  }
  Defer(const Defer &) = delete;
  Defer &operator=(const Defer &) = delete;

  // The work succeeded: nothing to undo.
  void dismiss() { armed_ = false; }

 private:
  Step step_;
  bool armed_ = true;
};

// With kest_free as the release function unless another is given.
template <typename T, void (*Release)(void *) = kest_free>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T *pointer) : pointer_(pointer) {}
  ~Owned() {
    if (pointer_ != nullptr)
      Release(pointer_);
  }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;

  T *get() const { return pointer_; }
  T *operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // Holds `pointer` instead, releasing what was held before.
  void reset(T *pointer) {
    if (pointer_ != nullptr)
      Release(pointer_);
    pointer_ = pointer;
  }
  // Hands the object over: it is no longer released here.
  T *take() {
    T *pointer = pointer_;
    pointer_ = nullptr;
    return pointer;
  }

 private:
  T *pointer_ = nullptr;
};

#endif
