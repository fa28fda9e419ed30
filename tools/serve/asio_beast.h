// The one place the server includes Boost.Asio and Boost.Beast, with the short names it uses.
#pragma once

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

// Boost 1.74 looks for clang's coroutines in <experimental/coroutine>, which libstdc++ does not
// have; clang 14 has the standard ones in C++20, as GCC does.
#if defined(__clang__) && __cplusplus >= 202002L && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace ZelServe {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
}  // namespace ZelServe
