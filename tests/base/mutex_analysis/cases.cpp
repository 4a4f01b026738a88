// Compiled, not run: each CASE_* below is a misuse of the program's locks
// that clang's thread-safety analysis must refuse (tests/base/tests.cmake
// builds each one alone and expects the build to fail); CASE_SOUND is the
// same code used rightly, which must build.
#include "base/mutex.h"

namespace {

class Account {
 public:
  void sound() {
    talmira::MutexLock first(book_);
    talmira::MutexLock second(ledger_);
    ++entries_;
    ++lines_;
  }
  void sound_wait() {
    talmira::MutexLock lock(book_);
    changed_.wait(lock, [&]() REQUIRES(book_) { return entries_ > 0; });
  }
#ifdef CASE_UNGUARDED_READ
  int unguarded_read() { return entries_; }
#endif
#ifdef CASE_WRONG_ORDER
  void wrong_order() {
    talmira::MutexLock second(ledger_);
    talmira::MutexLock first(book_);
  }
#endif
#ifdef CASE_MISSING_REQUIRED_LOCK
  void caller() { needs_book(); }
#endif
#ifdef CASE_TAKEN_TWICE
  void twice() {
    talmira::MutexLock a(book_);
    talmira::MutexLock b(book_);
  }
#endif
#ifdef CASE_EXCLUDED_HELD
  void excluded_held() {
    talmira::MutexLock a(book_);
    takes_book();
  }
#endif

 private:
  void needs_book() REQUIRES(book_) { ++entries_; }
  void takes_book() EXCLUDES(book_) { talmira::MutexLock a(book_); }

  talmira::Mutex book_;
  talmira::Mutex ledger_ ACQUIRED_AFTER(book_);
  talmira::CondVar changed_;
  int entries_ GUARDED_BY(book_) = 0;
  int lines_ GUARDED_BY(ledger_) = 0;
};

}  // namespace

int main() {
  Account a;
  a.sound();
  return 0;
}
