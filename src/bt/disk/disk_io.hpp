// The engine's disk layer: piece data read and written with pread/pwrite on a few worker threads.
#pragma once

#include <memory>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

namespace zarnowel::bt::disk {

// Fits `lt::session_params::disk_io_constructor`.
std::unique_ptr<lt::disk_interface> make_disk_io(lt::io_context& ios,
                                                 const lt::settings_interface& settings,
                                                 lt::counters& counters);

}  // namespace zarnowel::bt::disk
