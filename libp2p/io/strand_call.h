#pragma once
// Runs an operation on the strand that owns an object's state: directly when the calling
// coroutine already runs on that strand, otherwise as a coroutine spawned on the strand whose
// result the caller awaits.
//
// The test is the coroutine's own executor, not strand.running_in_this_thread(): a coroutine
// of another executor can be resumed inline inside the strand's turn, and would then go on
// touching the state off the strand after its next suspension.
//
// The operation is passed as an awaitable, not as a lambda: g++ 12 destroys closure and
// aggregate temporaries twice when they are coroutine arguments inside a co_await expression.
// The caller must keep the object alive until the awaitable finishes.

#include <boost/asio/use_awaitable.hpp>

#include "libp2p/io/task.h"

namespace korvel::libp2p {

template <class T>
Task<T> onStrand(Strand strand, Task<T> op) {
  Executor current = co_await asio::this_coro::executor;
  if (current == Executor(strand)) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace korvel::libp2p
