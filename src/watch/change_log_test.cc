/*
 * Runs one ChangeLog through a fixed sequence of steps and checks the flag and the pids of the
 * take that ends each step. The log is shared, so a step starts from the state the earlier ones
 * left, and their order is part of the test.
 */
#include "watch/change_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Pids = std::vector<pid_t>;

}  // namespace

// The report is whole only for takes whose whole span the feed listened to,
// and stops being whole at any loss until the take after it.
TEST(ChangeLog, WholeOnlyWhileNothingWasMissed) {
  struct Step {
    const char* what;
    void (*act)(ChangeLog&);
    bool whole;  // of the take that follows
    Pids pids;
  };
  // take() sets the next flag only after building its result, so listening() shows one take late
  // and pid 2 is dropped. The bound is inclusive: 65536 pids are kept, and one more empties the
  // log until the next take.
  const Step steps[] = {
      {"a take before the feed listens", [](ChangeLog&) {}, false, {}},
      {"changes before the feed listens are not kept", [](ChangeLog& l) { l.add(Pids{1}); }, false, {}},
      {"the take that follows the start of listening is not whole either",
       [](ChangeLog& l) { l.listening(); l.add(Pids{2}); }, false, {}},
      {"then changes are kept in order with repeats",
       [](ChangeLog& l) { l.add(Pids{3, 4}); l.add(Pids{3}); }, true, {3, 4, 3}},
      {"an empty span is whole", [](ChangeLog&) {}, true, {}},
      {"dropped events make the next take not whole",
       [](ChangeLog& l) { l.add(Pids{5}); l.lost(false); l.add(Pids{6}); }, false, {}},
      {"and the one after whole again", [](ChangeLog& l) { l.add(Pids{7}); }, true, {7}},
      {"too many changes are a loss",
       [](ChangeLog& l) { l.add(Pids(ChangeLog::kMaxPids, 8)); l.add(Pids{9}); }, false, {}},
      {"within the bound again", [](ChangeLog& l) { l.add(Pids(ChangeLog::kMaxPids, 8)); }, true,
       Pids(ChangeLog::kMaxPids, 8)},
      {"the feed ending", [](ChangeLog& l) { l.lost(true); l.add(Pids{10}); }, false, {}},
      {"is for good", [](ChangeLog& l) { l.add(Pids{11}); }, false, {}},
  };
  ChangeLog log;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(log);
    ChangeLog::Taken taken = log.take();
    EXPECT_EQ(taken.whole, s.whole);
    EXPECT_EQ(taken.pids, s.pids);
  }
}
