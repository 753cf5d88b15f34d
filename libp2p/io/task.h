#pragma once
// Coroutine vocabulary shared by the network layer: every asynchronous operation is an Asio
// awaitable that returns a Result instead of throwing.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::libp2p {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;

using Clock = std::chrono::steady_clock;
// A deadline of TimePoint{} means "none".
using TimePoint = Clock::time_point;

// Completion token that turns (error_code, value...) into a tuple so nothing throws.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace korvel::libp2p
