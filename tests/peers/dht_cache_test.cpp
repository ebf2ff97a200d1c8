// The engine's DHT routing-table cache in the user's cache folder: a damaged file never stops the
// session, a good one brings back the nodes it knew, and the session writes it when it ends.
#include <gtest/gtest.h>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "bt/dht_cache.hpp"
#include "bt/engine_session.hpp"
#include "peers/support/peers.hpp"

namespace zarnowel {
namespace {

using namespace peers_support;
namespace fs = std::filesystem;

// Test hooks with both the DHT and its on-disk cache on; TestSessionsLeaveTheCacheAlone clears
// dht_cache on a copy to check that the cache is then neither written nor given a folder.
bt::TestHooks dht_hooks() {
    bt::TestHooks hooks = loopback_hooks();
    hooks.enable_dht = true;
    hooks.dht_cache = true;
    return hooks;
}

// Starts an engine session rooted in dir, with session data under dir/session_data and downloads
// under dir/downloads; the result holds either the session or the start error, which session_of
// turns into a test failure.
std::variant<std::shared_ptr<bt::EngineSession>, bt::EngineError> start_with_dht(
    const fs::path& dir, const bt::TestHooks& hooks) {
    auto settings = bt::default_session_settings();
    settings.persistence_folder = dir / "session_data";
    fs::create_directories(*settings.persistence_folder);
    // No reachable bootstrap router: the cache is the only way into the DHT.
    settings.bootstrap_nodes = {{"127.0.0.1", 9}};
    return bt::start_engine_session(dir / "downloads", settings, &hooks);
}

// Reads the whole cache file into memory and decodes it as libtorrent session params, keeping only
// the DHT state; cache_knows walks its node list.
lt::dht::dht_state cached_state(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return lt::read_session_params(bytes, lt::session::save_dht_state).dht_state;
}

// A plain DHT node on loopback.
std::unique_ptr<lt::session> dht_node() {
    // Port 0 lets the system pick a free port, read back later through listen_port; local
    // discovery, UPnP and NAT-PMP are off and the bootstrap list is empty, so the node only learns
    // of nodes it is told of or that contact it.
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, true);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    pack.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
    return std::make_unique<lt::session>(lt::session_params(pack));
}

// True once the node's saved DHT state lists any node on the given port; the address is not
// compared, since every node in these tests runs on loopback.
bool knows(const lt::session& node, std::uint16_t port) {
    for (const auto& ep : node.session_state(lt::session::save_dht_state).dht_state.nodes) {
        if (ep.port() == port) {
            return true;
        }
    }
    return false;
}

bool cache_knows(const fs::path& file, std::uint16_t port) {
    for (const auto& ep : cached_state(file).nodes) {
        if (ep.address() == lt::make_address("127.0.0.1") && ep.port() == port) {
            return true;
        }
    }
    return false;
}

using Started = std::variant<std::shared_ptr<bt::EngineSession>, bt::EngineError>;

// Unwraps a start result: on an engine error it records a non-fatal failure with the error's debug
// text and returns null, so the callers' ASSERT_TRUE(session) then stops the test.
std::shared_ptr<bt::EngineSession> session_of(const Started& started) {
    if (auto* error = std::get_if<bt::EngineError>(&started)) {
        ADD_FAILURE() << error->debug();
        return nullptr;
    }
    return std::get<std::shared_ptr<bt::EngineSession>>(started);
}

// The cache path comes from XDG_CACHE_HOME when it is absolute, else from HOME/.cache, and there
// is none without either; each case sets or unsets both variables through ScopedEnv objects that
// live for one loop iteration.
TEST(DhtCache, LivesInTheUsersCacheFolder) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<fs::path> file;
    } cases[] = {
        {"/c", "/h", fs::path("/c/zarnowel-engine/dht-state.dat")},
        {"relative", "/h", fs::path("/h/.cache/zarnowel-engine/dht-state.dat")},
        {std::nullopt, "/h", fs::path("/h/.cache/zarnowel-engine/dht-state.dat")},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(bt::dht_cache_file(), c.file)
            << c.xdg.value_or("-") << " " << c.home.value_or("-");
    }
}

TEST(DhtCache, DamagedFileIsIgnoredAndReplaced) {
    TempDir dir;
    // The cache location follows XDG_CACHE_HOME, pointed into the temp dir so each run gets a
    // cache folder of its own.
    ScopedEnv home("XDG_CACHE_HOME", (dir / "cache").string());
    auto file = *bt::dht_cache_file();
    fs::create_directories(file.parent_path());
    auto node = dht_node();
    // The node's port must be known before the loop, both to check the engine's table and to look
    // for the node in the cache afterwards.
    ASSERT_TRUE(wait_until([&] { return node->listen_port() != 0; }));
    // Empty, cut-off bencoding and binary junk; the explicit length 9 keeps the bytes after the
    // embedded zero byte in the string.
    const std::string cases[] = {"", "d3:dhtd5:nodes", std::string("\xff\x00garbage", 9)};
    for (const auto& damaged : cases) {
        write_file(file, damaged);
        auto session = session_of(start_with_dht(dir.path(), dht_hooks()));
        ASSERT_TRUE(session);
        // The node finds the engine; the engine keeps the node in its table.
        node->add_dht_node({"127.0.0.1", session->listen_port()});
        EXPECT_TRUE(wait_until([&] { return knows(*node, session->listen_port()); },
                               std::chrono::seconds(30)));
        // Dropping the last reference ends the session, which is when the cache is written; the
        // check after it reads the file that replaced the damaged one.
        session.reset();
        EXPECT_TRUE(cache_knows(file, node->listen_port()));
    }
    // A folder where the file should be is no better.
    fs::remove(file);
    fs::create_directories(file);
    // Only the start is checked here; the returned session is dropped at once.
    EXPECT_TRUE(session_of(start_with_dht(dir.path(), dht_hooks())));
}

TEST(DhtCache, CachedNodesAreContactedAtStart) {
    TempDir dir;
    ScopedEnv home("XDG_CACHE_HOME", (dir / "cache").string());
    auto node = dht_node();
    ASSERT_TRUE(wait_until([&] { return node->listen_port() != 0; }));
    // A cache that knows only this node; the bootstrap routers are unreachable.
    lt::session_params cache;
    // The cache holds exactly one node: the loopback node's address and port.
    cache.dht_state.nodes.emplace_back(lt::make_address("127.0.0.1"), node->listen_port());
    // Serialised with only the DHT-state part, the same part cached_state reads back.
    auto bytes = lt::write_session_params_buf(cache, lt::session::save_dht_state);
    auto file = *bt::dht_cache_file();
    fs::create_directories(file.parent_path());
    write_file(file, std::string(bytes.begin(), bytes.end()));

    auto session = session_of(start_with_dht(dir.path(), dht_hooks()));
    ASSERT_TRUE(session);
    // The node has no bootstrap list and is never told of the engine here, so it can only know the
    // engine's port if the engine contacted it.
    EXPECT_TRUE(
        wait_until([&] { return knows(*node, session->listen_port()); }, std::chrono::seconds(30)))
        << "the engine never contacted the cached node";
    session.reset();
    EXPECT_TRUE(cache_knows(file, node->listen_port()));
}

TEST(DhtCache, TestSessionsLeaveTheCacheAlone) {
    TempDir dir;
    ScopedEnv home("XDG_CACHE_HOME", (dir / "cache").string());
    auto node = dht_node();
    ASSERT_TRUE(wait_until([&] { return node->listen_port() != 0; }));
    auto hooks = dht_hooks();
    // Cache off for this session while DHT stays on, so the engine still joins the node's table.
    hooks.dht_cache = false;
    auto session = session_of(start_with_dht(dir.path(), hooks));
    ASSERT_TRUE(session);
    node->add_dht_node({"127.0.0.1", session->listen_port()});
    EXPECT_TRUE(
        wait_until([&] { return knows(*node, session->listen_port()); }, std::chrono::seconds(30)));
    session.reset();
    // Not even the cache folder exists afterwards: the session neither wrote the file nor prepared
    // its folder.
    EXPECT_FALSE(fs::exists(dir / "cache"));
}

}  // namespace
}  // namespace zarnowel
