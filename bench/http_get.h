// A plain HTTP/1.1 GET of the benchmarks: one request on a connection of
// its own to a server on the loopback, the whole body read.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

// The body's size; throws unless the reply is "200".
inline size_t HttpGet(uint16_t port, const std::string& target)
{
    namespace http = boost::beast::http;
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    socket.set_option(tcp::no_delay(true));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, "close");
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(socket, buffer, parser);
    boost::beast::error_code ignored;
    socket.close(ignored);
    if (parser.get().result() != http::status::ok)
        throw std::runtime_error("GET " + target + ": " + std::to_string(parser.get().result_int()));
    return parser.get().body().size();
}
