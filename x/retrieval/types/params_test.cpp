/*
 * Fixes the default parameters, the error text of the bounds and the fallback for unset probe
 * fields. Bounds are tested by breaking one field of a valid default set at a time, so the
 * expected text can come from that field's check alone. The fallback test starts from an empty
 * message, which shows both what is filled and what is left alone.
 */
#include "x/retrieval/types/params.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace korvel::retrieval {
namespace {

TEST(RetrievalParams, DefaultsValidate) {
  const v1::Params p = DefaultParams();
  // Stops here if the defaults are refused and prints the reason, since the other tests build on
  // them.
  ASSERT_TRUE(Validate(p)) << Validate(p).error().text();
  EXPECT_EQ(p.min_stake(), "1000000000000000000000000");
  EXPECT_EQ(p.unbonding_period_seconds(), 604800u);
  EXPECT_EQ(p.max_nodes(), 256u);
  EXPECT_EQ(p.probe_window_seconds(), 3600u);
  EXPECT_EQ(p.probe_deadline_seconds(), 120u);
  EXPECT_EQ(p.probes_per_window(), 64u);
  EXPECT_EQ(p.probes_per_node_window(), 2u);
  EXPECT_EQ(p.probe_sample_count(), 1u);
  // The default bond is the text "0", which reads as the number zero.
  EXPECT_TRUE(OperatorBond(p).isZero());
  EXPECT_EQ(p.max_nodes_per_operator(), 20u);
}

TEST(RetrievalParams, EachBoundHasItsText) {
  struct Case {
    std::function<void(v1::Params&)> change;
    std::string want;  // "" accepted
  };
  // Some limits are tried from both sides: a deadline of 3599 passes and 3600 fails against the
  // default window of 3600, while 64 probes per node pass and 65 fail against the default 64 per
  // window. An empty bond is accepted as unset, but an empty stake is refused.
  const Case cases[] = {
      {[](v1::Params& p) { p.set_min_stake(""); }, "retrieval: min_stake must be positive"},
      {[](v1::Params& p) { p.set_min_stake("0"); }, "retrieval: min_stake must be positive"},
      {[](v1::Params& p) { p.set_unbonding_period_seconds(0); },
       "retrieval: unbonding_period_seconds must be positive"},
      {[](v1::Params& p) { p.set_max_nodes(0); }, "retrieval: max_nodes must be positive"},
      {[](v1::Params& p) { p.set_probe_window_seconds(0); },
       "retrieval: probe_window_seconds must be positive"},
      {[](v1::Params& p) { p.set_probe_deadline_seconds(3600); },
       "retrieval: probe_deadline_seconds must be in (0, probe_window_seconds)"},
      {[](v1::Params& p) { p.set_probe_deadline_seconds(3599); }, ""},
      {[](v1::Params& p) { p.set_probe_deadline_seconds(0); },
       "retrieval: probe_deadline_seconds must be in (0, probe_window_seconds)"},
      {[](v1::Params& p) { p.set_probes_per_window(0); },
       "retrieval: probes_per_window must be positive"},
      {[](v1::Params& p) { p.set_probes_per_node_window(65); },
       "retrieval: probes_per_node_window must be in [1, probes_per_window]"},
      {[](v1::Params& p) { p.set_probes_per_node_window(64); }, ""},
      {[](v1::Params& p) { p.set_max_nodes_per_operator(1001); },
       "retrieval: max_nodes_per_operator must be in [1, 1000]"},
      {[](v1::Params& p) { p.set_max_nodes_per_operator(0); },
       "retrieval: max_nodes_per_operator must be in [1, 1000]"},
      {[](v1::Params& p) { p.set_operator_bond_wei("-1"); },
       "retrieval: operator_bond_wei must not be negative"},
      {[](v1::Params& p) { p.set_operator_bond_wei(""); }, ""},
      {[](v1::Params& p) { p.set_probe_sample_count(9); },
       "retrieval: probe_sample_count must be in [1, 8]"},
      {[](v1::Params& p) { p.set_probe_sample_count(0); },
       "retrieval: probe_sample_count must be in [1, 8]"},
  };
  for (const auto& c : cases) {
    // A fresh default set for each case keeps one change from leaking into the next.
    v1::Params p = DefaultParams();
    c.change(p);
    auto r = Validate(p);
    // Success is mapped to an empty string, which matches the cases that expect no error.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want);
  }
}

TEST(RetrievalParams, WithProbeDefaultsFillsOnlyTheProbeFields) {
  // A new message has its numbers at zero and its texts empty, so every probe field counts as
  // unset.
  v1::Params zero;
  const v1::Params filled = WithProbeDefaults(zero);
  EXPECT_EQ(filled.probe_window_seconds(), 3600u);
  EXPECT_EQ(filled.probe_deadline_seconds(), 120u);
  EXPECT_EQ(filled.probes_per_window(), 64u);
  EXPECT_EQ(filled.probes_per_node_window(), 2u);
  EXPECT_EQ(filled.probe_sample_count(), 1u);
  EXPECT_EQ(filled.max_nodes_per_operator(), 20u);
  // From here on, the fields that WithProbeDefaults must not touch: an unset stake, unbonding
  // period, node limit and bond stay unset.
  EXPECT_EQ(filled.min_stake(), "");
  EXPECT_EQ(filled.unbonding_period_seconds(), 0u);
  EXPECT_EQ(filled.max_nodes(), 0u);
  EXPECT_EQ(filled.operator_bond_wei(), "");

  v1::Params set = DefaultParams();
  // Differs from the default of 64, so keeping 7 proves that a set value is not overwritten.
  set.set_probes_per_window(7);
  EXPECT_EQ(WithProbeDefaults(set).probes_per_window(), 7u);
  // Read back through OperatorBond, which parses the text into an integer.
  set.set_operator_bond_wei("25");
  EXPECT_EQ(OperatorBond(set).toString(), "25");
}

}  // namespace
}  // namespace korvel::retrieval
