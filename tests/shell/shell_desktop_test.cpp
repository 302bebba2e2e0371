/*
 * Checks number parsing, system figures and clipboard paths against small files in temporary
 * folders. The sampler takes its root folder as an argument and remembers the last CPU counters,
 * so its calls build on each other and their order matters.
 */
#include "shell_desktop.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShellDesktop, ParseLeadingInt) {
  EXPECT_EQ(ParseLeadingInt("MemTotal:       24680 kB"), 24680);
  EXPECT_EQ(ParseLeadingInt("none"), 0);
  EXPECT_EQ(ParseLeadingInt(""), 0);
  // Reading starts at the first digit, so the sign is skipped, and it stops at the x.
  EXPECT_EQ(ParseLeadingInt("-12x3"), 12);
  // Too many digits for 64 bits; the result must not wrap to zero or below.
  EXPECT_GT(ParseLeadingInt("99999999999999999999999"), 0);
}

TEST(ShellDesktop, SysinfoFiguresAndTheSecondCpuSample) {
  vt::TempDir root;
  root.Write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  root.Write("proc/meminfo", "MemTotal:       2097152 kB\nMemFree: 1 kB\nMemAvailable:   1048576 kB\n");
  root.Write("sys/class/drm/card1/device/gpu_busy_percent", "37\n");
  root.Write("sys/class/drm/card1/device/mem_info_vram_used", "1073741824\n");
  // Text without digits counts as 0, so the key stays in the reply.
  root.Write("sys/class/drm/card1/device/mem_info_vram_total", "junk\n");
  // This card has no busy figure, and its memory must not replace or add to that of card1.
  root.Write("sys/class/drm/card0/device/mem_info_vram_used", "999999999999\n");
  TSysinfoSampler sampler;
  // No CPU figure yet, since a percentage needs two samples.
  EXPECT_EQ(WriteJson(sampler.Sample(root.path())),
            R"({"mem_total_mb":2048,"mem_used_mb":1024,"vram_used_mb":1024,"vram_total_mb":0,"gpu_pct":37})");
  root.Write("proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
  // 200 more ticks, 100 of them idle; 50% busy.
  EXPECT_EQ(sampler.Sample(root.path())["cpu_pct"], 50);
  root.Write("proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
  // Unchanged counters give a difference of 0 ticks, which can't be divided by, so the key is left
  // out.
  EXPECT_FALSE(sampler.Sample(root.path()).contains("cpu_pct"));
  vt::TempDir empty;
  EXPECT_EQ(WriteJson(TSysinfoSampler().Sample(empty.path())), "{}");
}

TEST(ShellDesktop, ClipboardLinesNameAbsoluteLocalPaths) {
  vt::TempDir dir;
  const std::string spaced = dir.Write("a b.txt", "x");
  const std::string plain = dir.Write("c.txt", "x");
  // Names are decoded once: %2520 becomes %20, and no such file exists, whereas decoding twice
  // would find "a b.txt" again. Other hosts, other schemes, relative paths and missing files are
  // skipped.
  const std::string list = "file://" + dir.File("a%20b.txt") + "\r\n" + "  file://localhost" + plain + "  \n" +
                           "file://otherhost" + plain + "\n" + "file://" + dir.File("a%2520b.txt") + "\n" +
                           "http://example.org/x\n" + "file://relative/c.txt\n" + "file://" + dir.File("gone") + "\n";
  EXPECT_EQ(ClipboardPaths(list), (std::vector<std::string>{spaced, plain}));
}

}  // namespace
