// The statistics task over a restarted engine: only a download that completes while the program
// runs is announced, never a transfer that was complete before the start.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "commands/engine_access.hpp"
#include "commands/host.hpp"
#include "commands/stats_monitor.hpp"
#include "ops_fixture.hpp"

namespace zarnowel::ops_testing {
namespace {

using namespace std::chrono_literals;

// Test host that records each notification as "title | body" and answers the other Host calls with
// success or null; the list is read and written only under lock_, so shown() never sees a
// half-finished append.
class NotificationHost final : public commands::Host {
  public:
    bool emit_to_front_end(std::string_view, const std::string&) override { return true; }
    std::shared_ptr<engine::TorrentEngine> shared_engine() const override { return nullptr; }
    Result<void> open_with_default_app(const fs::path&) override { return {}; }
    void show_notification(const std::string& title, const std::string& body) override {
        std::lock_guard lock(lock_);
        shown_.push_back(title + " | " + body);
    }
    // Returns a copy, so the caller can compare it after the lock is released.
    std::vector<std::string> shown() {
        std::lock_guard lock(lock_);
        return shown_;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> shown_;
};

// Two files of 70000 and 3000 bytes, shared by all three torrents.
const std::vector<FileSpec> kFiles = {{"a.bin", 70000}, {"b.txt", 3000}};

TEST(FinishedNotification, OnlyDownloadsCompletedInThisRunAreAnnounced) {
    TempDir dir;
    const auto data = dir.path() / "data";
    const auto downloads = dir.path() / "downloads";
    // Complete before the restart: one comes back through its stored bitfield, one is checked
    // again in full. Incomplete: no peer has it before the restart.
    auto resumed = make_torrent(dir.path() / "r", "Resumed", kFiles);
    auto checked = make_torrent(dir.path() / "c", "Checked", kFiles);
    // Late is added but not seeded, so it stays empty before the restart.
    auto late = make_torrent(dir.path() / "l", "Late", kFiles);
    Seeder seeder;
    seeder.seed(resumed);
    seeder.seed(checked);
    std::vector<models::TorrentId> ids;
    {
        auto engine = peers_support::start_engine(data, downloads);
        ASSERT_TRUE(engine) << engine.error();
        for (const auto* made : {&resumed, &checked, &late}) {
            auto id = add_now(**engine, made->torrent_file.string(), std::nullopt, std::nullopt,
                              false, false);
            ASSERT_TRUE(id.ok()) << id.error();
            ids.push_back(*id);
        }
        // Only Resumed and Checked must be seeding before the restart; Late cannot progress
        // without a peer.
        auto complete_before = [&] {
            return peers_support::row_of(**engine, ids[0])->state == "seeding" &&
                   peers_support::row_of(**engine, ids[1])->state == "seeding";
        };
        // Up to 20 dials, each followed by a wait of up to 3s.
        for (int dial = 0; dial < 20 && !complete_before(); ++dial) {
            seeder.connect_to((*engine)->session->listen_port());
            wait_until(complete_before, 3s);
        }
        ASSERT_TRUE(complete_before());
        ASSERT_EQ(peers_support::row_of(**engine, ids[2])->progress_bytes, 0u);
    }
    // Without Checked's stored bitfield, the next start checks its data in full; it reaches
    // seeding again during this run and still must not be announced.
    fs::remove(data / "session_data" / (checked.info_hash + ".bitv"));

    auto engine = peers_support::start_engine(data, downloads);
    ASSERT_TRUE(engine) << engine.error();
    auto host = std::make_shared<NotificationHost>();
    // Empty collections, so the task starts with no record of earlier completions.
    commands::StatsTask task(host, commands::engine_access(*engine),
                             commands::StatsCollections::make_empty());
    // Late is seeded only now, so its completion falls inside this run.
    seeder.seed(late);
    auto all_seeding = [&] {
        return std::all_of(ids.begin(), ids.end(), [&](models::TorrentId id) {
            auto row = peers_support::row_of(**engine, id);
            return row && row->state == "seeding";
        });
    };
    // Ticks faster than the task's own timer, with the seeder dialling now and then.
    auto deadline = std::chrono::steady_clock::now() + 90s;
    // With the 100ms sleep, tick % 30 dials the seeder about every 3s, for at most 90s.
    for (int tick = 0; !all_seeding() && std::chrono::steady_clock::now() < deadline; ++tick) {
        task.run_tick();
        if (tick % 30 == 0) {
            seeder.connect_to((*engine)->session->listen_port());
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(all_seeding());
    // Extra ticks give any announcement that trails the last state change a chance to appear
    // before the check.
    for (int tick = 0; tick < 10; ++tick) {
        task.run_tick();
    }
    // Exactly one entry: Late; neither Resumed nor the rechecked Checked.
    EXPECT_EQ(host->shown(),
              std::vector<std::string>{
                  "Download Finished | 'Late' has finished downloading and is now seeding."});
}

}  // namespace
}  // namespace zarnowel::ops_testing
