/*
 * Checks which writes and events cross from a child context to its parent, and when. The fixture
 * stacks a block cache on a root store, and the tests branch from it or from a read-only context
 * over a snapshot, then compare both sides before and after a commit or a drop. A last test,
 * separate from the fixture, checks how the logger orders and formats fields.
 */
#include <gtest/gtest.h>

#include "chain/context.h"

namespace korvel::chain {
namespace {

Bytes b(std::string_view s) { return toBytes(s); }

class ContextTest : public ::testing::Test {
 protected:
  ContextTest()
      : a_(root_.mount("a")),
        bKey_(root_.mount("b")),
        header_(std::make_shared<BlockHeader>(BlockHeader{7, 1700000000, {}, "test-1", {}})),
        block_(root_),
        ctx_(header_, block_, events_, Logger(), false) {}

  // Members are initialized in declaration order: root_ comes first because the keys and block_
  // are made from it, and ctx_ comes last because it points at block_ and events_.
  RootMultiStore root_;
  const StoreKey& a_;
  const StoreKey& bKey_;
  std::shared_ptr<const BlockHeader> header_;
  CacheMultiStore block_;
  EventManager events_;
  Context ctx_;
};

TEST_F(ContextTest, BranchCommitCarriesWritesAndEventsDropCarriesNothing) {
  ctx_.store(a_).set(b("base"), b("1"));
  ctx_.events().emit("parent", {});

  struct Case {
    bool commit;
    std::vector<std::string> wantEvents;
    bool wantWrite;
  };
  // The dropping case must run first: it leaves the parent as it was, so the committing case
  // starts from the same state. After a commit, the parent's own event stays ahead of the child's.
  for (const Case& c : {Case{false, {"parent"}, false}, Case{true, {"parent", "child"}, true}}) {
    {
      Branch branch = ctx_.CacheContext();
      branch.ctx().store(a_).set(b("k"), b("v"));
      branch.ctx().store(bKey_).set(b("k"), b("v"));
      branch.ctx().store(a_).remove(b("base"));
      branch.ctx().events().emit("child", {{"x", "1"}});
      // Nothing reaches the parent before commit.
      EXPECT_FALSE(ctx_.store(a_).has(b("k")));
      EXPECT_TRUE(ctx_.store(a_).has(b("base")));
      // The single event is the parent's own; the child's is still in the branch's manager.
      EXPECT_EQ(events_.events().size(), 1u);
      if (c.commit) branch.commit();
    }
    std::vector<std::string> types;
    for (const auto& e : events_.events()) types.push_back(e.type);
    EXPECT_EQ(types, c.wantEvents);
    EXPECT_EQ(ctx_.store(a_).has(b("k")), c.wantWrite);
    EXPECT_EQ(ctx_.store(bKey_).has(b("k")), c.wantWrite);
    // The branch removed this key, so the expectation is inverted: it is gone after a commit and
    // still present after a drop.
    EXPECT_EQ(ctx_.store(a_).has(b("base")), !c.wantWrite);
  }
  // The last event is the one committed in the second pass, which shows that attributes travel
  // along with the type.
  EXPECT_EQ(*events_.events().back().find("x"), "1");
}

TEST_F(ContextTest, NestedBranchesCommitOneLevelAtATime) {
  Branch outer = ctx_.CacheContext();
  {
    Branch inner = outer.ctx().CacheContext();
    inner.ctx().store(a_).set(b("k"), b("inner"));
    inner.ctx().events().emit("inner", {});
    inner.commit();
  }
  // The inner commit wrote into the outer branch's cache, so the value is visible there while the
  // block context still lacks it.
  EXPECT_EQ(*outer.ctx().store(a_).get(b("k")), b("inner"));
  EXPECT_FALSE(ctx_.store(a_).has(b("k")));
  EXPECT_TRUE(events_.events().empty());
  ASSERT_EQ(outer.ctx().events().events().size(), 1u);
  // The outer branch is dropped: the inner commit goes with it.
}

TEST_F(ContextTest, BranchKeepsHeaderAndReadOnlyness) {
  Branch branch = ctx_.CacheContext();
  EXPECT_EQ(branch.ctx().height(), 7);
  EXPECT_EQ(branch.ctx().blockTimeUnix(), 1700000000);
  EXPECT_EQ(branch.ctx().chainId(), "test-1");
  EXPECT_TRUE(branch.ctx().headerHash().empty());

  // A query context reads from a snapshot of the root and has its own event manager, apart from
  // the block's.
  auto snap = root_.snapshot();
  EventManager qe;
  Context query(header_, *snap, qe, Logger(), true);
  Branch qb = query.CacheContext();
  EXPECT_TRUE(qb.ctx().readOnly());
  // The branch passes the parent's read-only flag to its cache, so a write fails at once and not
  // only at commit.
  EXPECT_THROW(qb.ctx().store(a_).set(b("k"), b("v")), ReadOnlyWrite);
  EXPECT_THROW(query.store(a_).set(b("k"), b("v")), ReadOnlyWrite);
}

TEST_F(ContextTest, AScratchBranchOfAQueryTakesWritesAndEventsAndKeepsNone) {
  // Written straight to the root, before the snapshot is taken, so that the query can see it.
  root_.store(a_).set(b("base"), b("1"));
  auto snap = root_.snapshot();
  EventManager qe;
  Context query(header_, *snap, qe, Logger(), true);
  {
    ScratchBranch scratch = query.ScratchContext();
    EXPECT_FALSE(scratch.ctx().readOnly());
    EXPECT_EQ(scratch.ctx().height(), 7);
    scratch.ctx().store(a_).set(b("k"), b("v"));
    scratch.ctx().store(a_).remove(b("base"));
    scratch.ctx().events().emit("built", {});
    EXPECT_EQ(*scratch.ctx().store(a_).get(b("k")), b("v"));
    EXPECT_FALSE(scratch.ctx().store(a_).has(b("base")));
    // A committed branch of the scratch lands in the scratch, no further.
    Branch inner = scratch.ctx().CacheContext();
    // This branch's parent is the scratch context, whose flag is already cleared, so the write is
    // accepted although the outermost context is a query.
    inner.ctx().store(bKey_).set(b("k"), b("inner"));
    inner.commit();
    EXPECT_EQ(*scratch.ctx().store(bKey_).get(b("k")), b("inner"));
  }
  // With the scratch gone, the query, its event manager and the root must all look as they did
  // before, and the query must still refuse writes.
  EXPECT_TRUE(qe.events().empty());
  EXPECT_FALSE(query.store(a_).has(b("k")));
  EXPECT_TRUE(query.store(a_).has(b("base")));
  EXPECT_FALSE(root_.store(a_).has(b("k")));
  EXPECT_FALSE(root_.store(bKey_).has(b("k")));
  EXPECT_THROW(query.store(a_).set(b("k"), b("v")), ReadOnlyWrite);

  // Of a block context too: the block sees nothing of it.
  {
    ScratchBranch scratch = ctx_.ScratchContext();
    scratch.ctx().store(a_).set(b("k"), b("v"));
  }
  EXPECT_FALSE(ctx_.store(a_).has(b("k")));
}

// Pairs given to With are put before those of the call, and values become text: 3 is stored as
// "3", false as "false" and an Error as its message. A default-made Logger has no sink here, so
// its line is not among the two records.
TEST(Logger, WithPairsComeFirstAndValuesFormat) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger root(sink);
  Logger mod = root.With("module", "x/storage");
  mod.Error("storage sweep failed; retrying next block", "sweep", "intent-purges", "err",
            Error("boom"), "n", 3, "ok", false);
  root.Info("plain");
  Logger().Info("dropped");
  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, LogLevel::Error);
  EXPECT_EQ(recs[0].message, "storage sweep failed; retrying next block");
  using F = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(recs[0].fields, (F{{"module", "x/storage"},
                               {"sweep", "intent-purges"},
                               {"err", "boom"},
                               {"n", "3"},
                               {"ok", "false"}}));
  EXPECT_TRUE(recs[1].fields.empty());
}

}  // namespace
}  // namespace korvel::chain
