// A load client of the WebSocket benchmarks: one synchronous Boost.Beast
// connection to a server on the loopback, sending a message and reading the
// whole reply.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <string>
#include <string_view>

class LoadClient {
public:
    explicit LoadClient(uint16_t port) : m_ws(m_io)
    {
        using boost::asio::ip::tcp;
        tcp::resolver resolver(m_io);
        boost::asio::connect(m_ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        m_ws.next_layer().set_option(tcp::no_delay(true));
        m_ws.read_message_max(0x400000);
        m_ws.handshake("127.0.0.1", "/");
    }
    ~LoadClient()
    {
        boost::beast::error_code ignored;
        m_ws.next_layer().close(ignored);
    }

    // The reply's size.
    size_t RoundTrip(bool text, std::string_view message)
    {
        m_ws.text(text);
        m_ws.write(boost::asio::buffer(message));
        m_buffer.clear();
        return m_ws.read(m_buffer);
    }

    // The last reply's bytes.
    std::string_view Reply() const
    {
        return {static_cast<const char*>(m_buffer.data().data()), m_buffer.data().size()};
    }

private:
    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> m_ws;
    boost::beast::flat_buffer m_buffer;
};
