// Cost of log events: one that the filter drops, and one captured in ring, file and stdout.
// Standard output goes to /dev/null while the events run; the report goes to the original one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "logging/log.hpp"

namespace {

using namespace zarnowel::logging;

void BM_FilteredOutEvent(benchmark::State& state) {
    for (auto _ : state) {
        write_log_event(Level::Debug, "libtorrent::dht::routing", "a dropped event");
    }
}
BENCHMARK(BM_FilteredOutEvent);

void BM_LogEnabledCheck(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(log_enabled(Level::Trace, TARGET_ENGINE));
    }
}
BENCHMARK(BM_LogEnabledCheck);

void BM_CapturedEvent(benchmark::State& state) {
    const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
    for (auto _ : state) {
        log_info(TARGET_ENGINE, message);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CapturedEvent)->Arg(60)->Arg(1000)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int report_fd = ::dup(STDOUT_FILENO);
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);

    std::string folder = (std::filesystem::temp_directory_path() / "zarnowel-bench-XXXXXX");
    ::mkdtemp(folder.data());
    init_logging(folder);

    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
