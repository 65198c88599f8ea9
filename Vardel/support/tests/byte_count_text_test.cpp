/*
 * Pins the exact text of file sizes and transfer rates, which follow different rules for small
 * values and for trailing zeros. Both use steps of 1000, and the tables sit on the edges where
 * rounding changes the last digit or the unit. The last test repeats a few values under German
 * settings and then restores the process-wide locales.
 */
#include "Vardel/support/byte_count_text.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <utility>

using namespace vardel;

TEST(ByteCountText, FileSizesInDecimalUnits) {
    // Halves round up: 2500 gives 3 KB and 1.25 MB gives 1.3 MB. The unit follows the rounded
    // figure, so 999499 stays 999 KB while 999500 becomes 1 MB. Trailing zeros are dropped, as in
    // 1.2 GB beside 1.23 GB.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "Zero KB"},           {-20, "Zero KB"},          {1, "1 byte"},           {2, "2 bytes"},
        {999, "999 bytes"},       {1000, "1 KB"},            {1499, "1 KB"},          {1500, "2 KB"},
        {2500, "3 KB"},           {752200, "752 KB"},        {165500, "166 KB"},      {999499, "999 KB"},
        {999500, "1 MB"},         {999999, "1 MB"},          {1000000, "1 MB"},       {1250000, "1.3 MB"},
        {1049999, "1 MB"},        {999960000, "1 GB"},       {1234567890, "1.23 GB"}, {1200000000, "1.2 GB"},
        {5000000000000, "5 TB"},  {INT64_MAX, "9.22 EB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(fileSizeText(bytes), text) << bytes;
}

TEST(ByteCountText, RatesKeepOneDecimalFromMegabytesOn) {
    // Here the decimal stays even when it is zero. 999'949'999 rounds to 999.9 MB/s, but
    // 999'950'000 would round to 1000.0 MB/s and so moves up to 1.0 GB/s.
    const std::pair<double, const char*> cases[] = {
        {0, "0 bytes/s"},          {-5, "0 bytes/s"},          {std::nan(""), "0 bytes/s"}, {0.4, "0 bytes/s"},
        {1, "1 byte/s"},           {512.4, "512 bytes/s"},     {999.4, "999 bytes/s"},       {999.6, "1 KB/s"},
        {1000, "1 KB/s"},          {830'000, "830 KB/s"},      {999'499, "999 KB/s"},        {999'500, "1.0 MB/s"},
        {1'000'000, "1.0 MB/s"},   {12'345'678, "12.3 MB/s"},  {999'949'999, "999.9 MB/s"},  {999'950'000, "1.0 GB/s"},
        {1'250'000'000, "1.3 GB/s"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(byteRateText(rate), text) << rate;
}

TEST(ByteCountText, TheUsersLocaleChangesNothing) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const char* const previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string the pointer refers to.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // where present; the C locale otherwise
    EXPECT_EQ(fileSizeText(1250000), "1.3 MB");
    EXPECT_EQ(fileSizeText(1234567890), "1.23 GB");
    EXPECT_EQ(byteRateText(12'345'678), "12.3 MB/s");
    std::setlocale(LC_NUMERIC, saved.c_str());
    QLocale::setDefault(before);
}
