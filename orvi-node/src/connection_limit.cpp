#include "orvi-node/src/connection_limit.hpp"

namespace orvi {

p2p::Task<void> refuse_connection(boost::asio::ip::tcp::socket socket, ConnectionLimit::Slot refusal) {
    boost::asio::steady_timer deadline(socket.get_executor(), kRefusalTimeout);
    deadline.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.close(ec);
    });
    co_await write_refusal(socket, socket);
    deadline.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    (void)refusal;
}

}  // namespace orvi
