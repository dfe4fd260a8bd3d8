// While one lives, every new thread of the process is refused, as a limit on processes or on
// address space refuses it: the default stack of a new thread is made larger than any machine's
// memory, so that pthread_create (and std::thread) fails with EAGAIN.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace quorvix_test {

class RefusedThreads {
 public:
  RefusedThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 44);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~RefusedThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;

  // qemu-user searches its guest address space for such a stack for tens of seconds before it
  // refuses it; the code under test does not depend on the machine, so the native runs hold it.
  static constexpr bool kUnderQemu = QUORVIX_TEST_UNDER_QEMU;

  // Whether a thread is in fact refused now: the test means nothing where it is not.
  static bool inEffect() {
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
      return true;
    }
    pthread_join(t, nullptr);
    return false;
  }

 private:
  pthread_attr_t saved_;
};

}  // namespace quorvix_test
