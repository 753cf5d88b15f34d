/*
 * Checks which reports the keeper's list calls return and in what order, first on a handful of
 * records and then on more than a query will answer. Reports are written straight into the store
 * through the fixture, so no stake or intent is needed, and results are compared as lists of ids.
 */
#include <gtest/gtest.h>

#include "x/korvel/keeper/keeper_fixture.h"

namespace korvel::moderation::testing {
namespace {

using ReportListsTest = ModerationKeeperTest;

std::vector<std::string> ids(const std::vector<v1::Report>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.report_id());
  return out;
}

TEST_F(ReportListsTest, ByStatusIntentAndReporter) {
  putReport(reportOf("r1", bech(1), "i1", 10));
  putReport(reportOf("r2", bech(1), "i10", 30));
  putReport(reportOf("r3", bech(2), "i1", 20));
  // r4 is stored twice, first pending and then withdrawn, so the status lists must show it under
  // its last status only.
  auto w = reportOf("r4", bech(1), "i1", 40);
  putReport(w);
  w.set_status(std::string(kReportWithdrawn));
  putReport(w);

  // Higher times come first: r2 at 30, r3 at 20, r1 at 10.
  EXPECT_EQ(ids(keeper_.ListReports(ctx(), "pending", 0)), (std::vector<std::string>{"r2", "r3", "r1"}));
  EXPECT_EQ(ids(keeper_.ListReports(ctx(), "withdrawn", 0)), (std::vector<std::string>{"r4"}));
  EXPECT_EQ(ids(keeper_.ListReports(ctx(), "", 0)),
            (std::vector<std::string>{"r4", "r2", "r3", "r1"}));
  // "i1" does not reach "i10".
  EXPECT_EQ(ids(keeper_.ReportsByIntent(ctx(), "i1", 0)),
            (std::vector<std::string>{"r4", "r3", "r1"}));
  EXPECT_EQ(ids(keeper_.ReportsByReporter(ctx(), bech(1), 0)),
            (std::vector<std::string>{"r4", "r2", "r1"}));
  EXPECT_EQ(ids(keeper_.pendingByReporter(ctx(), bech(1))), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_TRUE(keeper_.hasPendingReport(ctx(), bech(1), "i1"));
  // Reporter 2 has a report and i10 has a report, but not the same one, so both parts of the pair
  // must match.
  EXPECT_FALSE(keeper_.hasPendingReport(ctx(), bech(2), "i10"));

  auto r1 = reportOf("r1", bech(1), "i1", 10, kReportUpheld);
  putReport(r1);
  EXPECT_FALSE(keeper_.hasPendingReport(ctx(), bech(1), "i1"));

  v1::QueryReportRequest q;
  q.set_report_id("rep_none");
  auto missing = queries().Report(ctx(), q);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "rep_none: report not found");
  EXPECT_EQ(chain::resultCodeOf(missing.error()).code, 1407u);
}

TEST_F(ReportListsTest, LimitAppliesInKeyOrderBeforeTheSort) {
  // Padded ids make key order follow the numbers, and times rise with them, so the first 200 keys
  // are also the oldest reports.
  for (int i = 0; i < 250; ++i) {
    putReport(reportOf(fmt::format("rep_{:03}", i), bech(1), fmt::format("i{}", i), 1000 + i));
  }
  v1::QueryReportsByReporterRequest q;
  q.set_reporter(bech(1));
  auto r = queries().ReportsByReporter(ctx(), q);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->reports_size(), 200);
  EXPECT_EQ(r->reports(0).report_id(), "rep_199");
  EXPECT_EQ(r->reports(199).report_id(), "rep_000");
  EXPECT_EQ(queries().Reports(ctx(), {})->reports_size(), 200);
  EXPECT_EQ(keeper_.ReportsByReporter(ctx(), bech(1), 0).size(), 250u);
  // Neither a limit of 0 nor one above the number of reports cuts the list.
  EXPECT_EQ(keeper_.ListReports(ctx(), "pending", 5000).size(), 250u);
}

}  // namespace
}  // namespace korvel::moderation::testing
