/*
 * These tests cover log capture. capture_log_text prints text to stdout unchanged and also pushes
 * each non-blank line, trimmed, into a LogRing and appends it to a LogFile. A LogFile given its
 * own path moves itself to a ".old" file once a line brings it to LOG_ROTATE_BYTES. read_log_tail
 * answers the file's last lines, or the ring's lines when the file can't be used. Each test works
 * in its own temporary folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.hpp"
#include "unit/logging_test_support.hpp"

namespace zarnowel::logging {
namespace {

using testing::printed_by;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

class LoggingCapture : public ::testing::Test {
  protected:
    fs::path log_file() const { return dir_.path() / "zarnowel.log"; }
    fs::path rotated_file() const { return dir_.path() / "zarnowel.log.old"; }

    // A file of `size` bytes whose content is irrelevant to the size rule.
    void prepare_log_file(std::uintmax_t size) const {
        write_file(log_file(), "");
        fs::resize_file(log_file(), size);
    }

    TempDir dir_;
};

TEST_F(LoggingCapture, RotatesWhenTheSizeAfterTheLineReachesFiveMebibytes) {
    const std::string line = "2026-01-01T00:00:00.000000Z  INFO zarnowel: trigger";
    struct Case {
        std::uintmax_t size_after_line;
        bool rotates;
    };
    // 5'242'879 bytes is one under 5 MiB and stays put, while 5'242'880 reaches it and rotates.
    for (const auto c : {Case{5'242'879, false}, Case{5'242'880, true}, Case{6'000'000, true}}) {
        SCOPED_TRACE(c.size_after_line);
        fs::remove(rotated_file());
        // Subtracting the line and its newline makes the append end exactly at size_after_line.
        prepare_log_file(c.size_after_line - line.size() - 1);
        {
            // The scope closes the LogFile before the sizes are read.
            LogFile file(log_file());
            const auto path = log_file();
            file.append_line(line, &path);
            // The triggering line already sits in the rotated file, so a second line checks that
            // the fresh file receives what follows.
            if (c.rotates) {
                file.append_line("next line", &path);
            }
        }
        if (!c.rotates) {
            EXPECT_FALSE(fs::exists(rotated_file()));
            EXPECT_EQ(fs::file_size(log_file()), c.size_after_line);
            continue;
        }
        ASSERT_TRUE(fs::exists(rotated_file()));
        EXPECT_EQ(fs::file_size(rotated_file()), c.size_after_line);
        const auto old_content = read_file(rotated_file());
        EXPECT_EQ(old_content.substr(old_content.size() - line.size() - 1), line + "\n");
        EXPECT_EQ(read_file(log_file()), "next line\n");
    }
}

TEST_F(LoggingCapture, ASecondRotationReplacesTheFirstRotatedFile) {
    write_file(rotated_file(), "a stale generation\n");
    // Six bytes short plus "first\n" reaches the limit, so the stale ".old" is replaced by the
    // whole file.
    prepare_log_file(LOG_ROTATE_BYTES - 6);
    LogFile file(log_file());
    const auto path = log_file();
    file.append_line("first", &path);
    EXPECT_EQ(fs::file_size(rotated_file()), LOG_ROTATE_BYTES);

    const std::string big(LOG_ROTATE_BYTES, 'b');
    // A single line of LOG_ROTATE_BYTES bytes lands in the empty file, exceeds the limit and
    // rotates again. This leaves ".old" holding only that line and the live file empty, with no
    // third generation.
    file.append_line(big, &path);
    EXPECT_EQ(read_file(rotated_file()), big + "\n");
    EXPECT_EQ(fs::file_size(log_file()), 0u);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"zarnowel.log", "zarnowel.log.old"}));
}

TEST_F(LoggingCapture, FailedRenameReopensInPlaceAndRetriesOnEveryLine) {
    // A non-empty directory at the ".old" path makes the rename fail.
    fs::create_directories(rotated_file() / "blocker");
    prepare_log_file(LOG_ROTATE_BYTES);
    LogFile file(log_file());
    const auto path = log_file();
    file.append_line("one", &path);
    file.append_line("two", &path);
    EXPECT_TRUE(fs::is_directory(rotated_file()));
    // Both lines stay in the original file, 4 + 4 bytes past the limit, and the blocking directory
    // is left alone.
    EXPECT_EQ(fs::file_size(log_file()), LOG_ROTATE_BYTES + 8);
    const auto content = read_file(log_file());
    EXPECT_EQ(content.substr(content.size() - 8), "one\ntwo\n");
}

TEST_F(LoggingCapture, WithoutAKnownPathTheFileIsNeverRotated) {
    prepare_log_file(LOG_ROTATE_BYTES);
    LogFile file(log_file());
    // With no path, "more\n" (5 bytes) is appended even though the file is already at the limit.
    file.append_line("more", nullptr);
    EXPECT_FALSE(fs::exists(rotated_file()));
    EXPECT_EQ(fs::file_size(log_file()), LOG_ROTATE_BYTES + 5);
}

TEST_F(LoggingCapture, FileThatCannotBeOpenedLeavesTheRingAndStdoutWorking) {
    LogRing ring;
    // The folder doesn't exist, so the file can't be opened, and it is never created.
    LogFile file(dir_.path() / "missing-folder" / "zarnowel.log");
    const auto path = dir_.path() / "missing-folder" / "zarnowel.log";
    std::size_t reported = 0;
    EXPECT_EQ(printed_by([&] {
                  reported = capture_log_text({&ring, &file, &path}, "line\n");
              }),
              "line\n");
    // The reported count is the full text length, 5, even though the file sink failed.
    EXPECT_EQ(reported, 5u);
    EXPECT_EQ(ring.snapshot(), std::vector<std::string>{"line"});
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LoggingCapture, RingKeepsTheLastFiveHundredLines) {
    LogRing ring;
    printed_by([&] {
        for (int i = 1; i <= 501; ++i) {
            capture_log_text({&ring, nullptr, nullptr}, "line " + std::to_string(i) + "\n");
        }
    });
    const auto lines = ring.snapshot();
    ASSERT_EQ(lines.size(), LOG_RING_CAPACITY);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 501");
}

TEST_F(LoggingCapture, EachNonBlankLineIsTrimmedWhileStdoutGetsTheTextUnchanged) {
    LogRing ring;
    LogFile file(log_file());
    const auto path = log_file();
    // Blank and whitespace-only lines are skipped. Spaces, tabs, the carriage return and the
    // Unicode spaces around "wide" are trimmed, and a final piece without a newline still becomes
    // a line.
    const std::string text =
        "2026-01-01T00:00:00.000000Z  INFO zarnowel: first\n   second  \n\n \t \n\tthird\r\n"
        "\xc2\xa0wide\xe3\x80\x80\nlast piece";
    std::size_t reported = 0;
    EXPECT_EQ(printed_by([&] { reported = capture_log_text({&ring, &file, &path}, text); }), text);
    EXPECT_EQ(reported, text.size());
    const std::vector<std::string> expected = {"2026-01-01T00:00:00.000000Z  INFO zarnowel: first",
                                               "second", "third", "wide", "last piece"};
    EXPECT_EQ(ring.snapshot(), expected);
    EXPECT_EQ(read_file(log_file()),
              "2026-01-01T00:00:00.000000Z  INFO zarnowel: first\nsecond\nthird\nwide\nlast "
              "piece\n");
}

TEST_F(LoggingCapture, EmptyMessageLosesItsTrailingBlankInRingAndFile) {
    LogRing ring;
    LogFile file(log_file());
    const auto path = log_file();
    // The space left after an empty message is trimmed away.
    const std::string text = "2026-01-01T00:00:00.000000Z  INFO zarnowel: \n";
    EXPECT_EQ(printed_by([&] { capture_log_text({&ring, &file, &path}, text); }), text);
    EXPECT_EQ(ring.snapshot(),
              std::vector<std::string>{"2026-01-01T00:00:00.000000Z  INFO zarnowel:"});
    EXPECT_EQ(read_file(log_file()), "2026-01-01T00:00:00.000000Z  INFO zarnowel:\n");
}

TEST_F(LoggingCapture, TextThatIsNotUtf8OnlyReachesStdout) {
    LogRing ring;
    LogFile file(log_file());
    const auto path = log_file();
    // Invalid UTF-8 keeps the line out of the ring and the file, yet it is still printed and
    // counted in the return value.
    const std::string text = "2026-01-01T00:00:00.000000Z  WARN zarnowel: name \xff\xfe\n";
    std::size_t reported = 0;
    EXPECT_EQ(printed_by([&] { reported = capture_log_text({&ring, &file, &path}, text); }), text);
    EXPECT_EQ(reported, text.size());
    EXPECT_TRUE(ring.snapshot().empty());
    EXPECT_EQ(read_file(log_file()), "");
}

TEST_F(LoggingCapture, ConcurrentWritersNeverInterleaveInsideALine) {
    LogRing ring;
    LogFile file(log_file());
    const auto path = log_file();
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 300;
    // 8 threads × 300 lines = 2400 lines, and each line of both the file and stdout must match the
    // whole shape, which any interleaving would break.
    const auto printed = printed_by([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    capture_log_text({&ring, &file, &path}, "thread " + std::to_string(t) +
                                                                " event " + std::to_string(i) +
                                                                " " + std::string(100, 'x') + "\n");
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    const std::regex line_shape(R"(thread \d event \d+ x{100})");
    for (const auto& text : {read_file(log_file()), printed}) {
        std::size_t count = 0;
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line_shape));
            ++count;
            start = end + 1;
        }
        EXPECT_EQ(count, std::size_t{THREADS * PER_THREAD});
    }
    EXPECT_EQ(ring.snapshot().size(), LOG_RING_CAPACITY);
}

TEST_F(LoggingCapture, StdoutOnAClosedPipeNeitherStopsTheProcessNorTheOtherSinks) {
    int ends[2];
    // Closing the read end makes writing to stdout raise SIGPIPE. stdout is flushed first so
    // nothing buffered earlier reaches the pipe.
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    LogRing ring;
    const auto reported = capture_log_text({&ring, nullptr, nullptr}, "survives\n");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    sigset_t pending;
    sigpending(&pending);
    // No SIGPIPE is pending and the process is still running. The reported 9 is the length of
    // "survives\n", and the ring still gets the line.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(reported, 9u);
    EXPECT_EQ(ring.snapshot(), std::vector<std::string>{"survives"});
}

std::string numbered_lines(int count, const std::string& ending) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += "line " + std::to_string(i) + ending;
    }
    return text;
}

TEST_F(LoggingCapture, TailAnswersTheLastLinesOrTheWholeShortFile) {
    struct Case {
        std::string name;
        std::string content;
        std::size_t lines;
        std::string expected;
    };
    const std::string two_hundred = numbered_lines(200, "\n");
    const std::string cut_201 = numbered_lines(201, "\n");
    const Case cases[] = {
        {"exactly N lines", two_hundred, 200, two_hundred},
        {"one more than N", cut_201, 200, cut_201.substr(7, cut_201.size() - 8)},
        {"empty file", "", 200, ""},
        {"no final newline", "a\nb", 200, "a\nb"},
        {"cut without final newline", "a\nb\nc", 2, "b\nc"},
        {"short CRLF file", "a\r\nb\r\n", 200, "a\r\nb\r\n"},
        {"cut CRLF file", "a\r\nb\r\nc\r\n", 2, "b\nc"},
        {"zero lines", "a\nb\n", 0, ""},
        {"blank lines count", "a\n\n\nb\n", 3, "\n\nb"},
    };
    LogRing ring;
    ring.push("from the ring");
    for (const auto& c : cases) {
        write_file(log_file(), c.content);
        const auto path = log_file();
        // The ring's content never shows up here, because every file in these cases can be read.
        EXPECT_EQ(read_log_tail(&path, &ring, c.lines), c.expected) << c.name;
    }
}

TEST_F(LoggingCapture, TailFallsBackToTheRingWhenTheFileCannotBeRead) {
    LogRing ring;
    ring.push("first");
    ring.push("second");
    const auto missing = dir_.path() / "missing.log";
    // A missing file, a null path, a directory and a file with invalid UTF-8 all fall back to the
    // ring's lines joined by "\n". With no ring either, the answer is empty.
    EXPECT_EQ(read_log_tail(&missing, &ring, 200), "first\nsecond");
    EXPECT_EQ(read_log_tail(nullptr, &ring, 200), "first\nsecond");
    const auto folder = dir_.path();
    EXPECT_EQ(read_log_tail(&folder, &ring, 200), "first\nsecond");
    write_file(log_file(), "valid\ninvalid \xff\n");
    const auto invalid = log_file();
    EXPECT_EQ(read_log_tail(&invalid, &ring, 200), "first\nsecond");
    EXPECT_EQ(read_log_tail(&missing, nullptr, 200), "");
}

}  // namespace
}  // namespace zarnowel::logging
