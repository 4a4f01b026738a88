// An in-memory credential store with failure injection, for tests.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace talmira::testing {

class FakeCredentialStore : public platform::CredentialStore {
 public:
  struct Entry {
    std::string user;
    std::string label;
    std::string secret;
  };

  Result<std::optional<std::string>, platform::StoreFailure> read(const std::string& target) override;
  Result<void, platform::StoreFailure> write(const std::string& target, const std::string& user,
                                             const std::string& label, const std::string& secret) override;
  Result<void, platform::StoreFailure> remove(const std::string& target) override;

  // The next calls of that kind fail with this description.
  void fail_reads(std::optional<std::string> why);
  void fail_writes(std::optional<std::string> why);
  void fail_removes(std::optional<std::string> why);
  // The next read throws (a blocking task that does not complete).
  void throw_on_read(bool on);
  // Called at the start of every read, before the entry is looked up and
  // without the store's lock (a test holds a read there).
  void on_read(std::function<void()> hook);
  // The same for every write, before the entry is written.
  void on_write(std::function<void()> hook);

  std::optional<Entry> entry(const std::string& target) const;
  void put(const std::string& target, const std::string& secret);
  std::size_t size() const;
  int calls() const;  // every read, write and remove

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::optional<std::string> fail_read_, fail_write_, fail_remove_;
  bool throw_read_ = false;
  std::function<void()> read_hook_;
  std::function<void()> write_hook_;
  int calls_ = 0;
};

}  // namespace talmira::testing
