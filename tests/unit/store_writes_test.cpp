// The engine store's database writes: every change that answers is on disk, concurrent changes
// share writes, staged changes wait for the next write, and a failed write loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bt/store.hpp"
#include "unit/support/store_files.hpp"

namespace zarnowel::bt {
namespace {

using testing_support::read_file;
using testing_support::TempFolder;
namespace fs = std::filesystem;

StoreRecord record(char hash, bool paused = false, std::string folder = "/d/x") {
    return StoreRecord{std::string(40, hash), {"udp://t:1/announce"}, folder, std::nullopt, paused};
}

StoreRecords on_disk(const fs::path& folder) {
    auto parsed = parse_session_json(read_file(folder / "session.json"));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : StoreRecords{};
}

TEST(StoreWrites, EveryAnsweredChangeIsOnDiskInTheSameFormat) {
    TempFolder dir;
    Store store(dir.path());
    ASSERT_TRUE(store.open());
    EXPECT_EQ(*store.insert_new(record('a')), 0u);
    EXPECT_EQ(*store.insert_new(record('b')), 1u);
    EXPECT_EQ(*store.insert_new(record('c')), 2u);
    ASSERT_TRUE(store.put(1, record('b', true)));
    ASSERT_TRUE(store.erase(2));
    // The id of a removed last record is given again.
    EXPECT_EQ(*store.insert_new(record('d')), 2u);

    StoreRecords expected{{0, record('a')}, {1, record('b', true)}, {2, record('d')}};
    EXPECT_EQ(read_file(dir / "session.json"), *render_session_json(expected));
    EXPECT_FALSE(fs::exists(dir / "session.json.tmp"));

    // A second store over the same folder reads it back and carries on from it.
    Store again(dir.path());
    auto opened = again.open();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->size(), 3u);
    EXPECT_TRUE(opened->at(1).is_paused);
    ASSERT_TRUE(again.put(0, record('a', true)));
    expected[0].is_paused = true;
    EXPECT_EQ(read_file(dir / "session.json"), *render_session_json(expected));
}

TEST(StoreWrites, StagedChangesReachTheDiskWithTheNextWrite) {
    TempFolder dir;
    Store store(dir.path());
    ASSERT_TRUE(store.open());
    for (char h : {'a', 'b', 'c'}) {
        ASSERT_TRUE(store.insert_new(record(h)));
    }
    for (std::uint64_t id = 0; id < 3; ++id) {
        ASSERT_TRUE(store.stage(id, record(static_cast<char>('a' + id), true)));
    }
    for (const auto& [id, r] : on_disk(dir.path())) {
        EXPECT_FALSE(r.is_paused) << id;
    }
    ASSERT_TRUE(store.write());
    for (const auto& [id, r] : on_disk(dir.path())) {
        EXPECT_TRUE(r.is_paused) << id;
    }
}

TEST(StoreWrites, ConcurrentChangesAreEachOnDiskWhenTheyAnswer) {
    TempFolder dir;
    Store store(dir.path());
    ASSERT_TRUE(store.open());
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(store.insert_new(record("0123456789abcdef"[t])));
    }
    std::atomic<int> stale{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto id = static_cast<std::uint64_t>(t);
            for (int round = 0; round < kRounds; ++round) {
                bool paused = round % 2 == 0;
                if (!store.put(id, record("0123456789abcdef"[t], paused))) {
                    ++stale;
                    continue;
                }
                // Only this thread changes this record: the file must show its latest value.
                auto parsed = parse_session_json(read_file(dir / "session.json"));
                if (!parsed || parsed->at(id).is_paused != paused) {
                    ++stale;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(on_disk(dir.path()).size(), static_cast<std::size_t>(kThreads));
}

TEST(StoreWrites, AFailedWriteKeepsThePreviousFileAndLosesNoAnsweredChange) {
    TempFolder dir;
    Store store(dir.path());
    ASSERT_TRUE(store.open());
    ASSERT_TRUE(store.insert_new(record('a')));
    auto before = read_file(dir / "session.json");

    // A folder in the way of the temporary file makes every write fail.
    fs::create_directory(dir / "session.json.tmp");
    auto added = store.insert_new(record('b'));
    EXPECT_FALSE(added);
    EXPECT_NE(added.error().find("session.json.tmp"), std::string::npos) << added.error();
    EXPECT_FALSE(store.put(0, record('a', true)));
    EXPECT_EQ(read_file(dir / "session.json"), before);

    // Once writes work again: the failed add is gone (its id is free), the pause that could not
    // be written goes along with the next write.
    fs::remove(dir / "session.json.tmp");
    EXPECT_EQ(*store.insert_new(record('c')), 1u);
    auto records = on_disk(dir.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records.at(0).is_paused);
    EXPECT_EQ(records.at(1).info_hash, std::string(40, 'c'));
}

TEST(StoreWrites, ARecordThatCannotBeWrittenChangesNothing) {
    TempFolder dir;
    Store store(dir.path());
    ASSERT_TRUE(store.open());
    ASSERT_TRUE(store.insert_new(record('a')));
    auto before = read_file(dir / "session.json");
    EXPECT_FALSE(store.insert_new(record('b', false, "/d/\xff")));
    EXPECT_FALSE(store.put(0, record('a', true, "/d/\xfe")));
    EXPECT_TRUE(store.write());
    EXPECT_EQ(read_file(dir / "session.json"), before);
    EXPECT_EQ(*store.insert_new(record('c')), 1u);
}

}  // namespace
}  // namespace zarnowel::bt
