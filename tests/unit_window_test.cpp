// The window rules (RFC 7440) as event tables: which DATA a download stores
// and when it acknowledges, and what an upload sends after each ACK.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/window.h"

namespace {

// ---- Receiving -------------------------------------------------------------

// An event: DATA with a block number (last: the short one), a time-out, or
// a look at the held gap ACK, at a time in ms. The retransmission interval
// is 1000 ms and the reorder allowance's base 5 ms. As the loop does, every
// ACK the machine asks for (A, g, a, G) and every time-out's ACK is
// reported sent at the event's time, and each block taken in order is
// followed by the blocks held behind it, one letter each.
struct RxEvent {
    int block; // -1: time-out; -2: the held gap ACK looked at
    bool last;
    const char *want; // s store, A store and ACK, h hold, g ACK the gap, a ACK again, d drop, t (time-out),
                      // G the held gap ACK due, - not due
    int64_t ms = 0;
};

struct RxRow {
    const char *name;
    uint16_t size;
    uint16_t first;
    std::vector<RxEvent> events;
    uint16_t ack_at_end; // the last block in order afterwards
    uint16_t slots = 0;  // the reorder store's
};

char act_char(tftp_rx_act a)
{
    switch (a) {
    case tftp_rx_act::store: return 's';
    case tftp_rx_act::store_ack: return 'A';
    case tftp_rx_act::hold: return 'h';
    case tftp_rx_act::ack_gap: return 'g';
    case tftp_rx_act::ack_again: return 'a';
    case tftp_rx_act::drop: return 'd';
    }
    return '?';
}

constexpr int64_t kIntervalUs = 1000 * 1000;
constexpr int64_t kReorderUs = 5000;

// Runs events through a machine of size with slots, expecting first; the actions as letters.
std::string run_rx(tftp_rx_window *w, uint16_t size, uint16_t first, const std::vector<RxEvent> &events,
                   uint16_t slots = 0)
{
    tftp_rx_begin(w, size, slots);
    w->expected = first;
    std::map<uint16_t, bool> last_in_slot;
    std::string got;
    for (const RxEvent &e : events) {
        const int64_t now = e.ms * 1000;
        std::string c = "t";
        if (e.block == -1) tftp_rx_timeout(w);
        if (e.block == -2) c = tftp_rx_hold_expired(w, now) ? "G" : "-";
        if (e.block >= 0) {
            const uint16_t b = (uint16_t)e.block;
            const tftp_rx_act a = tftp_rx_data(w, b, e.last, now, kIntervalUs, kReorderUs);
            if (a == tftp_rx_act::hold) last_in_slot[tftp_rx_slot(w, b)] = e.last;
            c = act_char(a);
            for (int32_t slot; (a == tftp_rx_act::store || a == tftp_rx_act::store_ack) &&
                               (slot = tftp_rx_held_next(w)) >= 0;)
                c += act_char(tftp_rx_take_held(w, last_in_slot[(uint16_t)slot]));
        }
        if (c.find_first_of("AgatG") != std::string::npos) tftp_rx_acked(w, now);
        got += c;
    }
    return got;
}

TEST(RxWindow, EventTables)
{
    const RxRow rows[] = {
        {"whole windows", 3, 1, {{1, 0, "s"}, {2, 0, "s"}, {3, 0, "A"}, {4, 0, "s"}, {5, 0, "s"}, {6, 0, "A"}}, 6},
        {"the short block is acknowledged mid-window", 4, 1, {{1, 0, "s"}, {2, 1, "A"}}, 2},
        {"lock-step acknowledges each", 1, 1, {{1, 0, "A"}, {2, 0, "A"}}, 2},
        // Without a store, a lost block: one ACK, the rest of the window
        // dropped, then the server's new window from the gap counts afresh.
        {"gap",
         4,
         1,
         {{1, 0, "s"}, {3, 0, "g"}, {4, 0, "d"}, {5, 0, "d"}, {2, 0, "s"}, {3, 0, "s"}, {4, 0, "s"}, {5, 0, "A"}},
         5},
        {"reordered pair without a store", 4, 1, {{2, 0, "g"}, {1, 0, "s"}, {2, 0, "s"}}, 2},
        // Copies on the wire: no ACK, and the window counts on.
        {"copies of the window just acknowledged", 2, 1,
         {{1, 0, "s"}, {2, 0, "A"}, {1, 0, "d"}, {2, 0, "d"}, {3, 0, "s"}}, 3},
        {"an old copy is no gap", 4, 1,
         {{1, 0, "s"}, {2, 0, "s"}, {3, 0, "s"}, {4, 0, "A"}, {5, 0, "s"}, {2, 0, "d"}, {6, 0, "s"}, {7, 0, "s"},
          {8, 0, "A"}},
         8},
        // The server still resends the window acknowledged: its ACK was
        // lost. Answered once per interval after that ACK, never sooner.
        {"copies an interval after the ACK", 2, 1,
         {{1, 0, "s", 0}, {2, 0, "A", 10}, {1, 0, "d", 500}, {2, 0, "d", 1009}, {1, 0, "a", 1010}, {2, 0, "d", 1020},
          {1, 0, "d", 2000}, {2, 0, "a", 2010}},
         2},
        {"older blocks never", 2, 1,
         {{1, 0, "s"}, {2, 0, "A"}, {3, 0, "s"}, {4, 0, "A"}, {1, 0, "d", 5000}, {2, 0, "d", 5000}, {3, 0, "a", 5000}},
         4},
        // The ACK of a time-out starts a new window after it.
        {"time-out", 3, 1, {{1, 0, "s"}, {2, 0, "s"}, {-1, 0, "t"}, {3, 0, "s"}, {4, 0, "s"}, {5, 0, "A"}}, 5},
        // One block, then silence: the server waits for an ACK per block.
        {"one block per ACK: lock-step from then on", 4, 1, {{1, 0, "s"}, {-1, 0, "t"}, {2, 0, "A"}, {3, 0, "A"}}, 3},
        {"time-out re-arms the gap ACK", 3, 1, {{2, 0, "g"}, {3, 0, "d"}, {-1, 0, "t"}, {3, 0, "g"}}, 0},
        {"wrap after 65535", 2, 65535, {{65535, 0, "s"}, {0, 0, "A"}, {1, 0, "s"}}, 1},
        {"copies across the wrap", 2, 65535,
         {{65535, 0, "s"}, {0, 0, "A"}, {65535, 0, "d", 999}, {65535, 0, "a", 1000}, {65534, 0, "d", 5000}}, 0},

        // Holding, with a store of 4 slots.
        {"swapped pair: no gap ACK, the window ends as usual", 4, 1,
         {{2, 0, "h"}, {1, 0, "ss"}, {3, 0, "s"}, {4, 0, "A"}}, 4, 4},
        {"late within the allowance", 4, 1,
         {{1, 0, "s", 0}, {3, 0, "h", 0}, {4, 0, "h", 1}, {-2, 0, "-", 4}, {2, 0, "ssA", 4}, {-2, 0, "-", 50}}, 4, 4},
        // The allowance runs from the first block past the gap: one ACK when
        // it ends, then the server's resend fills the gap and its copies of
        // the blocks held are dropped.
        {"lost: one gap ACK when the allowance ends", 4, 1,
         {{1, 0, "s", 0}, {3, 0, "h", 0}, {4, 0, "h", 3}, {-2, 0, "-", 4}, {-2, 0, "G", 5}, {-2, 0, "-", 6},
          {5, 0, "h", 7}, {2, 0, "sssA", 30}, {3, 0, "d", 30}, {4, 0, "d", 30}, {5, 0, "d", 30}},
         5, 4},
        {"the short block held ends the transfer", 4, 1, {{2, 1, "h"}, {1, 0, "sA"}}, 2, 4},
        {"a copy of a held block", 4, 1, {{3, 0, "h"}, {3, 0, "d"}, {1, 0, "s"}, {2, 0, "ss"}}, 3, 4},
        // Only slots - 1 blocks ahead fit, and only blocks the window holds.
        {"beyond the store: the gap answered at once", 4, 1,
         {{1, 0, "s"}, {3, 0, "h"}, {4, 0, "g"}, {5, 0, "d"}, {2, 0, "ss"}}, 3, 2},
        {"beyond the window: no reordering", 4, 1,
         {{1, 0, "s"}, {2, 0, "s"}, {3, 0, "s"}, {5, 0, "g"}, {4, 0, "s"}}, 4, 4},
        // A second gap behind the first one filled waits from then.
        {"two gaps", 8, 1,
         {{1, 0, "s", 0}, {3, 0, "h", 0}, {5, 0, "h", 0}, {2, 0, "ss", 3}, {-2, 0, "-", 7}, {-2, 0, "G", 8},
          {4, 0, "ss", 9}},
         5, 8},
        {"the time-out's ACK asks for the gap; what is held stays", 4, 1,
         {{1, 0, "s"}, {2, 0, "s"}, {4, 0, "h"}, {-1, 0, "t"}, {-2, 0, "-", 100}, {3, 0, "ss", 100}, {5, 0, "s"},
          {6, 0, "A"}},
         6, 4},
        // One block in order before the time-out, but another held: the
        // server sends windows, only out of order (no lock-step from then on).
        {"a block held is no sign of lock-step", 4, 1,
         {{1, 0, "s"}, {3, 0, "h"}, {-1, 0, "t"}, {2, 0, "ss"}, {4, 0, "s"}, {5, 0, "A"}}, 5, 4},
        // The block asked for came 6 ms after its gap was seen, after its
        // gap ACK, and then its resend: the ACK was early, and the next gap
        // waits a quarter more than 6 ms.
        {"an early gap ACK grows the allowance", 4, 1,
         {{1, 0, "s", 0}, {3, 0, "h", 1}, {-2, 0, "G", 6}, {2, 0, "ss", 7}, {2, 0, "d", 30}, {3, 0, "d", 30},
          {4, 0, "s", 30}, {5, 0, "A", 30}, {7, 0, "h", 40}, {-2, 0, "-", 47}, {-2, 0, "G", 48},
          {6, 0, "ss", 51}},
         7, 4},
    };
    for (const RxRow &r : rows) {
        SCOPED_TRACE(r.name);
        tftp_rx_window w;
        std::string want;
        for (const RxEvent &e : r.events) want += e.want;
        EXPECT_EQ(run_rx(&w, r.size, r.first, r.events, r.slots), want);
        EXPECT_EQ(tftp_rx_last_in_order(&w), r.ack_at_end);
        EXPECT_EQ(w.held, 0) << "blocks left held";
    }
}

TEST(RxWindow, NothingIsAnsweredAgainBeforeAnAckWentOut)
{
    // After the request only: a copy of any block is no reason to send it again.
    tftp_rx_window w;
    tftp_rx_begin(&w, 1);
    EXPECT_EQ(tftp_rx_data(&w, 0, false, 5 * kIntervalUs, kIntervalUs, kReorderUs), tftp_rx_act::drop);
    EXPECT_EQ(tftp_rx_data(&w, 2, false, 5 * kIntervalUs, kIntervalUs, kReorderUs), tftp_rx_act::ack_gap);
}

// ---- Sending -------------------------------------------------------------

// An event: the sender sends all it may (S), an ACK (its block), or a
// time-out (T: the oldest block went out again, alone).
struct TxEvent {
    char kind; // S, a, T
    int block;
    char want;          // a: v advanced, D done, r resend, i ignore; S: -
    uint64_t base, next; // afterwards
};

struct TxRow {
    const char *name;
    uint16_t size;
    uint64_t last; // the final block's count, as the file read tells
    std::vector<TxEvent> events;
};

char act_char(tftp_tx_act a)
{
    switch (a) {
    case tftp_tx_act::advanced: return 'v';
    case tftp_tx_act::probe: return 'p';
    case tftp_tx_act::done: return 'D';
    case tftp_tx_act::resend: return 'r';
    case tftp_tx_act::ignore: return 'i';
    case tftp_tx_act::stray: return 's';
    }
    return '?';
}

TEST(TxWindow, EventTables)
{
    const TxRow rows[] = {
        {"whole windows to the end",
         4,
         6,
         {{'S', 0, '-', 1, 5}, {'a', 4, 'v', 5, 5}, {'S', 0, '-', 5, 7}, {'a', 6, 'D', 7, 7}}},
        // One ACK short of the last sent may answer a copy of a block the
        // receiver had: the window slides on from it, nothing goes back;
        // the last block sent goes again alone (probe) and nothing new
        // until an ACK says where the receiver is.
        {"an ACK short of the last sent slides the window and probes",
         4,
         100,
         {{'S', 0, '-', 1, 5}, {'a', 2, 'p', 3, 5}, {'S', 0, '-', 3, 5}, {'a', 4, 'v', 5, 5}, {'S', 0, '-', 5, 9}}},
        {"a probe unanswered: the time-out goes back",
         4,
         100,
         {{'S', 0, '-', 1, 5}, {'a', 2, 'p', 3, 5}, {'T', 0, '-', 3, 4}, {'S', 0, '-', 3, 7}}},
        // A copy of an ACK is one on the wire; the second copy says the
        // block after it is missing: the window goes back once, never twice
        // (Sorcerer's Apprentice).
        {"a twice duplicated ACK restarts the window once",
         4,
         100,
         {{'S', 0, '-', 1, 5},
          {'a', 4, 'v', 5, 5},
          {'S', 0, '-', 5, 9},
          {'a', 4, 'i', 5, 9},
          {'a', 4, 'r', 5, 5},
          {'S', 0, '-', 5, 9},
          {'a', 4, 'i', 5, 9},
          {'a', 4, 'i', 5, 9},
          {'a', 8, 'v', 9, 9}}},
        {"lock-step never answers a duplicate", 1, 100, {{'S', 0, '-', 1, 2}, {'a', 0, 'i', 1, 2}}},
        {"stray ACKs outside the window", 4, 100, {{'S', 0, '-', 1, 5}, {'a', 9, 'i', 1, 5}, {'a', 65535, 'i', 1, 5}}},
        // One late ACK of a window already sent again: before, it sent the
        // next window again, whose late ACK sent the one after, and so on.
        {"a late ACK of blocks sent again never goes back",
         4,
         100,
         {{'S', 0, '-', 1, 5},
          {'a', 4, 'v', 5, 5},
          {'S', 0, '-', 5, 9},
          {'a', 4, 'i', 5, 9},
          {'a', 4, 'r', 5, 5},
          {'S', 0, '-', 5, 9},
          {'a', 8, 'v', 9, 9},
          {'S', 0, '-', 9, 13},
          {'a', 8, 'i', 9, 13},
          {'a', 8, 'i', 9, 13},
          {'a', 12, 'v', 13, 13}}},
        // The second copy of a short ACK goes back to the block after it,
        // a third sends nothing.
        {"a second copy of a short ACK goes back, a third sends nothing",
         4,
         100,
         {{'S', 0, '-', 1, 5},
          {'a', 2, 'p', 3, 5},
          {'S', 0, '-', 3, 5},
          {'a', 2, 'r', 3, 3},
          {'S', 0, '-', 3, 7},
          {'a', 2, 'i', 3, 7}}},
        // After a time-out only the oldest block goes out, by the time-outs,
        // until the receiver answers.
        {"time-out: the oldest block alone until an ACK",
         4,
         100,
         {{'S', 0, '-', 1, 5},
          {'T', 0, '-', 1, 2},
          {'S', 0, '-', 1, 2},
          {'T', 0, '-', 1, 2},
          {'S', 0, '-', 1, 2},
          {'a', 2, 'v', 3, 3},
          {'S', 0, '-', 3, 7},
          {'a', 2, 'i', 3, 7}}},
        {"time-out: an ACK of blocks sent before it counts",
         4,
         100,
         {{'S', 0, '-', 1, 5}, {'T', 0, '-', 1, 2}, {'a', 3, 'v', 4, 4}, {'S', 0, '-', 4, 8}}},
        // The receiver is alive but still lacks base: the blocks after it
        // would be dropped, so only the time-outs' base goes on (the
        // window once opened again here, at each such ACK).
        {"time-out: an ACK of nothing new keeps base alone",
         4,
         100,
         {{'S', 0, '-', 1, 5}, {'T', 0, '-', 1, 2}, {'a', 0, 'i', 1, 2}, {'S', 0, '-', 1, 2}, {'T', 0, '-', 1, 2},
          {'a', 1, 'v', 2, 2}, {'S', 0, '-', 2, 6}}},
        // A receiver that has answered before acknowledges at its window's
        // end: the first time-out sends the window once more, later ones
        // base alone.
        {"time-out after an ACK: the window once, then base alone",
         4,
         100,
         {{'S', 0, '-', 1, 5},
          {'a', 4, 'v', 5, 5},
          {'S', 0, '-', 5, 9},
          {'T', 0, '-', 5, 6},
          {'S', 0, '-', 5, 9},
          {'T', 0, '-', 5, 6},
          {'S', 0, '-', 5, 6},
          {'a', 8, 'v', 9, 9}}},
        {"time-out at the last window", 4, 6, {{'S', 0, '-', 1, 5}, {'a', 4, 'v', 5, 5}, {'S', 0, '-', 5, 7},
                                                {'T', 0, '-', 5, 6}, {'S', 0, '-', 5, 7}, {'a', 6, 'D', 7, 7}}},
        {"lock-step time-out", 1, 100, {{'S', 0, '-', 1, 2}, {'T', 0, '-', 1, 2}, {'a', 1, 'v', 2, 2}, {'S', 0, '-', 2, 3}}},
    };
    for (const TxRow &r : rows) {
        SCOPED_TRACE(r.name);
        tftp_tx_window w;
        tftp_tx_begin(&w, r.size);
        w.last = r.last;
        int i = 0;
        for (const TxEvent &e : r.events) {
            SCOPED_TRACE(i++);
            if (e.kind == 'S') {
                while (tftp_tx_can_send(&w)) tftp_tx_sent(&w);
            } else if (e.kind == 'T') {
                tftp_tx_timeout(&w);
            } else {
                EXPECT_EQ(act_char(tftp_tx_ack(&w, (uint16_t)e.block)), e.want);
            }
            EXPECT_EQ(w.base, e.base);
            EXPECT_EQ(w.next, e.next);
        }
    }
}

TEST(TxWindow, AckNumbersWrapWithTheCount)
{
    tftp_tx_window w;
    tftp_tx_begin(&w, 8);
    w.base = 65533; // 65533..65540 in flight: wire numbers 65533..65535, 0..4
    w.next = 65541;
    w.high = 65540;
    EXPECT_EQ(tftp_tx_ack(&w, 2), tftp_tx_act::probe);
    EXPECT_EQ(w.base, 65539u);
    EXPECT_EQ(w.next, 65541u); // short of the last sent: the window slides on
    EXPECT_EQ(tftp_tx_ack(&w, 65535), tftp_tx_act::ignore); // behind the window now
    w.last = 65540;
    EXPECT_EQ(tftp_tx_ack(&w, 4), tftp_tx_act::done);
}

// At the wrap after 65535 and at the largest window: the blocks a window
// may bring read as new, copies up to a window old as old, and ACKs from a
// window behind the last acknowledged to the last sent are placed right.
TEST(WindowCap, NumbersStayApartAcrossTheWrapAndAtTheCap)
{
    struct Row {
        const char *name;
        uint16_t asked, runs; // the window asked, the one the machines run
        uint16_t next;        // the download's next block, the upload's oldest unacknowledged
    };
    const Row rows[] = {
        {"64 across the wrap", 64, 64, 65500},
        {"the cap from the start", 32767, 32767, 1},
        {"the cap across the wrap", 32767, 32767, 40000},
        {"the cap ending at the wrap", 32767, 32767, 32769},
        {"32768 runs at the cap", 32768, 32767, 65535},
        {"RFC 7440's largest runs at the cap", 65535, 32767, 7},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        tftp_rx_window rx;
        tftp_rx_begin(&rx, r.asked);
        ASSERT_EQ(rx.size, r.runs);
        rx.expected = r.next;
        const int w = rx.size;
        auto rx_act = [&](uint16_t block) {
            tftp_rx_window copy = rx;
            return act_char(tftp_rx_data(&copy, block, false, 0, kIntervalUs, 0));
        };
        std::string got;
        for (int back : {w, w / 2, 1}) got += rx_act((uint16_t)(r.next - back));
        for (int ahead : {0, 1, w / 2, w - 1}) got += rx_act((uint16_t)(r.next + ahead));
        EXPECT_EQ(got, "dddsggg");

        tftp_tx_window tx;
        tftp_tx_begin(&tx, r.asked);
        ASSERT_EQ(tx.size, r.runs);
        tx.base = tx.next = 3 * 65536 + (uint64_t)r.next; // counts run on past the wire's numbers
        while (tftp_tx_can_send(&tx)) tftp_tx_sent(&tx);
        ASSERT_EQ(tx.high, tx.base + w - 1);
        auto tx_act = [&](uint64_t count, uint64_t *base) {
            tftp_tx_window copy = tx;
            const char c = act_char(tftp_tx_ack(&copy, (uint16_t)count));
            *base = copy.base;
            return c;
        };
        const uint64_t acked = tx.base - 1;
        uint64_t base = 0;
        got.clear();
        for (uint64_t back : {(uint64_t)w, (uint64_t)1}) {
            got += tx_act(acked - back, &base);
            EXPECT_EQ(base, tx.base);
        }
        for (uint64_t ahead : {(uint64_t)1, (uint64_t)w / 2, (uint64_t)w}) {
            got += tx_act(acked + ahead, &base);
            EXPECT_EQ(base, acked + ahead + 1);
        }
        EXPECT_EQ(got, "iippv");
    }
}

// Why the cap is 32767: a window of 32768 still keeps a download's blocks
// apart, but an upload's ACK one window old reads as the ACK of the whole
// window just sent, blocks the receiver never had.
TEST(WindowCap, AboveItAnOldAckReadsAsNew)
{
    for (uint16_t size : {(uint16_t)32767, (uint16_t)32768}) {
        SCOPED_TRACE(size);
        tftp_rx_window rx;
        tftp_rx_begin(&rx, 1);
        rx.size = size; // past the cap tftp_rx_begin keeps
        rx.expected = 100;
        tftp_rx_window copy = rx;
        EXPECT_EQ(tftp_rx_data(&copy, (uint16_t)(100 - size), false, 0, kIntervalUs, 0), tftp_rx_act::drop);

        tftp_tx_window tx;
        tftp_tx_begin(&tx, 1);
        tx.size = size;
        tx.base = tx.next = 100000;
        while (tftp_tx_can_send(&tx)) tftp_tx_sent(&tx);
        const tftp_tx_act a = tftp_tx_ack(&tx, (uint16_t)(100000 - 1 - size));
        EXPECT_EQ(a, size <= TFTP_WINDOW_MAX ? tftp_tx_act::ignore : tftp_tx_act::advanced);
    }
}

// Lock-step is either machine at window 1: every block acknowledged, every
// DATA beyond the next answered, a copy of the block acknowledged answered
// once per interval only; and with the fixed timer every ACK that moves
// nothing answered with the block again.
TEST(LockStep, IsTheMachinesAtWindowOne)
{
    tftp_rx_window rx;
    std::string got =
        run_rx(&rx, 1, 1, {{1, 0, "A"}, {1, 0, "d"}, {1, 0, "d"}, {3, 0, "g"}, {2, 0, "A"}, {2, 0, "d"}, {2, 0, "a", 1000}},
               16); // a store given at window 1 holds nothing
    EXPECT_EQ(got, "AddgAda");
    EXPECT_EQ(tftp_rx_last_in_order(&rx), 2);

    tftp_tx_window tx;
    tftp_tx_begin(&tx, 1, true);
    tx.last = 3;
    got.clear();
    for (int b : {1, 0, 1, 7, 2, 3}) {
        while (tftp_tx_can_send(&tx)) tftp_tx_sent(&tx);
        got += act_char(tftp_tx_ack(&tx, (uint16_t)b));
    }
    EXPECT_EQ(got, "vsssvD");
    tftp_tx_begin(&tx, 4, true); // a window never answers strays so
    EXPECT_FALSE(tx.answer_strays);
}

} // namespace
