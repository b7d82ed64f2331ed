/*
 * Drives the hole-punch Initiator and Responder through scripted inputs and checks that each call
 * returns exactly the expected Actions. Each Scenario is an ordered list of Steps, and each Step
 * holds a time offset from t0, one Input and the Actions it must produce. feed sends each Input to
 * the matching Initiator method. A new Initiator(3) is built for every scenario, so the limit of
 * three attempts counts per scenario. Steps must run in order, because each one depends on the
 * state the previous ones left behind.
 */
#include "p2p/protocols/dcutr/hole_punch.hpp"

#include <gtest/gtest.h>

namespace p2p::dcutr {
namespace {

using namespace std::chrono_literals;

// Only offsets from this point matter: every input time and every expected WakeAt is t0 plus whole
// milliseconds, so its absolute value never enters a comparison.
const TimePoint t0{};

Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

// kOurs is what the initiator sends in its CONNECT and what the Responder answers with. kTheirs is
// what the remote's CONNECT carries and what the hole-punch dial targets.
const std::vector<Multiaddr> kOurs{addr("/ip4/198.51.100.1/tcp/4001")};
const std::vector<Multiaddr> kTheirs{addr("/ip4/203.0.113.7/tcp/4001")};
// kTheirPublic is passed to start as the peer's public addresses, which makes the initiator try a
// direct dial before any exchange.
const std::vector<Multiaddr> kTheirPublic{addr("/ip4/203.0.113.9/tcp/4001")};

// One input to the initiator at a time (milliseconds after t0) and the
// actions it must return.
namespace in {
// An empty their_public skips the direct dial, and start answers with CONNECT straight away. Empty
// ours makes start fail at once.
struct Start {
    std::vector<Multiaddr> ours, their_public;
};
struct Message {
    MessageType type;
    std::vector<Multiaddr> addrs;
};
struct Timer {};
struct DialResult {
    bool connected;
};
struct StreamError {};
struct Direct {};
}  // namespace in
using Input = std::variant<in::Start, in::Message, in::Timer, in::DialResult, in::StreamError, in::Direct>;

struct Step {
    int at_ms;
    Input input;
    Actions expected;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// The failure reasons are fixed: dial failures always report "refused" and stream errors "reset",
// so an expected failure text ends with one of these. Direct is the only input that carries no
// time.
Actions feed(Initiator& core, TimePoint now, const Input& input) {
    if (const auto* s = std::get_if<in::Start>(&input)) return core.start(now, s->ours, s->their_public);
    if (const auto* m = std::get_if<in::Message>(&input)) return core.on_message(now, m->type, m->addrs);
    if (std::get_if<in::Timer>(&input)) return core.on_timer(now);
    if (const auto* d = std::get_if<in::DialResult>(&input)) {
        return core.on_dial_result(now, d->connected, "refused");
    }
    if (std::get_if<in::StreamError>(&input)) return core.on_attempt_error(now, "reset");
    return core.on_direct_connection();
}

Action connect() { return action::SendConnect{kOurs}; }
Action wake(int ms) { return action::WakeAt{t0 + std::chrono::milliseconds(ms)}; }
// The hole-punch dial carries false as its second field; the unilateral dial to public addresses
// in the scenarios carries true.
Action punch() { return action::Dial{kTheirs, false}; }
// Success carries an empty reason string.
Action succeeded() { return action::Finish{true, ""}; }
Action failed(const std::string& reason) { return action::Finish{false, reason}; }

// One failed attempt starting at `ms` (CONNECT already sent at `ms`).
std::vector<Step> failed_attempt(int ms, Actions after) {
    // The remote answers CONNECT 40 ms after it was sent, so RTT is 40 and the expected wake-up is
    // half of that after SYNC: ms + 40 + 20 = ms + 60. The dial fails at ms + 70, which is also
    // where the next attempt's CONNECT goes out. For example, failed_attempt(70, ...) expects SYNC
    // at 110, a wake at 130, the dial at 130 and the outcome at 140.
    return {{ms + 40, in::Message{MessageType::connect, kTheirs}, {action::SendSync{}, wake(ms + 60)}},
            {ms + 60, in::Timer{}, {punch()}},
            {ms + 70, in::DialResult{false}, std::move(after)}};
}

// Concatenates the step lists in the order given, so a scenario can be built from repeated
// attempts.
std::vector<Step> join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(HolePunchInitiator, Scenarios) {
    // The final failure reason is this prefix followed by the reason of the last failed attempt.
    const std::string after3 = "hole punch failed after 3 attempts: ";
    // Worked timings: in the first scenario, CONNECT returns at 40 ms, so the wake is at 40 + 40/2
    // = 60, and a timer at 59 yields nothing. In the fallback scenario, CONNECT is sent when the
    // direct dial fails at 100 and is answered at 120: RTT 20, so the wake is at 130. After a
    // terminal Finish, every later input yields no actions.
    const Scenario scenarios[] = {
        {"first attempt: RTT 40 ms, dial 20 ms after SYNC",
         {{0, in::Start{kOurs, {}}, {connect()}},
          {40, in::Message{MessageType::connect, kTheirs}, {action::SendSync{}, wake(60)}},
          {59, in::Timer{}, {}},  // early wake-up: nothing yet
          {60, in::Timer{}, {punch()}},
          {80, in::DialResult{true}, {succeeded()}},
          {90, in::Direct{}, {}}}},
        {"public peer: unilateral dial wins",
         {{0, in::Start{kOurs, kTheirPublic}, {action::Dial{kTheirPublic, true}}},
          {10, in::DialResult{true}, {succeeded()}}}},
        {"public peer unreachable: falls back to the exchange",
         {{0, in::Start{kOurs, kTheirPublic}, {action::Dial{kTheirPublic, true}}},
          {100, in::DialResult{false}, {connect()}},
          {120, in::Message{MessageType::connect, kTheirs}, {action::SendSync{}, wake(130)}}}},
        {"three failed attempts: one failure, then silence",
         join({{{0, in::Start{kOurs, {}}, {connect()}}},
               failed_attempt(0, {connect()}),
               failed_attempt(70, {connect()}),
               failed_attempt(140, {failed(after3 + "refused")}),
               {{300, in::DialResult{false}, {}},
                {300, in::Message{MessageType::connect, kTheirs}, {}},
                {300, in::StreamError{}, {}},
                {300, in::Direct{}, {}}}})},
        {"stream errors count as attempts",
         {{0, in::Start{kOurs, {}}, {connect()}},
          {10, in::StreamError{}, {connect()}},
          {20, in::StreamError{}, {connect()}},
          {30, in::StreamError{}, {failed(after3 + "reset")}}}},
        {"SYNC instead of CONNECT fails the attempt",
         {{0, in::Start{kOurs, {}}, {connect()}},
          {10, in::Message{MessageType::sync, {}}, {connect()}}}},
        {"a second message after CONNECT fails the attempt",
         {{0, in::Start{kOurs, {}}, {connect()}},
          {40, in::Message{MessageType::connect, kTheirs}, {action::SendSync{}, wake(60)}},
          {50, in::Message{MessageType::connect, kTheirs}, {connect()}}}},
        {"the stream ending after CONNECT does not stop the dial",
         {{0, in::Start{kOurs, {}}, {connect()}},
          {40, in::Message{MessageType::connect, kTheirs}, {action::SendSync{}, wake(60)}},
          {45, in::StreamError{}, {}},
          {60, in::Timer{}, {punch()}}}},
        {"their dial arrives first: success before ours",
         {{0, in::Start{kOurs, {}}, {connect()}},
          {40, in::Message{MessageType::connect, kTheirs}, {action::SendSync{}, wake(60)}},
          {50, in::Direct{}, {succeeded()}},
          {60, in::Timer{}, {}},
          {70, in::DialResult{false}, {}}}},
        {"remote offers no address: fails at once",
         {{0, in::Start{kOurs, {}}, {connect()}},
          {40, in::Message{MessageType::connect, {}}, {failed("remote offered no address we can dial")}}}},
        {"nothing of ours to offer: fails at once",
         {{0, in::Start{{}, {}}, {failed("no address of ours to offer")}}}},
        {"a zero RTT dials at once",
         {{0, in::Start{kOurs, {}}, {connect()}},
          {0, in::Message{MessageType::connect, kTheirs}, {action::SendSync{}, wake(0)}},
          {0, in::Timer{}, {punch()}}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A fresh core per scenario, so attempt counts and terminal states never leak from one
        // scenario into the next.
        Initiator core(3);
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const auto& step = s.steps[i];
            const auto got = feed(core, t0 + std::chrono::milliseconds(step.at_ms), step.input);
            // EXPECT rather than ASSERT, so the later steps still run and report after a mismatch;
            // the step index locates it.
            EXPECT_EQ(got, step.expected) << "step " << i;
        }
    }
}

// Each message sent to the Responder is paired by index with its expected Actions. Every case
// therefore lists exactly one expectation per message.
TEST(HolePunchResponder, Exchanges) {
    struct Case {
        const char* name;
        std::vector<std::pair<MessageType, std::vector<Multiaddr>>> messages;
        std::vector<Actions> expected;
    };
    const Case cases[] = {
        {"CONNECT then SYNC: answer, then dial",
         {{MessageType::connect, kTheirs}, {MessageType::sync, {}}},
         {{action::SendConnect{kOurs}}, {action::Dial{kTheirs, false}}}},
        {"SYNC first", {{MessageType::sync, {}}}, {{action::Finish{false, "expected CONNECT, got SYNC"}}}},
        {"CONNECT twice",
         {{MessageType::connect, kTheirs}, {MessageType::connect, kTheirs}},
         {{action::SendConnect{kOurs}}, {action::Finish{false, "expected SYNC, got CONNECT"}}}},
        {"no address to dial",
         {{MessageType::connect, {}}, {MessageType::sync, {}}},
         {{action::SendConnect{kOurs}}, {action::Finish{false, "remote offered no address we can dial"}}}},
        {"nothing after the end",
         {{MessageType::connect, kTheirs}, {MessageType::sync, {}}, {MessageType::sync, {}}},
         {{action::SendConnect{kOurs}}, {action::Dial{kTheirs, false}}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built with kOurs, so its CONNECT reply offers exactly kOurs.
        Responder core(kOurs);
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            EXPECT_EQ(core.on_message(c.messages[i].first, c.messages[i].second), c.expected[i]) << i;
        }
    }
}

}  // namespace
}  // namespace p2p::dcutr
