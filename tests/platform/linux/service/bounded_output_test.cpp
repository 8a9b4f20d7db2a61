#include "platform/linux/service/bounded_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarnwick {
namespace {

// A pipe that holds one page, so that a reader that does not read stops the
// writer at once.
class SmallPipe {
public:
    SmallPipe() {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~SmallPipe() {
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }

    // Reads until `text` ends with `end`, or a minute has passed.
    bool readUntil(std::string& text, const std::string& end) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!text.ends_with(end) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds_[0], POLLIN, 0};
            ::poll(&p, 1, 100);
            char buffer[4096];
            const ssize_t got = ::read(fds_[0], buffer, sizeof buffer);
            if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        }
        return text.ends_with(end);
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(BoundedOutputTest, LinesComeOutWholeAndInOrder) {
    SmallPipe pipe;
    std::string expected;
    std::string got;
    {
        BoundedOutput output(pipe.writeEnd());
        for (int i = 0; i < 200; ++i) {
            const std::string line = "row " + std::to_string(i) + "\tcaller\tcontent\tstatus\n";
            ASSERT_TRUE(output.writeLine(line));
            expected += line;
            // A reader that keeps up: nothing is ever dropped.
            ASSERT_TRUE(pipe.readUntil(got, line));
        }
        EXPECT_EQ(output.dropped(), 0u);
    }
    EXPECT_EQ(got, expected);
}

// Nobody reads: writing never waits; what finds no room is dropped and
// counted, and once the reader catches up a note says how many rows are
// missing, where they are missing.
TEST(BoundedOutputTest, AStalledReaderCostsRowsNotWaitsAndTheLossIsNoted) {
    SmallPipe pipe;
    std::string expected;
    std::string got;
    std::uint64_t droppedRun = 0;
    std::uint64_t droppedAll = 0;
    {
        BoundedOutput output(pipe.writeEnd(), 2048);
        for (int i = 0; i < 2000; ++i) {
            const std::string line = "row " + std::to_string(i) + "\n";
            if (output.writeLine(line)) {
                if (droppedRun) expected += BoundedOutput::droppedNote(droppedRun);
                droppedRun = 0;
                expected += line;
            } else {
                ++droppedRun;
                ++droppedAll;
            }
        }
        ASSERT_GT(droppedAll, 0u) << "a page of pipe and 2 KiB of buffer took 2000 rows";
        EXPECT_EQ(output.dropped(), droppedAll);
        ASSERT_TRUE(pipe.readUntil(got, expected));
        // Room again: the next row brings the note with it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool taken = false;
        while (!(taken = output.writeLine("last\n")) && std::chrono::steady_clock::now() < deadline) {
            ++droppedRun;
            ++droppedAll;
            ::usleep(10000);
        }
        ASSERT_TRUE(taken);
        if (droppedRun) expected += BoundedOutput::droppedNote(droppedRun);
        expected += "last\n";
        ASSERT_TRUE(pipe.readUntil(got, "last\n"));
        EXPECT_EQ(output.dropped(), droppedAll);
    }
    EXPECT_EQ(got, expected);
}

TEST(BoundedOutputTest, EndsWhileItsReaderIsStalled) {
    SmallPipe pipe;
    auto output = std::make_unique<BoundedOutput>(pipe.writeEnd(), 64 * 1024);
    for (int i = 0; i < 10000; ++i) output->writeLine("a row that nobody reads\n");
    EXPECT_GT(output->dropped(), 0u);
    output.reset();  // gives up on what is left; no wait without end
    EXPECT_FALSE(output);
}

}  // namespace
}  // namespace tarnwick
