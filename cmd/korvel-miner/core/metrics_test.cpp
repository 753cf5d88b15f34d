/*
 * Checks the exposition text byte for byte, the route from each counter to its line, and the
 * status capture that upload counting relies on. RecordingWriter stands at the end of the writer
 * chain and keeps what reaches it, so the tests can compare headers, statuses and body. The last
 * test hands the text to promtool and is skipped where that is not installed.
 */
#include "cmd/korvel-miner/core/metrics.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace korvel::miner {
namespace {

// The innermost writer of a test: records what reaches the connection.
class RecordingWriter final : public ResponseWriter {
 public:
  void setHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  // Every call is kept, not just the first, so a test can see whether a wrapping writer passes
  // repeated statuses on.
  void writeHeader(int status) override { statuses.push_back(status); }
  Result<void> write(std::string_view data) override {
    if (failWrites) return fail("write: broken pipe");
    body.append(data);
    return {};
  }

  std::map<std::string, std::string> headers;
  std::vector<int> statuses;
  std::string body;
  bool failWrites = false;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and yields no empty line after a final one, so the ten-line
  // exposition gives ten entries.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(MetricsTest, FreshProcessShowsTenLinesOfZeros) {
  MinerMetrics m;
  RecordingWriter w;
  m.writePrometheus(w);
  EXPECT_EQ(w.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(w.headers["Cache-Control"], "no-store");
  // No explicit status may be set; the write itself stands for a 200.
  EXPECT_TRUE(w.statuses.empty());
  EXPECT_EQ(
      w.body,
      "# HELP korvel_miner_proof_failures_total Proof batches the miner could not broadcast.\n"
      "# TYPE korvel_miner_proof_failures_total counter\n"
      "korvel_miner_proof_failures_total 0\n"
      "# HELP korvel_miner_uploads_total Shard uploads accepted or refused by this miner.\n"
      "# TYPE korvel_miner_uploads_total counter\n"
      "korvel_miner_uploads_total{result=\"ok\"} 0\n"
      "korvel_miner_uploads_total{result=\"error\"} 0\n"
      "# HELP korvel_miner_shards_served_total Shards served to gateways, retrievers and p2p "
      "peers.\n"
      "# TYPE korvel_miner_shards_served_total counter\n"
      "korvel_miner_shards_served_total 0\n");
}

TEST(MetricsTest, CountersReachTheirLines) {
  MinerMetrics m;
  m.recordProofFailure();
  m.recordUpload(true);
  m.recordUpload(true);
  m.recordUpload(false);
  for (int i = 0; i < 5; ++i) m.recordShardServed();
  const auto lines = linesOf(m.prometheusText());
  // A fatal check, because the indexes below would read past the end of a shorter vector. Counting
  // from zero, samples sit at 2, 5, 6 and 9, with HELP and TYPE lines between them.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2], "korvel_miner_proof_failures_total 1");
  EXPECT_EQ(lines[5], "korvel_miner_uploads_total{result=\"ok\"} 2");
  EXPECT_EQ(lines[6], "korvel_miner_uploads_total{result=\"error\"} 1");
  EXPECT_EQ(lines[9], "korvel_miner_shards_served_total 5");
}

TEST(MetricsTest, StatusCaptureCountsTheFirstCode) {
  struct Case {
    std::vector<int> codes;
    int captured;
    bool ok;
  };
  // Rows 299 and 300 mark the upper edge of success. In the 400, 500 row the captured code stays
  // 400 although both reach the inner writer.
  const Case cases[] = {
      {{}, 200, true},                                // a body without a status answers 200
      {{201}, 201, true},       {{429}, 429, false},  // refused for want of an upload slot
      {{400, 500}, 400, false},                       // only the first code counts
      {{299}, 299, true},       {{300}, 300, false},
  };
  for (const auto& c : cases) {
    RecordingWriter inner;
    StatusCapture cap(inner);
    // For the empty row this loop does nothing, so the 200 expected below comes without any
    // writeHeader call.
    for (int code : c.codes) cap.writeHeader(code);
    ASSERT_TRUE(cap.write("body").has_value());
    EXPECT_EQ(cap.statusCode(), c.captured);
    EXPECT_EQ(inner.statuses, c.codes);  // every call is passed on
    EXPECT_EQ(inner.body, "body");
    EXPECT_EQ(cap.unwrap(), &inner);

    MinerMetrics m;
    const int code = cap.statusCode();
    // The range is applied here in the test; the capture supplies just the code, and recordUpload
    // takes only the verdict.
    m.recordUpload(code >= 200 && code <= 299);
    EXPECT_EQ(m.uploadsOK(), c.ok ? 1u : 0u);
    EXPECT_EQ(m.uploadsFailed(), c.ok ? 0u : 1u);
  }
}

// The exposition is checked by Prometheus' own linter when the machine has it.
TEST(MetricsTest, PromtoolAcceptsTheExposition) {
  // The shell's "command -v" ends with a non-zero status when the tool is not found, which leads
  // to a skip and not a failure.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  }
  MinerMetrics m;
  m.recordProofFailure();
  m.recordUpload(false);
  m.recordShardServed();
  // mkstemp replaces the six X characters in place, so this has to be a writable array; afterwards
  // it holds the real file name.
  char path[] = "/tmp/korvel-metrics-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = m.prometheusText();
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Joining stderr to stdout brings promtool's complaints into the pipe, where the final check for
  // empty output can see them.
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose waits for the command to end and returns its wait status, 0 for a clean exit. The file
  // is unlinked only after that, when promtool has finished reading.
  const int rc = pclose(p);
  unlink(path);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "") << out;  // no lint findings either
}

}  // namespace
}  // namespace korvel::miner
