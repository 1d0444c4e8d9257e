// Completion token for coroutines that want (error, result...) tuples instead of exceptions.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vdft::tunnel {
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace vdft::tunnel
