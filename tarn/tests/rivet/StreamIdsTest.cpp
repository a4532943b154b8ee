// The stream ids a connection hands out: odd from 1, the wrap after the
// last id, and the skip of ids still in use once the ids have wrapped.
#include "tarn/rivet/client/detail/StreamIds.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tarn::rivet {
namespace {

using detail::StreamIds;

std::vector<std::uint32_t> take(StreamIds& ids, int n, const std::set<std::uint32_t>& inUse = {}) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(ids.next([&](std::uint32_t id) { return inUse.count(id) != 0; }).value());
  return out;
}

TEST(StreamIds, OddFromOne) {
  StreamIds ids;
  EXPECT_EQ(take(ids, 4), (std::vector<std::uint32_t>{1, 3, 5, 7}));
}

TEST(StreamIds, BeforeTheWrapIdsInUseAreNotAsked) {
  StreamIds ids;
  int asked = 0;
  for (int i = 0; i < 3; ++i) {
    ids.next([&](std::uint32_t) {
      ++asked;
      return true;
    });
  }
  EXPECT_EQ(asked, 0);
}

TEST(StreamIds, TheLastIdThenOneAgain) {
  StreamIds ids(StreamIds::kMaxStreamId - 2);
  EXPECT_EQ(take(ids, 4), (std::vector<std::uint32_t>{StreamIds::kMaxStreamId - 2, StreamIds::kMaxStreamId, 1, 3}));
}

TEST(StreamIds, AfterTheWrapIdsInUseAreSkipped) {
  StreamIds ids(StreamIds::kMaxStreamId);
  // The last id itself is handed out when free.
  EXPECT_EQ(take(ids, 1, {1, 3, 7}).front(), StreamIds::kMaxStreamId);
  EXPECT_EQ(take(ids, 3, {1, 3, 7}), (std::vector<std::uint32_t>{5, 9, 11}));
  // The skip holds on the next round too, the last id included.
  StreamIds again(StreamIds::kMaxStreamId - 2);
  take(again, 2);  // to the wrap
  EXPECT_EQ(take(again, 1, {}).front(), 1u);
  StreamIds wrapped(StreamIds::kMaxStreamId);
  take(wrapped, 1);
  EXPECT_EQ(take(wrapped, 1, {1}).front(), 3u);
}

}  // namespace
}  // namespace tarn::rivet
