/*
 * Keeps credentials in a map and answers the store interface from it, with one mutex over the
 * entries, hooks, injected failures and call count. A read or write runs the test's hook first,
 * with the mutex free, then locks, counts the call and returns an injected failure or goes on to
 * the map. The test-side accessors go straight to the map, so setting up or inspecting entries
 * runs no hook and leaves the count alone.
 */
#include "support/fake_credential_store.h"

#include <stdexcept>

namespace talmira::testing {

using platform::StoreFailure;

Result<std::optional<std::string>, StoreFailure> FakeCredentialStore::read(const std::string& target) {
  // Copied out under the lock and run after its release, so a hook may block or call the store
  // itself without deadlocking on the non-recursive mutex.
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = read_hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  ++calls_;
  // Thrown after counting and ahead of the injected failure, so it wins when both are set.
  if (throw_read_) throw std::runtime_error("store crashed");
  // Stays in force for later reads until fail_reads is given nullopt.
  if (fail_read_) return StoreFailure{*fail_read_};
  auto it = entries_.find(target);
  // A missing entry is a success holding no value, distinct from a failure.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.secret);
}

Result<void, StoreFailure> FakeCredentialStore::write(const std::string& target, const std::string& user,
                                                      const std::string& label, const std::string& secret) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = write_hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  ++calls_;
  // Returning before the assignment leaves an earlier entry intact.
  if (fail_write_) return StoreFailure{*fail_write_};
  entries_[target] = Entry{user, label, secret};
  return {};
}

Result<void, StoreFailure> FakeCredentialStore::remove(const std::string& target) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (fail_remove_) return StoreFailure{*fail_remove_};
  // Removing an absent target also succeeds.
  entries_.erase(target);
  return {};
}

void FakeCredentialStore::fail_reads(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  fail_read_ = std::move(why);
}
void FakeCredentialStore::fail_writes(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  fail_write_ = std::move(why);
}
void FakeCredentialStore::fail_removes(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  fail_remove_ = std::move(why);
}
void FakeCredentialStore::on_read(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  read_hook_ = std::move(hook);
}

void FakeCredentialStore::on_write(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  write_hook_ = std::move(hook);
}

void FakeCredentialStore::throw_on_read(bool on) {
  std::lock_guard lock(mu_);
  throw_read_ = on;
}

std::optional<FakeCredentialStore::Entry> FakeCredentialStore::entry(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::put(const std::string& target, const std::string& secret) {
  std::lock_guard lock(mu_);
  entries_[target] = Entry{"refresh_token", "", secret};
}

std::size_t FakeCredentialStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int FakeCredentialStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace talmira::testing
