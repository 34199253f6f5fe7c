// Shared by the unit tests: register traces, the fixture with its checks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "core.h"
#include "test_board.h"

namespace ringnic::model {

// One register access: a write with its value, or a read.
struct Op {
    bool write;
    unsigned offset;
    int value;  // written value; reads carry -1
    bool operator==(const Op&) const = default;
};

inline Op W(unsigned offset, int value)
{
    return Op{true, offset, value};
}
inline Op R(unsigned offset)
{
    return Op{false, offset, -1};
}

inline void PrintTo(const Op& op, std::ostream* os)
{
    char buf[32];
    if (op.write) {
        std::snprintf(buf, sizeof buf, "W(%#x, %#x)", op.offset, static_cast<unsigned>(op.value));
    } else {
        std::snprintf(buf, sizeof buf, "R(%#x)", op.offset);
    }
    *os << buf;
}

inline void PrintTo(hosted::QueueOp op, std::ostream* os)
{
    *os << (op == hosted::QueueOp::start ? "start" : op == hosted::QueueOp::stop ? "stop" : "wake");
}

// The accesses recorded since the last clear_trace.
inline std::vector<Op> ops()
{
    std::vector<Op> out;
    for (const auto& a : hosted::trace()) {
        out.push_back(a.write ? W(a.offset, a.value) : R(a.offset));
    }
    return out;
}

inline void clear_trace()
{
    hosted::trace().clear();
}

inline std::vector<std::string> log_texts()
{
    std::vector<std::string> out;
    for (const auto& l : hosted::log()) {
        out.push_back(l.level + l.text);
    }
    return out;
}

// Runs fn with local interrupts disabled, as the core's callers hold the chip.
template <typename Fn>
void held(Fn fn)
{
    unsigned long flags;
    local_irq_save(flags);
    fn();
    local_irq_restore(flags);
}

class BoardTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_THAT(hosted::violations(), ::testing::IsEmpty());
        EXPECT_THAT(board.chip().misuse(), ::testing::IsEmpty());
        EXPECT_TRUE(hosted::local_irqs_enabled());
        EXPECT_EQ(hosted::line_disable_depth(test_irq), 0);
        EXPECT_EQ(hosted::live_skbs(), 0);
    }

    net_device* dev() { return board.dev(); }
    ei_nic_state& ei() { return board.ei(); }
    ChipModel& chip() { return board.chip(); }
    net_device_stats& stats() { return board.ei().counters; }

    // Opens the device and forgets what the opening did.
    void open_quietly()
    {
        board.open();
        clear_trace();
        hosted::log().clear();
    }

    // Raises the board's interrupt as the line would.
    void interrupt() { hosted::run_handler_now(test_irq); }

    TestBoard board;
};

}  // namespace ringnic::model
