// A std::mutex and a scoped guard that clang's thread-safety analysis can see.
// libstdc++'s own types carry no annotations, so the registry's locks are
// these thin wrappers; they add nothing at run time.
#pragma once

#include <mutex>

#include "common/thread_annotations.hpp"

namespace vekdor::detail {

// A non-recursive mutex. Satisfies BasicLockable, so it also works with
// std::condition_variable_any.
class VEKDOR_CAPABILITY("mutex") mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() VEKDOR_ACQUIRE() { native_.lock(); }
  void unlock() VEKDOR_RELEASE() { native_.unlock(); }

 private:
  std::mutex native_;
};

// Holds `m` from construction to the end of the scope.
class VEKDOR_SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& m) VEKDOR_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~mutex_lock() VEKDOR_RELEASE() { m_.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  mutex& m_;
};

}  // namespace vekdor::detail
