#include <gtest/gtest.h>

#include <gio/gio.h>

#include "services/report.h"

using namespace zolvo;
using namespace std::chrono;

namespace {

// Base64, then gzip, then UTF-8: what the service does with "details_gz".
std::string decode(const std::string& base64) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(base64.c_str(), &length);
  GConverter* gunzip = G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  std::string out(1 << 20, '\0');
  gsize read = 0, written = 0;
  g_converter_convert(gunzip, bytes, length, out.data(), out.size(), G_CONVERTER_INPUT_AT_END,
                      &read, &written, nullptr);
  g_object_unref(gunzip);
  g_free(bytes);
  out.resize(written);
  return out;
}

}  // namespace

TEST(Report, DetailsJoinTheNonEmptyParts) {
  EXPECT_EQ(report::details(std::nullopt, ""), "");
  EXPECT_EQ(report::details(std::nullopt, "logs"), "logs");
  EXPECT_EQ(report::details("diag", ""), "===== Диагностика =====\ndiag");
  EXPECT_EQ(report::details("diag", "logs"), "===== Диагностика =====\ndiag\nlogs");
}

TEST(Report, GzipBase64RoundTripsWithAStandardHeader) {
  EXPECT_EQ(report::gzipBase64(""), "");
  std::string text = "===== Диагностика =====\n" + std::string(100000, 'x');
  auto encoded = report::gzipBase64(text);
  EXPECT_EQ(decode(encoded), text);
  gsize length = 0;
  guchar* bytes = g_base64_decode(encoded.c_str(), &length);
  ASSERT_GT(length, 10u);
  EXPECT_EQ(bytes[0], 0x1f);  // gzip magic
  EXPECT_EQ(bytes[1], 0x8b);
  EXPECT_EQ(bytes[2], 8);  // deflate
  g_free(bytes);
}

TEST(Report, HappenedAtForms) {
  auto base = sys_days(year_month_day(year(2026), month(12), day(18))) + hours(21) + minutes(3) +
              seconds(4);
  const std::pair<system_clock::duration, const char*> cases[] = {
      {microseconds(0), "2026-12-18T21:03:04.000Z"},
      {microseconds(123000), "2026-12-18T21:03:04.123Z"},
      {microseconds(123456), "2026-12-18T21:03:04.123456Z"},
      {microseconds(1), "2026-12-18T21:03:04.000001Z"},
  };
  for (const auto& [offset, expected] : cases) {
    EXPECT_EQ(report::happenedAt(system_clock::time_point(base + offset)), expected);
  }
}

TEST(Report, KeysInOrder) {
  auto built = report::build("info", "Подключено: X", "", "1.0.0", system_clock::time_point());
  EXPECT_EQ(built.dump(),
            R"({"level":"info","platform":"linux","app_version":"1.0.0","message":"Подключено: X",)"
            R"("details_gz":"","happened_at":"1970-01-01T00:00:00.000Z"})");
}
