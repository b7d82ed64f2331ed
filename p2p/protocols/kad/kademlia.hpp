// The Kademlia DHT behaviour on the swarm: answers the Kademlia requests of
// other peers (always in server mode), keeps the routing table fed, and runs
// iterative lookups for the node's own puts and gets.
//
// State lives on the swarm's strand: every public method must be called
// there and every observer is called there. Inbound streams are served on
// their connection's strand; each request hops to the swarm's strand for its
// answer and back.
//
// Wire: one length-prefixed Message per request and per response (at most
// kMaxKadMessage bytes), several requests in sequence on one inbound stream.
// Outbound, each request gets a stream of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "p2p/protocols/kad/record_validator.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/swarm/swarm.hpp"

namespace p2p::kad {

using QueryId = std::uint64_t;
using Duration = std::chrono::steady_clock::duration;

struct KademliaConfig {
    std::string protocol{kKadProtocol};
    std::size_t replication_factor = kDefaultBucketSize;  // k
    std::size_t parallelism = 3;                          // alpha
    // Alpha for record lookups (0: `parallelism`). A caller that waits for
    // several answers (a quorum) asks more peers at once: the records sit
    // at the k nearest, so a wider first round brings the answers it needs
    // in one round trip instead of several.
    std::size_t record_parallelism = 0;
    Duration query_timeout = std::chrono::seconds(60);
    // One request to one peer: connecting, the request and its answer.
    Duration request_timeout = std::chrono::seconds(10);
    Duration record_ttl = std::chrono::hours(48);
    Duration replication_interval = std::chrono::hours(1);
    Duration publication_interval = std::chrono::hours(22);
    Duration provider_ttl = std::chrono::hours(48);
    Duration bootstrap_interval = std::chrono::minutes(5);
    // Peers added together within this delay cause a single bootstrap.
    Duration auto_bootstrap_delay = std::chrono::milliseconds(500);
    Duration store_sweep_interval = std::chrono::minutes(1);
    // A remote's inbound stream may stay idle this long between requests.
    Duration inbound_idle_timeout = std::chrono::seconds(10);
    std::size_t max_inbound_streams_per_connection = 32;
    // Lookups running at once; more fail at once instead of queueing.
    std::size_t max_queries = 256;
    // Peers one lookup keeps as candidates (the nearest are kept).
    std::size_t max_query_candidates = 200;
    // Distinct peers on one host (IP address, IPv6 /64, DNS name) that one
    // lookup dials on the word of the peers that named them (see
    // NamedAddresses in lookup.hpp). A lookup asks some k peers and those it
    // passes on the way; 16 on one host is more than real networks put
    // behind one address, and bounds what answers full of made-up peers can
    // make the node dial at one host.
    std::size_t max_named_peers_per_host = 16;
    RecordStore::Limits store;
    // Which records the node stores, until when, and which of two it keeps
    // (see record_validator.hpp). Without one, every record is stored for
    // `record_ttl` and a later put replaces an earlier one. With one, a
    // PUT_VALUE that fails validation or is not better than the live record
    // under its key is refused, a stored record expires at the earlier of
    // `record_ttl` and the validator's expiry, and the node's own puts are
    // validated too (its own records replace each other freely). Records
    // found by get_record() are reported unchecked.
    std::shared_ptr<const RecordValidator> validator;
};

namespace kad_event {
// A peer was added to the routing table or got a new address there.
struct RoutingUpdated {
    PeerId peer;
    bool is_new_peer;
    std::vector<Multiaddr> addresses;
};
// One record found by get_record(); one event per record, the local one
// first. `peer` is empty for the local store.
struct RecordFound {
    QueryId query;
    Bytes key;
    Bytes value;
    std::optional<PeerId> peer;
    // Requests on the path to the peer that held it (0 for the local store).
    std::size_t hops;
};
struct GetRecordFinished {
    QueryId query;
    Bytes key;
    std::size_t records_found;
    bool timed_out;
};
struct PutRecordFinished {
    QueryId query;
    Bytes key;
    std::size_t stored;  // peers that acknowledged the record
    bool timed_out;
};
struct ClosestPeersFinished {
    QueryId query;
    Bytes key;
    std::vector<PeerId> peers;  // nearest first, the ones that answered
    bool timed_out;
};
struct BootstrapFinished {
    QueryId query;
    std::size_t routing_table_size;
};
}  // namespace kad_event

using KadEvent =
    std::variant<kad_event::RoutingUpdated, kad_event::RecordFound, kad_event::GetRecordFinished,
                 kad_event::PutRecordFinished, kad_event::ClosestPeersFinished,
                 kad_event::BootstrapFinished>;

class Kademlia : public std::enable_shared_from_this<Kademlia> {
public:
    using Observer = std::function<void(const KadEvent&)>;

    Kademlia(std::shared_ptr<Swarm> swarm, KademliaConfig config = {});

    // Registers the protocol handler and the swarm observer and starts the
    // periodic jobs. Call before the swarm listens or dials.
    void install();
    // Stops the periodic jobs and running lookups.
    void shutdown();
    void add_observer(Observer o) { observers_.push_back(std::move(o)); }

    // A known address of a peer (from mDNS, Identify or configuration): the
    // peer goes into the routing table and the swarm's address book.
    void add_address(const PeerId& peer, const Multiaddr& addr);

    // Stores the record locally (no expiry, this node as publisher) and
    // replicates it to the `replication_factor` peers nearest its key, where
    // it expires after `record_ttl`. It is re-published every
    // `publication_interval`. An error means the validator or the local
    // store refused it; nothing is stored or sent then. With a validator
    // the local record expires at the validator's expiry, if it gives one.
    base::Result<QueryId> put_record(Bytes key, Bytes value);
    // Sends the record to `peers` (dialling those not connected), with no
    // lookup and nothing stored locally; ends with a PutRecordFinished event
    // whose `stored` counts the peers that acknowledged it. A record the
    // validator refuses is sent to nobody.
    QueryId put_record_to(Bytes key, Bytes value, std::vector<PeerId> peers);
    // Looks a record up: the local one (if any) and then every one that the
    // peers nearest the key return, each as a RecordFound event.
    QueryId get_record(Bytes key);
    // The peers nearest a key that answered.
    QueryId find_closest_peers(Bytes key);
    // Looks up the local peer, then random keys in the farther buckets.
    QueryId bootstrap();

    const RoutingTable& routing_table() const { return table_; }
    const RecordStore& store() const { return store_; }
    const KademliaConfig& config() const { return config_; }
    std::size_t active_queries() const { return queries_.size(); }

private:
    struct Query;
    struct InboundSlots;
    // An answer, and the remote address of the connection it came on.
    struct Reply {
        KadMessage message;
        Multiaddr via;
    };

    // Inbound.
    Task<void> serve_inbound(InboundStream in);
    std::optional<Bytes> answer(const KadMessage& request, const PeerId& from,
                                const std::optional<Multiaddr>& dialled_addr);
    std::vector<KadPeer> closer_peers(const Key& target, const PeerId& exclude) const;

    // Outbound.
    Task<base::Result<Reply>> request(PeerId peer, KadMessage message, bool expect_answer);
    QueryId start(std::shared_ptr<Query> query);
    Task<void> run_query(std::shared_ptr<Query> query);
    Task<void> query_step(std::shared_ptr<Query> query, PeerId peer);
    Task<void> store_at(std::shared_ptr<Query> query, std::vector<PeerId> targets);
    Task<void> run_bootstrap(QueryId id);
    Task<void> liveness_check(PeerId least_recent);
    void finish(Query& query);

    // Routing table.
    void peer_active(const PeerId& peer, const std::optional<Multiaddr>& addr);
    void update_table(const PeerId& peer, std::vector<Multiaddr> addrs);
    void schedule_auto_bootstrap();

    // Periodic jobs.
    Task<void> every(Duration interval, std::function<void()> job);
    void replicate_records(bool own);

    void emit(const KadEvent& ev);
    std::optional<Multiaddr> dialled_address(ConnectionId id) const;

    std::shared_ptr<Swarm> swarm_;
    KademliaConfig config_;
    std::shared_ptr<spdlog::logger> log_;
    std::vector<Observer> observers_;

    RoutingTable table_;
    RecordStore store_;
    std::unordered_map<QueryId, std::shared_ptr<Query>> queries_;
    QueryId next_query_ = 1;
    std::set<PeerId> liveness_checks_;
    bool auto_bootstrap_pending_ = false;
    bool bootstrapping_ = false;
    bool stopped_ = false;
    std::vector<std::shared_ptr<asio::steady_timer>> timers_;

    // Inbound streams per connection; touched from connection strands.
    std::mutex inbound_mutex_;
    std::unordered_map<ConnectionId, std::size_t> inbound_streams_;
};

}  // namespace p2p::kad
