// The engine's disk layer: piece data read and written with pread/pwrite on a few worker threads.
#pragma once

#include <functional>
#include <memory>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

namespace zarnowel::bt::disk {

// Told, on the engine's network thread, the info hash of each torrent whose storage the engine
// lets go once the torrent has stopped: nothing of it is written any more.
using StorageReleased = std::function<void(const lt::sha1_hash& info_hash)>;

// Bound to a `StorageReleased`, fits `lt::session_params::disk_io_constructor`.
std::unique_ptr<lt::disk_interface> make_disk_io(lt::io_context& ios,
                                                 const lt::settings_interface& settings,
                                                 lt::counters& counters, StorageReleased released);

}  // namespace zarnowel::bt::disk
