#pragma once
// The storage module's solvency audit around an end-to-end road: a baseline taken before the
// road moves any coin through "storage", and at the road's end an audit that must find the
// books where the baseline left them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "korvel/storage/v1/query.pb.h"
#include "testing/devnet/devnet.h"

namespace korvel::testing {

inline constexpr std::string_view kSolvencyMismatch = "korvel.storage.solvency_mismatch";

inline void takeSolvencyBaseline(Devnet& net) {
  // A baseline needs a block after genesis.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (net.height() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto events = net.auditSolvency();
  ASSERT_TRUE(events) << events.error().text();
  bool set = false;
  for (const auto& e : *events) set = set || e.type == "korvel.storage.solvency_baseline_set";
  EXPECT_TRUE(set) << "the first audit took no baseline";
}

inline void expectNoSolvencyMismatch(Devnet& net) {
  auto events = net.auditSolvency();
  ASSERT_TRUE(events) << events.error().text();
  for (const auto& e : *events) {
    if (e.type != kSolvencyMismatch) continue;
    std::string figures;
    for (const auto& a : e.attributes) figures += " " + a.key + "=" + a.value;
    ADD_FAILURE() << kSolvencyMismatch << ":" << figures;
  }
  auto report = net.query<::korvel::storage::v1::QuerySolvencyResponse>(
      "/korvel.storage.v1.Query/Solvency", ::korvel::storage::v1::QuerySolvencyRequest{});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->balanced()) << "delta " << report->delta() << ", baseline "
                                  << report->baseline_delta();
}

}  // namespace korvel::testing
