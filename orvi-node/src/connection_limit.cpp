/*
 * Answers one over-cap connection: a deadline closes the socket after kRefusalTimeout if
 * write_refusal stalls, the socket is closed afterwards, and the refusal slot is freed when the
 * coroutine ends.
 */
#include "orvi-node/src/connection_limit.hpp"

#include "p2p/core/deadline.hpp"

namespace orvi {

p2p::Task<void> refuse_connection(boost::asio::ip::tcp::socket socket, ConnectionLimit::Slot refusal) {
    p2p::Deadline deadline(socket.get_executor());
    deadline.arm(kRefusalTimeout, [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    co_await write_refusal(socket, socket);
    deadline.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    (void)refusal;
}

}  // namespace orvi
