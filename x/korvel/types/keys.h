#pragma once
// The moderation module's store layout. Texts go in as their raw bytes without a length; two
// texts are joined by one 0x00 byte; times are 8 bytes big-endian followed directly by the id,
// with no separator, so a prefix scan meets the oldest time first.
//
//   0x01 intent_id                     ModerationRecord
//   0x02 intent_id                     BlacklistEntry
//   0x03 report_id                     Report
//   0x04 reporter                      ReportDeposit
//   0x05 time report_id                empty (payload expiry queue)
//   0x06 intent_id 0x00 report_id      0x01 (report intent index)
//   0x07 reporter 0x00 report_id       0x01 (report reporter index)
//   0x08 status 0x00 report_id         0x01 (report status index)
//   0x09 status 0x00 intent_id         0x01 (record status index)
//   0x0a time intent_id                0x01 (freeze expiry index)
//   0x10                               Params
//   0x11                               report counter, 8 bytes big-endian
//   0x12                               0x01: the indexes are built

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace korvel::moderation {

inline constexpr uint8_t kRecordPrefix = 0x01;
inline constexpr uint8_t kBlacklistPrefix = 0x02;
inline constexpr uint8_t kReportPrefix = 0x03;
inline constexpr uint8_t kDepositPrefix = 0x04;
inline constexpr uint8_t kPayloadExpiryPrefix = 0x05;
inline constexpr uint8_t kReportByIntentPrefix = 0x06;
inline constexpr uint8_t kReportByReporterPrefix = 0x07;
inline constexpr uint8_t kReportByStatusPrefix = 0x08;
inline constexpr uint8_t kRecordByStatusPrefix = 0x09;
inline constexpr uint8_t kFreezeExpiryPrefix = 0x0a;
inline constexpr uint8_t kParamsKey = 0x10;
inline constexpr uint8_t kReportCounterKey = 0x11;
inline constexpr uint8_t kIndexReadyKey = 0x12;

Bytes SingletonKey(uint8_t key);
Bytes RecordKey(std::string_view intentId);
Bytes BlacklistKey(std::string_view intentId);
Bytes ReportKey(std::string_view reportId);
Bytes DepositKey(std::string_view reporter);
Bytes PayloadExpiryKey(int64_t expiresAtUnix, std::string_view reportId);
Bytes ReportByIntentKey(std::string_view intentId, std::string_view reportId);
Bytes ReportByReporterKey(std::string_view reporter, std::string_view reportId);
Bytes ReportByStatusKey(std::string_view status, std::string_view reportId);
Bytes RecordByStatusKey(std::string_view status, std::string_view intentId);
Bytes FreezeExpiryKey(int64_t expiresAtUnix, std::string_view intentId);

// prefix, text, 0x00: every entry of one text in a separated index.
Bytes ReportByIntentScanPrefix(std::string_view intentId);
Bytes ReportByReporterScanPrefix(std::string_view reporter);
Bytes ReportByStatusScanPrefix(std::string_view status);
Bytes RecordByStatusScanPrefix(std::string_view status);

// A time-ordered key (0x05, 0x0a) split into its time and id (possibly empty); nothing when
// the key holds fewer than 8 bytes after the prefix.
struct TimeKey {
  int64_t timeUnix = 0;
  std::string id;
  bool operator==(const TimeKey&) const = default;
};
std::optional<TimeKey> parseTimeKey(BytesView key);

}  // namespace korvel::moderation
