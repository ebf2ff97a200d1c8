// A share that hangs (every stat, statfs, read and write below it waits until it answers again)
// holds back only its own torrents. A torrent in error there, resumed once or clicked again and
// again, and Resume All, are answered while it hangs, and a paused torrent in another folder
// starts meanwhile; once the share answers, the torrent on it fetches what it lost,
// byte-identical, also when it was paused while the share hung and resumed after. The program looks
// at a seeding torrent's files every 30 s; every second here.
#include <future>

#include "peers/integrity/integrity.hpp"
#include "unit/support/hung_folder.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::TempDir;
using peers_support::wait_until;
using testing_support::HungFolder;

constexpr int kPiece = 64 * 1024;
const std::vector<FileSpec> kFiles = {{"a.bin", 1024 * 1024 + 3},
                                      {"sub/b.bin", 2 * 1024 * 1024 + 7}};

struct HangCase {
    const char* label;
    // Resume clicks on the torrent on the share before Resume All.
    int clicks;
    // Paused while the share hangs, resumed once it answers.
    bool paused_meanwhile = false;
};

void PrintTo(const HangCase& c, std::ostream* os) {
    *os << c.label;
}

std::string state_of(engine::TorrentEngine& e, bt::TorrentId id) {
    auto row = peers_support::row_of(e, id);
    return row ? row->state : "not listed";
}

class HungShare : public ::testing::TestWithParam<HangCase> {};

TEST_P(HungShare, ResumesAnswerAndAnotherFolderStartsWhileItHangs) {
    const auto& c = GetParam();
    TempDir dir;
    auto share = dir / "share";
    auto on_share = peers_support::make_torrent(dir / "seed-share", dir / "torrents", "OnShare",
                                                kFiles, kPiece);
    auto beside =
        peers_support::make_torrent(dir / "seed-local", dir / "torrents", "Beside", kFiles, kPiece);
    bt::TestHooks hooks = peers_support::loopback_hooks();
    hooks.seed_watch_interval = 1s;
    auto created = peers_support::start_engine(dir / "data", dir / "downloads",
                                               {"http://127.0.0.1:1/announce"}, hooks);
    ASSERT_TRUE(created) << created.error();
    auto& e = **created;
    // The torrent on the share comes first in the table: Resume All reaches it first.
    auto hung_id = peers_support::add_torrent(e, on_share.torrent_file.string(), share / "H");
    ASSERT_TRUE(hung_id) << hung_id.error();
    auto other_id =
        peers_support::add_torrent(e, beside.torrent_file.string(), dir / "downloads" / "O");
    ASSERT_TRUE(other_id) << other_id.error();
    auto target = bt::torrent_output_folder(*e.session->find_torrent(*hung_id));
    {
        ops_testing::Seeder seeder;
        seeder.seed(on_share);
        seeder.seed(beside);
        ASSERT_TRUE(seed_until_complete(seeder, e, *hung_id)) << state_of(e, *hung_id);
        ASSERT_TRUE(seed_until_complete(seeder, e, *other_id)) << state_of(e, *other_id);
    }
    ASSERT_TRUE(e.pause_torrent(*other_id));
    fs::remove(target / "sub" / "b.bin");
    ASSERT_TRUE(wait_until([&] { return state_of(e, *hung_id) == "error"; }))
        << "the lost file was not noticed: " << state_of(e, *hung_id);

    // Each call runs on a thread of its own, as commands do; the answers outlive the hang.
    std::vector<std::future<Result<void>>> answers;
    HungFolder hang(share);
    for (int i = 0; i < c.clicks; ++i) {
        answers.push_back(
            std::async(std::launch::async, [&] { return e.resume_torrent(*hung_id); }));
    }
    answers.push_back(std::async(std::launch::async, [&] { return e.resume_all(); }));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(60s), std::future_status::ready)
            << "call " << i << " had no answer while the share hangs";
        EXPECT_TRUE(answers[i].get()) << "call " << i;
    }
    EXPECT_TRUE(wait_until([&] { return state_of(e, *other_id) == "seeding"; }))
        << "the torrent beside the share did not start: " << state_of(e, *other_id);
    EXPECT_TRUE(wait_until([&] { return hang.holding(); })) << "nothing looked at the share";
    EXPECT_EQ(state_of(e, *hung_id), "initializing");
    if (c.paused_meanwhile) {
        EXPECT_TRUE(e.pause_torrent(*hung_id));
        EXPECT_EQ(state_of(e, *hung_id), "paused");
    }

    hang.let_go();
    if (c.paused_meanwhile) {
        EXPECT_EQ(state_of(e, *hung_id), "paused");
        EXPECT_TRUE(e.resume_torrent(*hung_id));
    }
    ops_testing::Seeder again;
    again.seed(on_share);
    ASSERT_TRUE(seed_until_complete(again, e, *hung_id)) << state_of(e, *hung_id);
    expect_identical(on_share, target);
    expect_identical(beside, bt::torrent_output_folder(*e.session->find_torrent(*other_id)));
}

INSTANTIATE_TEST_SUITE_P(Share, HungShare,
                         ::testing::Values(HangCase{"ResumeAll", 0},
                                           HangCase{"FiveResumesThenResumeAll", 5},
                                           HangCase{"PausedWhileItHangs", 1, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarnowel::integrity
