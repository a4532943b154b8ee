#include "drosk/synchronization/HazardPointer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace drosk {

struct HazardCohortTestPeer {
  static std::int32_t count(const hazard_obj_cohort& c) noexcept { return c.count_.load(); }
};

namespace {

std::atomic<int> gLive{0};

struct Node : hazard_obj_base<Node> {
  Node() { gLive.fetch_add(1); }
  ~Node() { gLive.fetch_sub(1); }
  int value = 0;
};

TEST(HazardDomain, CountAndTimeThresholds) {
  hazard_domain domain;
  gLive = 0;
  // The due time starts at 0: the first retirement reclaims at once.
  (new Node)->retire(domain);
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_GT(domain.due_time(), hazard_domain::now_ns());

  // Within the period, with one record in existence, nothing is freed
  // until 1000 objects are retired; then everything unprotected goes.
  std::atomic<Node*> src{new Node};
  auto hp = make_hazard_pointer(domain);
  Node* protectedNode = hp.protect(src);
  protectedNode->retire(domain);
  for (int i = 0; i < 998; ++i) (new Node)->retire(domain);
  EXPECT_EQ(gLive.load(), 999);
  EXPECT_EQ(domain.rcount(), 999);
  (new Node)->retire(domain);
  EXPECT_EQ(gLive.load(), 1);  // only the protected one is left
  EXPECT_EQ(domain.rcount(), 1);

  // After the period a retirement reclaims what is there, once no hazard
  // holds it.
  hp.reset_protection();
  domain.set_due_time(hazard_domain::now_ns() - 1);
  (new Node)->retire(domain);
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(domain.rcount(), 0);
}

TEST(HazardDomain, EveryProtectedAddressSurvivesAPassAmongMany) {
  // Enough hazards at once that the pass's set of protected addresses
  // grows through several chunks, and passes that reuse the same domain
  // and records as the protections change.
  hazard_domain domain;
  gLive = 0;
  constexpr int kProtected = 100;
  std::vector<HazardPointer> holders;
  std::vector<Node*> guarded;
  for (int i = 0; i < kProtected; ++i) {
    std::atomic<Node*> src{new Node};
    holders.push_back(make_hazard_pointer(domain));
    guarded.push_back(holders.back().protect(src));
  }
  // Retired in an order that interleaves protected and unprotected nodes.
  for (int i = 0; i < kProtected; ++i) {
    guarded[std::size_t(i)]->value = i;
    guarded[std::size_t(i)]->retire(domain);
    for (int j = 0; j < 5; ++j) (new Node)->retire(domain);
  }
  domain.set_due_time(hazard_domain::now_ns() - 1);
  (new Node)->retire(domain);
  EXPECT_EQ(gLive.load(), kProtected);
  for (int i = 0; i < kProtected; ++i) EXPECT_EQ(guarded[std::size_t(i)]->value, i);

  // Every other protection dropped: the next pass frees just those.
  for (int i = 0; i < kProtected; i += 2) holders[std::size_t(i)].reset_protection();
  domain.set_due_time(hazard_domain::now_ns() - 1);
  (new Node)->retire(domain);
  EXPECT_EQ(gLive.load(), kProtected / 2);
  for (int i = 1; i < kProtected; i += 2) EXPECT_EQ(guarded[std::size_t(i)]->value, i);

  holders.clear();
  domain.set_due_time(hazard_domain::now_ns() - 1);
  (new Node)->retire(domain);
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(domain.rcount(), 0);
}

TEST(HazardDomain, AReclaimFunctionThatRetiresDoesNotRecurse) {
  hazard_domain domain;
  static hazard_domain* d;
  static int depth, maxDepth;
  d = &domain;
  depth = maxDepth = 0;
  struct Chain : hazard_obj_base<Chain> {
    int left;
    explicit Chain(int n) : left(n) {}
    ~Chain() {
      ++depth;
      maxDepth = std::max(maxDepth, depth);
      if (left > 0) {
        d->set_due_time(0);
        (new Chain(left - 1))->retire(*d);
      }
      --depth;
    }
  };
  (new Chain(5))->retire(domain);
  EXPECT_EQ(maxDepth, 1);  // each nested reclamation ran after the previous one
  EXPECT_EQ(domain.rcount(), 0);
}

TEST(HazardCohort, BatchOfTwentyAndShutdownReclaimsEvenProtected) {
  gLive = 0;
  auto& domain = default_hazard_domain();
  domain.set_due_time(hazard_domain::now_ns() + 60'000'000'000);  // keep time out of the test
  std::atomic<Node*> src{nullptr};
  auto hp = make_hazard_pointer();
  {
    hazard_obj_cohort cohort;
    hazard_obj_cohort other;
    for (int i = 0; i < 19; ++i) {
      auto* n = new Node;
      n->set_cohort_tag(&cohort);
      if (i == 0) {
        src = n;
        hp.protect(src);
      }
      n->retire();
    }
    EXPECT_EQ(HazardCohortTestPeer::count(cohort), 19);
    EXPECT_FALSE(cohort.pushed_to_domain());
    auto* n = new Node;
    n->set_cohort_tag(&cohort);
    n->retire();
    EXPECT_EQ(HazardCohortTestPeer::count(cohort), 0);
    EXPECT_TRUE(cohort.pushed_to_domain());
    EXPECT_EQ(gLive.load(), 20);
    auto* o = new Node;
    o->set_cohort_tag(&other);
    o->retire();
    EXPECT_EQ(gLive.load(), 21);
    // `cohort` dies first: its own 20 go, the protected one included.
  }
  EXPECT_EQ(gLive.load(), 0);
  hp.reset_protection();
}

TEST(HazardCohort, UnprotectedObjectsComeBackThroughTheSafeList) {
  gLive = 0;
  auto& domain = default_hazard_domain();
  domain.set_due_time(hazard_domain::now_ns() + 60'000'000'000);
  hazard_obj_cohort cohort;
  for (int i = 0; i < 20; ++i) {
    auto* n = new Node;
    n->set_cohort_tag(&cohort);
    n->retire();
  }
  EXPECT_EQ(gLive.load(), 20);  // on the domain's tagged list
  domain.set_due_time(0);
  (new Node)->retire();  // an untagged retirement triggers a pass
  auto* last = new Node;
  last->set_cohort_tag(&cohort);
  last->retire();  // the cohort reclaims its safe list here
  EXPECT_EQ(gLive.load(), 1);
  cohort.shutdown_and_reclaim();
  EXPECT_EQ(gLive.load(), 0);
}

// A chain of linked objects: each holds a link to the next.
struct Link : hazard_obj_base_linked<Link> {
  static inline std::vector<char> freed;
  char name;
  Link* next = nullptr;
  // The child keeps an owner of its own unless the link is its only one.
  explicit Link(char n, Link* child = nullptr, bool linkOnly = false) : name(n), next(child) {
    if (child && !linkOnly) child->acquire_link_safe();
  }
  ~Link() { freed.push_back(name); }
  template <class Push>
  void push_links(Push&& push) {
    push(next);
  }
};

// Retires and reclaims at once (the period is made due).
void retireNow(Link* l, hazard_domain& domain) {
  domain.set_due_time(0);
  l->retire(domain);
}

TEST(HazardLinked, ChildrenLiveWhileAnAncestorIsProtectedAndGoWithIt) {
  hazard_domain domain;
  Link::freed.clear();
  auto* c = new Link('c');
  auto* b = new Link('b', c);
  std::atomic<Link*> head{new Link('a', b)};
  EXPECT_EQ(b->ref_count(), 1u);
  // A reader on a may walk on to b and c: retiring those keeps them alive.
  auto hp = make_hazard_pointer(domain);
  Link* a = hp.protect(head);
  retireNow(c, domain);
  retireNow(b, domain);
  retireNow(a, domain);
  EXPECT_TRUE(Link::freed.empty());
  EXPECT_EQ(a->next->next->name, 'c');
  EXPECT_EQ(b->ref_count(), 0u);  // only the link from a is left
  // Once a is unprotected, reclaiming it frees the whole chain, parent first.
  hp.reset_protection();
  retireNow(new Link('x'), domain);
  std::sort(Link::freed.begin(), Link::freed.end());
  EXPECT_EQ(Link::freed, (std::vector<char>{'a', 'b', 'c', 'x'}));
}

TEST(HazardLinked, APrunedParentLeavesChildrenToTheirOtherOwners) {
  hazard_domain domain;
  Link::freed.clear();
  auto* c = new Link('c');
  auto* b = new Link('b', c);
  auto* a = new Link('a', b);
  // a goes first: b and c keep their own owners.
  retireNow(a, domain);
  EXPECT_EQ(Link::freed, (std::vector<char>{'a'}));
  EXPECT_EQ(b->ref_count(), 0u);
  EXPECT_EQ(c->ref_count(), 1u);
  retireNow(b, domain);
  EXPECT_EQ(Link::freed, (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(c->ref_count(), 0u);
  // An owner that knows no reader remains releases without the domain.
  c->release_ref();
  EXPECT_EQ(Link::freed, (std::vector<char>{'a', 'b', 'c'}));
  // A long chain owned through its links is released without recursing.
  Link* longest = nullptr;
  for (int i = 0; i < 100000; ++i) longest = new Link('n', longest, true);
  Link::freed.clear();
  longest->release_ref();
  EXPECT_EQ(Link::freed.size(), 100000u);
}

TEST(HazardThreadCache, GrowsAt17AndFeedsHolders) {
  std::thread([] {
    auto& tc = hazard_tc::instance();
    EXPECT_EQ(tc.count(), 0u);
    tc.fill(16);
    EXPECT_EQ(tc.capacity(), 16u);
    std::vector<HazardPointer> held;
    for (int i = 0; i < 16; ++i) held.emplace_back(default_hazard_domain());
    EXPECT_EQ(tc.count(), 0u);
    held.emplace_back(default_hazard_domain());  // from the domain
    held.clear();                                 // 17 back into a cache of 16
    EXPECT_EQ(tc.count(), 17u);
    EXPECT_EQ(tc.capacity(), 32u);
    tc.evict(17);
    EXPECT_EQ(tc.count(), 0u);
  }).join();
}

TEST(HazardPointerConcurrent, ReadersNeverSeeAFreedObject) {
  hazard_domain& domain = default_hazard_domain();
  std::atomic<Node*> shared{new Node};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      auto hp = make_hazard_pointer();
      while (!stop.load(std::memory_order_relaxed)) {
        Node* n = hp.protect(shared);
        EXPECT_GE(n->value, 0);  // ASan flags a use after free
        hp.reset_protection();
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    auto* fresh = new Node;
    fresh->value = i;
    shared.exchange(fresh)->retire();
    if (i % 4000 == 0) domain.set_due_time(0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  shared.exchange(nullptr)->retire();
}

}  // namespace
}  // namespace drosk
