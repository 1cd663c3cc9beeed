// Where senvorasrc's LossAccount puts the library's lost frames: each
// scenario feeds counters and queue events and checks every placed frame's
// offset and the losses before it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "loss_account.h"

namespace {

using senvora_gst::LossAccount;

enum class Op { Step, Place, Skip, SkipLost, Flush, Single, Restart, Reset };

struct Event {
    Op op;
    uint64_t a = 0, b = 0;  // Step: delivered, lost; Flush: stale frames
};

struct Scenario {
    const char* name;
    std::vector<Event> events;
    std::vector<std::pair<uint64_t, uint64_t>> placed;  // offset, lost before, of each Place
};

class LossAccountScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(LossAccountScenarios, PlacesEveryLossBeforeItsFrame) {
    const Scenario& s = GetParam();
    LossAccount acc;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const Event& e : s.events) {
        switch (e.op) {
        case Op::Step: acc.step(e.a, e.b); break;
        case Op::Place: {
            const LossAccount::Placed p = acc.place_frame();
            got.emplace_back(p.offset, p.lost_before);
            break;
        }
        case Op::Skip: acc.skip_frame(false); break;
        case Op::SkipLost: acc.skip_frame(true); break;
        case Op::Flush: acc.flush(e.a); break;
        case Op::Single: acc.single_frame(); break;
        case Op::Restart: acc.restart(); break;
        case Op::Reset: acc.reset(); break;
        }
    }
    EXPECT_EQ(got, s.placed);
}

const Event P{Op::Place};

INSTANTIATE_TEST_SUITE_P(
    Table, LossAccountScenarios,
    ::testing::Values(
        Scenario{"no_losses", {{Op::Step, 2, 0}, P, P, {Op::Step, 3, 0}, P}, {{0, 0}, {1, 0}, {2, 0}}},
        // A step's losses go before its first frame only, across steps too.
        Scenario{"losses_before_the_steps_first_frame",
                 {{Op::Step, 3, 2}, P, P, P, {Op::Step, 4, 5}, P},
                 {{2, 2}, {3, 0}, {4, 0}, {8, 3}}},
        // Several steps queued before any frame is taken keep their own losses.
        Scenario{"queued_steps_keep_their_losses",
                 {{Op::Step, 1, 0}, {Op::Step, 2, 1}, {Op::Step, 3, 1}, P, P, P},
                 {{0, 0}, {2, 1}, {3, 0}}},
        // Losses counted after the last delivered frame wait for the next one.
        Scenario{"losses_after_the_last_frame_wait",
                 {{Op::Step, 1, 0}, P, {Op::Step, 1, 4}, {Op::Step, 2, 4}, P},
                 {{0, 0}, {5, 4}}},
        // A frame taken before the counters show it carries what is pending.
        Scenario{"frame_ahead_of_the_counters", {{Op::Step, 0, 2}, P, P}, {{2, 2}, {3, 0}}},
        // Counters lower than seen were reset by the library: counted from zero.
        Scenario{"library_counters_reset",
                 {{Op::Step, 5, 3}, P, P, P, P, P, {Op::Step, 1, 1}, P},
                 {{3, 3}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {9, 1}}},
        // A statistics frame is no frame: its losses move on; an empty frame
        // is itself one more loss.
        Scenario{"skipped_frames_pass_their_losses_on",
                 {{Op::Step, 3, 2}, {Op::Skip}, P, {Op::SkipLost}, {Op::Step, 4, 2}, P},
                 {{2, 2}, {4, 1}}},
        Scenario{"skip_with_nothing_queued", {{Op::Step, 0, 1}, {Op::SkipLost}, {Op::Step, 1, 1}, P}, {{2, 2}}},
        // Flushed frames and the losses queued before them all count.
        Scenario{"flush_counts_the_stale_frames_and_their_losses",
                 {{Op::Step, 2, 1}, {Op::Flush, 2}, {Op::Step, 3, 1}, P},
                 {{3, 3}}},
        // A single-frame call's one frame carries every loss so far.
        Scenario{"single_frame_carries_all",
                 {{Op::Step, 2, 1}, {Op::Step, 3, 3}, {Op::Single}, P, {Op::Step, 4, 3}, {Op::Single}, P},
                 {{3, 3}, {4, 0}}},
        // A restarted stream counts afresh; offsets go on. A reset starts over.
        Scenario{"restart_keeps_offsets_reset_does_not",
                 {{Op::Step, 2, 0}, P, P, {Op::Restart}, {Op::Step, 1, 0}, P, {Op::Reset}, {Op::Step, 1, 1}, P},
                 {{0, 0}, {1, 0}, {2, 0}, {1, 1}}}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

}  // namespace
