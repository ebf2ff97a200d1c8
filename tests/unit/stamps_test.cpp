// The stamps file kept beside a torrent's bitfield: what it keeps reads back the same, and a
// damaged one is "unknown" (the start-up look then falls back to the bitfield's time), never
// an error and never a stamp read wrong.
#include <gtest/gtest.h>

#include "bt/stamps.hpp"

namespace zarnowel::bt {
namespace {

TEST(StampsFile, ReadsBackWhatWasWritten) {
    TorrentStamps stamps;
    stamps.placed_on = PlacedOn{2049, 0xfedcba9876543210, 3};
    stamps.files[0] = FileStamp{3, FileTime(1700000000123456789), FileTime(1700000001000000007)};
    stamps.files[7] = FileStamp{0, FileTime(0), FileTime(-5)};
    EXPECT_EQ(parse_stamps(render_stamps(stamps)), stamps);
    EXPECT_EQ(parse_stamps(render_stamps(TorrentStamps{})), TorrentStamps{});
}

TEST(StampsFile, WrittenBeforeTheMountDepthReadsWithoutIt) {
    auto stamps = parse_stamps("zarnowel-stamps 1\nplaced 2049 7\nfile 0 1 2 3\n");
    ASSERT_TRUE(stamps);
    EXPECT_EQ(stamps->placed_on, (PlacedOn{2049, 7, std::nullopt}));
    EXPECT_EQ(stamps->files.size(), 1U);
}

class DamagedStamps : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedStamps, AreUnknown) {
    EXPECT_EQ(parse_stamps(GetParam()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    StampsFile, DamagedStamps,
    ::testing::Values("", "zarnowel-stamps 2\n", "placed 1 2\n", "zarnowel-stamps 1\nplaced 1\n",
                      "zarnowel-stamps 1\nplaced x 2\n", "zarnowel-stamps 1\nplaced 1 2 x\n",
                      "zarnowel-stamps 1\nplaced 1 2 3 4\n", "zarnowel-stamps 1\nplaced 1 2 -3\n",
                      "zarnowel-stamps 1\nplaced 1 2 99999999999\n",
                      "zarnowel-stamps 1\nfile 0 1 2\n", "zarnowel-stamps 1\nfile -1 1 2 3\n",
                      "zarnowel-stamps 1\nfile 0 1 2 3 4\n",
                      "zarnowel-stamps 1\nfile 0 1 2 3\ntrailing\n",
                      "zarnowel-stamps 1\nfile 0 1 2 3", "zarnowel-stamps 1\nfile 0 1 2 x\n"));

}  // namespace
}  // namespace zarnowel::bt
