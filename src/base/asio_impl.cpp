// The one translation unit that compiles Asio's implementation (separate compilation keeps
// every other file that uses Asio quick to build).
#include <asio/impl/src.hpp>
