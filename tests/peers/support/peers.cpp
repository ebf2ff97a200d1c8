/*
 * Implements the loopback test helpers: temporary folders, forked child processes watched through
 * /proc, a tracker process, seeders fed by torrents that make_torrent writes from random data, and
 * blocking wrappers around the engine. ChildProcess is the common base: Tracker, Aria2Seeder and
 * TransmissionSeeder each start one on a port taken from free_port, then block in wait_listening
 * until that child's own socket listens, throwing with the child's log if it exits first.
 * start_engine writes config.json and trackers.txt before the engine is created, and the *_now
 * helpers turn completion callbacks into blocking calls through wait_answer. Log capture is set up
 * once per run, on first use.
 */
#include "peers/support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logging/log.hpp"
#include "models/app_config.hpp"

namespace zarnowel::peers_support {

// mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and the final path
// is read back from it afterwards.
TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarnowel-peers-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

// Errors go into ec and are dropped, so the destructor never throws; the folder goes with
// everything under it.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Port 0 makes the kernel pick a free TCP port on loopback; getsockname reads the number back, and
// a UDP bind to the same address checks that UDP is free too, looping until both are. Both sockets
// are closed before returning, so another process can still take the port before the caller binds
// it.
std::uint16_t free_port() {
    for (;;) {
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        bool udp_free = ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(udp);
        ::close(tcp);
        if (udp_free) {
            return ntohs(addr.sin_port);
        }
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                           const std::filesystem::path& working_dir) {
    // In the child: its own process group, stdout and stderr into the truncated log, stdin from
    // /dev/null, an optional chdir, then execvp, which searches PATH. Exit code 126 marks a failed
    // chdir and 127 a failed exec, visible only through waitpid. The parent just records the pid;
    // a failed fork leaves -1, so running() is false and the destructor does nothing.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
            ::_exit(126);
        }
        // The pointers refer into argv's strings, which stay alive until execvp replaces the
        // process image; execvp needs the closing null entry.
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

// WNOHANG makes waitpid return 0 while the child still runs; a child that has exited is reaped by
// this call.
bool ChildProcess::running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

namespace {

// The inodes of the TCP sockets listening on `port`, from a table of /proc/net.
std::vector<std::string> listening_inodes(const std::filesystem::path& table, std::uint16_t port) {
    // Each row gives the local address as hex "address:port" and the state as a hex code; only
    // rows in the listening state count.
    constexpr const char* kListen = "0A";
    std::vector<std::string> inodes;
    std::ifstream in(table);
    std::string line;
    // The first line is the column header.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string skip;
        std::string inode;
        // After slot, local, remote and state come five columns that are skipped to reach the
        // inode, the tenth field.
        fields >> slot >> local >> remote >> state;
        for (int i = 0; i < 5; ++i) {
            fields >> skip;
        }
        fields >> inode;
        // rfind takes the last colon, so the port is found in both table forms. Example: local
        // "00000000:1A0B" gives port 0x1A0B = 6667.
        auto colon = local.rfind(':');
        if (colon == std::string::npos || state != kListen) {
            continue;
        }
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

// Whether process `pid` holds one of the sockets `inodes`.
bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
    // Each entry under /proc/<pid>/fd is a link, and a socket's link reads "socket:[inode]";
    // matching it against the listening inodes means a listener on the same port owned by another
    // process does not count. If the directory cannot be read, the iterator is empty and the
    // answer is false.
    std::error_code ec;
    auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        for (const auto& inode : inodes) {
            if (!ec && target.string() == "socket:[" + inode + "]") {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Polls every 20 ms while the child runs, collecting IPv4 and IPv6 listeners on the port. There is
// no timeout: it returns only once the child holds one of them, or with false once the child has
// exited.
bool ChildProcess::wait_listening(std::uint16_t port) {
    while (running()) {
        auto inodes = listening_inodes("/proc/net/tcp", port);
        auto inodes6 = listening_inodes("/proc/net/tcp6", port);
        inodes.insert(inodes.end(), inodes6.begin(), inodes6.end());
        if (!inodes.empty() && holds_socket(pid_, inodes)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// pid_ becomes -1 after reaping, so the destructor and later calls do nothing.
void ChildProcess::kill_now() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// SIGTERM first, then up to 30 checks 100 ms apart (about 3 s), then SIGKILL and a blocking wait,
// so no zombie is left behind.
ChildProcess::~ChildProcess() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 30; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// The port is fixed at construction, so announce_url is known before the torrents are made and
// before serve starts the process.
Tracker::Tracker(const std::filesystem::path& workdir) : workdir_(workdir), port_(free_port()) {
    std::filesystem::create_directories(workdir);
}

// One info hash per line. The whitelist goes into workdir, which is also the child's working
// folder, so the relative "whitelist.txt" argument resolves against it.
void Tracker::serve(const std::vector<std::string>& info_hashes) {
    std::string list;
    for (const auto& hash : info_hashes) {
        list += hash + "\n";
    }
    write_file(workdir_ / "whitelist.txt", list);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"opentracker", "-i", "127.0.0.1", "-p", std::to_string(port_),
                                 "-P", std::to_string(port_), "-d", workdir_.string(), "-w",
                                 "whitelist.txt"},
        workdir_ / "opentracker.log", workdir_);
    if (!process_->wait_listening(port_)) {
        throw std::runtime_error("opentracker ended before it listened: " +
                                 read_file(workdir_ / "opentracker.log"));
    }
}

std::string Tracker::announce_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

// Single-file layout: one entry whose path equals the name lies directly at data_parent/name;
// otherwise files lie at data_parent/name/path. Example: name "a" with files {"a"} gives
// data_parent/a, and with {"x/y"} gives data_parent/a/x/y.
std::filesystem::path MadeTorrent::seeded_file(const FileSpec& file) const {
    if (files.size() == 1 && files[0].path == name) {
        return data_parent / name;
    }
    return data_parent / name / file.path;
}

std::string MadeTorrent::magnet(const std::vector<std::uint16_t>& peer_ports,
                                const std::vector<std::string>& trackers) const {
    std::string uri = "magnet:?xt=urn:btih:" + info_hash + "&dn=" + name;
    for (auto port : peer_ports) {
        uri += "&x.pe=127.0.0.1:" + std::to_string(port);
    }
    for (const auto& t : trackers) {
        uri += "&tr=" + t;
    }
    return uri;
}

MadeTorrent make_torrent(const std::filesystem::path& data_parent,
                         const std::filesystem::path& torrent_dir, const std::string& name,
                         const std::vector<FileSpec>& files, int piece_size,
                         const std::vector<std::string>& trackers, TorrentFormat format) {
    MadeTorrent made;
    made.name = name;
    made.data_parent = data_parent;
    made.files = files;
    // Seeded from the name, so the same name gives the same bytes under the same standard library.
    std::mt19937_64 rng(std::hash<std::string>{}(name) ^ 0x5eed);
    for (const auto& f : files) {
        auto path = made.seeded_file(f);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // 8192 words make 65536 bytes per block, and the last write is cut to what is left.
        // Example: 100000 bytes are written as 65536, then 34464.
        std::vector<std::uint64_t> block(8192);
        std::uint64_t left = f.size;
        while (left > 0) {
            for (auto& w : block) {
                w = rng();
            }
            auto n = std::min<std::uint64_t>(left, block.size() * 8);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    // The files in the order given, not the folder's listing order (a v2 or hybrid torrent
    // still sorts them).
    lt::file_storage fs;
    for (const auto& f : files) {
        bool single = files.size() == 1 && f.path == name;
        fs.add_file(single ? name : name + "/" + f.path, static_cast<std::int64_t>(f.size));
    }
    // No flag leaves libtorrent's default, which makes a hybrid torrent.
    lt::create_torrent ct(fs, piece_size,
                          format == TorrentFormat::V1   ? lt::create_torrent::v1_only
                          : format == TorrentFormat::V2 ? lt::create_torrent::v2_only
                                                        : lt::create_flags_t{});
    for (const auto& t : trackers) {
        ct.add_tracker(t);
    }
    // Hashes the files just written, read from data_parent, so they must be complete by now; the
    // paths in fs are relative to it.
    lt::set_piece_hashes(ct, data_parent.string());
    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), ct.generate());
    made.bytes.assign(buffer.begin(), buffer.end());
    std::filesystem::create_directories(torrent_dir);
    made.torrent_file = torrent_dir / (name + ".torrent");
    write_file(made.torrent_file, made.bytes);
    // Parses the generated bytes back so the info hash comes from the torrent itself: the v1 hash
    // when there is one, else get_best's v2 hash in 40 hex digits.
    lt::torrent_info info(lt::span<const char>(buffer.data(), static_cast<long>(buffer.size())),
                          lt::from_span);
    const auto& hashes = info.info_hashes();
    made.info_hash = lt::aux::to_hex(hashes.has_v1() ? hashes.v1 : hashes.get_best());
    made.num_pieces = info.num_pieces();
    return made;
}

Aria2Seeder::Aria2Seeder(const MadeTorrent& torrent, const std::filesystem::path& workdir,
                         std::optional<std::uint64_t> upload_limit)
    : port_(free_port()) {
    std::filesystem::create_directories(workdir);
    // Turns off every way of finding peers besides the torrent's trackers and peers that dial the
    // listen port, and listens on the port chosen above.
    std::vector<std::string> argv = {"aria2c",
                                     "--seed-ratio=0.0",
                                     "--bt-seed-unverified=true",
                                     "--check-integrity=false",
                                     "--enable-dht=false",
                                     "--enable-dht6=false",
                                     "--bt-enable-lpd=false",
                                     "--enable-peer-exchange=false",
                                     "--disable-ipv6=true",
                                     "--listen-port=" + std::to_string(port_),
                                     "--dir=" + torrent.data_parent.string(),
                                     "--summary-interval=0",
                                     "--console-log-level=warn"};
    // The limit is passed on as bytes per second.
    if (upload_limit) {
        argv.push_back("--max-upload-limit=" + std::to_string(*upload_limit));
    }
    argv.push_back(torrent.torrent_file.string());
    process_ = std::make_unique<ChildProcess>(argv, workdir / "aria2c.log");
    if (!process_->wait_listening(port_)) {
        throw std::runtime_error("aria2c ended before it listened: " +
                                 read_file(workdir / "aria2c.log"));
    }
}

TransmissionSeeder::TransmissionSeeder(const MadeTorrent& torrent,
                                       const std::filesystem::path& workdir)
    : log_(workdir / "transmission.log"), port_(free_port()) {
    // settings.json goes into the folder passed with -g; the peer port appears both there and as
    // -p.
    auto config = workdir / "transmission";
    std::filesystem::create_directories(config);
    write_file(
        config / "settings.json",
        "{\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false, "
        "\"port-forwarding-enabled\": false, \"utp-enabled\": true, \"ratio-limit-enabled\": "
        "false, \"peer-port\": " +
            std::to_string(port_) + ", \"bind-address-ipv4\": \"127.0.0.1\"}");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"transmission-cli", "-g", config.string(), "-p",
                                 std::to_string(port_), "-M", "-w", torrent.data_parent.string(),
                                 "-v", torrent.torrent_file.string()},
        log_);
    // Waits for "Seeding" in the log, which appears once verification is done; the running() check
    // ends the loop if the child dies, so it cannot spin forever.
    while (read_file(log_).find("Seeding") == std::string::npos && process_->running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A dead child makes wait_listening return false at once, and its log goes into the exception.
    if (!process_->wait_listening(port_)) {
        throw std::runtime_error("transmission-cli ended before it seeded: " + read_file(log_));
    }
}

namespace {

// The TempDir member is built before the body runs, so logging gets a fresh folder that lives as
// long as the instance.
struct LogCapture {
    TempDir dir;
    LogCapture() { logging::init_logging(dir.path()); }
};

// A function-local static: logging starts once, on first use, with thread-safe initialization, and
// stays until the program exits.
LogCapture& capture() {
    static LogCapture instance;
    return instance;
}

}  // namespace

// Built once and shared. Port 0 leaves the choice of port to the system.
const bt::TestHooks& loopback_hooks() {
    static const bt::TestHooks hooks = [] {
        bt::TestHooks h;
        h.listen_address = "127.0.0.1";
        h.listen_port = 0;
        h.flush_interval = std::chrono::milliseconds(200);
        return h;
    }();
    return hooks;
}

Result<std::shared_ptr<engine::TorrentEngine>> start_engine(
    const std::filesystem::path& data_folder, const std::filesystem::path& download_dir,
    const std::vector<std::string>& trackers, const bt::TestHooks& hooks) {
    // Capture starts before the engine exists, so its first log lines are kept too.
    capture();
    std::filesystem::create_directories(data_folder);
    // Files already present are kept, so a second start on the same data folder reads the settings
    // and trackers of the first, even when download_dir differs.
    if (!std::filesystem::exists(data_folder / "config.json")) {
        auto config = models::AppConfig::make_default();
        config.download_dir = download_dir.string();
        write_file(data_folder / "config.json", models::to_pretty_json(config));
    }
    if (!std::filesystem::exists(data_folder / "trackers.txt")) {
        std::string text;
        for (const auto& t : trackers) {
            text += t + "\n";
        }
        write_file(data_folder / "trackers.txt", text);
    }
    return engine::TorrentEngine::create(data_folder, &hooks);
}

Result<models::TorrentMetadataPreview> preview_now(engine::TorrentEngine& engine,
                                                   const std::string& source) {
    // Blocks until the completion runs, or fails with "no answer" after wait_answer's 120 s
    // default.
    return wait_answer<models::TorrentMetadataPreview>(
        [&](auto done) { engine.preview_torrent(source, std::move(done)); });
}

Result<models::TorrentId> add_now(engine::TorrentEngine& engine, const std::string& source,
                                  const std::optional<std::string>& output_folder,
                                  const std::optional<std::vector<std::uint64_t>>& selected_files,
                                  std::optional<bool> start_paused,
                                  std::optional<bool> sequential) {
    return wait_answer<models::TorrentId>([&](auto done) {
        engine.add_torrent(source, output_folder, selected_files, start_paused, sequential,
                           std::move(done));
    });
}

Result<void> delete_now(engine::TorrentEngine& engine, models::TorrentId id, bool delete_files) {
    return wait_answer<void>(
        [&](auto done) { engine.delete_torrent(id, delete_files, std::move(done)); });
}

Result<bt::AddOutcome> add_to_session_now(bt::EngineSession& session,
                                          const bt::TorrentSource& source,
                                          const bt::EngineAddOptions& options) {
    return wait_answer<bt::AddOutcome>(
        [&](auto done) { session.add_to_session(source, options, std::move(done)); });
}

Result<void> remove_now(bt::EngineSession& session, bt::TorrentId id, bool delete_files) {
    return wait_answer<void>(
        [&](auto done) { session.remove_from_session(id, delete_files, std::move(done)); });
}

// A source starting with "magnet:" is used as a magnet link; anything else is loaded as a torrent
// file path, and a load error is returned as is. The engine's trackers are added, an existing
// torrent is overwritten, and the target folder is created before the add.
Result<bt::TorrentId> add_torrent(engine::TorrentEngine& engine, const std::string& source,
                                  const std::filesystem::path& target,
                                  std::optional<std::vector<bt::FileId>> selection, bool paused) {
    bt::TorrentSource src = bt::magnet_source(source);
    if (source.rfind("magnet:", 0) != 0) {
        auto loaded = bt::load_torrent_file(source);
        if (!loaded) {
            return Error{loaded.error()};
        }
        src = *loaded;
    }
    bt::EngineAddOptions options;
    options.overwrite_existing = true;
    options.start_paused = paused;
    options.file_selection = std::move(selection);
    options.target_folder = target.string();
    options.extra_trackers = engine.get_trackers();
    std::filesystem::create_directories(target);
    auto added = add_to_session_now(*engine.session, src, options);
    if (!added) {
        return Error{added.error()};
    }
    // Either a new or an existing torrent yields its id; any other outcome counts as an error.
    if (auto* fresh = std::get_if<bt::NewTorrent>(&*added)) {
        return fresh->id;
    }
    if (auto* existing = std::get_if<bt::ExistingTorrent>(&*added)) {
        return existing->id;
    }
    return Error{"Torrent added in list-only mode"};
}

// done is checked once more after the deadline, so a condition that became true during the last
// sleep still counts. A zero timeout means exactly one check.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Scans a fresh listing, so the row reflects the engine's state at the time of the call.
std::optional<models::TorrentSummary> row_of(engine::TorrentEngine& engine, bt::TorrentId id) {
    for (auto& row : engine.list_torrents()) {
        if (row.id == id) {
            return row;
        }
    }
    return std::nullopt;
}

// A missing file gives an empty string, because the failed stream yields no characters.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces any existing content; parent folders are not created.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Starting capture here lets a test check the log before any engine has started; only what
// logging::get_recent_logs returns is searched.
bool log_contains(const std::string& text) {
    capture();
    for (const auto& line : logging::get_recent_logs()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

namespace {

// A value overwrites any existing one (third argument 1); nullopt removes the variable.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

// The old value is copied before it is changed, because the pointer getenv returns may not outlive
// setenv. If the variable was unset, old_ stays nullopt and the destructor unsets it again.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        old_ = old;
    }
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_env(name_, old_);
}

}  // namespace zarnowel::peers_support
