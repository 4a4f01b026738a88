// Handing the rest of a command on to another lane, with its one answer.
#pragma once

#include <memory>
#include <utility>

#include "runtime/task.h"

namespace talmira::runtime {

// `work(done)` runs in `lane`; when no task can be had for it, `done` gets
// `refusal()` from here instead, so that the command still answers once.
// `done` is called once, by whoever ends up with it.
template <class Done, class Work, class Refusal>
void hand_on(Lane lane, Done done, Work work, Refusal refusal) {
  auto answer = std::make_shared<Done>(std::move(done));
  if (!spawn_command([answer, work = std::move(work)]() mutable { work(*answer); }, lane)) (*answer)(refusal());
}

}  // namespace talmira::runtime
