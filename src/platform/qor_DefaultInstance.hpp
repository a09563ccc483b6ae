// The process-wide instance of a host interface: the real implementation,
// made on first use, unless a test has installed a stand-in. Thread-safe;
// constant-initialised, so usable from any static initialiser.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qor {

template <class Interface, class Real>
class DefaultInstance {
 public:
  std::shared_ptr<Interface> get() {
    std::lock_guard lock(mutex_);
    if (override_) return override_;
    if (!real_) real_ = std::make_shared<Real>();
    return real_;
  }
  // nullptr restores the real implementation.
  void set_for_testing(std::shared_ptr<Interface> stand_in) {
    std::lock_guard lock(mutex_);
    override_ = std::move(stand_in);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Interface> real_;
  std::shared_ptr<Interface> override_;
};

}  // namespace qor

// Defines, inside namespace qor of a host interface's source file, the two
// functions its header declares: `std::shared_ptr<Interface> getter()` and
// the tests' `void setter(std::shared_ptr<Interface>)`, over one
// DefaultInstance<Interface, Real>.
#define QOR_DEFINE_DEFAULT_INSTANCE(Interface, Real, getter, setter)                                    \
  namespace {                                                                                          \
  DefaultInstance<Interface, Real> g_##getter;                                                         \
  }                                                                                                    \
  std::shared_ptr<Interface> getter() { return g_##getter.get(); }                                     \
  void setter(std::shared_ptr<Interface> stand_in) { g_##getter.set_for_testing(std::move(stand_in)); }
