/*
 * Runs LineReader on real pipes and JobQueue between threads. The tests that feed lines write
 * bytes into a Pipe and close its write end, so that the reader meets the end of input after the
 * last line. Where the bytes may outgrow the pipe's buffer, a second thread writes while the test
 * reads, and it is joined before the pipe goes out of scope.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "LocalWorker/worker/job_queue.h"
#include "LocalWorker/worker/line_reader.h"

namespace lumagen {
namespace {

// Owns both ends of a pipe. closeWrite marks its end with -1, so the destructor can call it again
// without closing a descriptor number that may since have been reused.
struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWrite();
        ::close(fds[0]);
    }
    // The descriptor blocks, so this returns only once the pipe has taken the bytes. More than the
    // buffer holds needs a reader running at the same time.
    void write(const std::string& bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void closeWrite() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
};

TEST(LineReader, SplitsLinesDropsOneCarriageReturnAndSkipsOverLongLines) {
    Pipe pipe;
    LineReader reader(pipe.fds[0], /*maxLineBytes=*/16);
    // The zero is added as a char because a literal would end there. Of "two\r\r\n" only the last
    // carriage return belongs to the line ending, which leaves "two\r".
    pipe.write(std::string("one\r\ntwo\r\r\n\nthree-is-much-too-long-for-the-limit\nfour") + '\0' + "x\nlast");
    pipe.closeWrite();
    using S = LineReader::Status;
    auto expect = [&](S status, const std::string& text) {
        auto r = reader.read();
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.text, text);
    };
    expect(S::line, "one");
    expect(S::line, "two\r");
    expect(S::line, "");
    expect(S::tooLong, "");
    expect(S::line, std::string("four\0x", 6));
    expect(S::line, "last");  // the last line needs no line feed
    expect(S::end, "");
    // The end is lasting: reading again reports it again.
    expect(S::end, "");
}

TEST(LineReader, LongLineSpanningManyReadsIsDiscardedAndTheNextOneRead) {
    Pipe pipe;
    LineReader reader(pipe.fds[0], 1000);
    std::thread writer([&] {
        pipe.write(std::string(300000, 'x') + "\n{\"type\":\"cancel\"}\n");
        pipe.closeWrite();
    });
    EXPECT_EQ(reader.read().status, LineReader::Status::tooLong);
    auto next = reader.read();
    EXPECT_EQ(next.status, LineReader::Status::line);
    EXPECT_EQ(next.text, "{\"type\":\"cancel\"}");
    writer.join();
}

TEST(LineReader, ALineAtTheLimitIsReadAndOneByteMoreIsRefusedWhereverItsEndArrives) {
    // Larger than a Linux pipe's default buffer, so even a line at the limit reaches the reader in
    // pieces.
    constexpr std::size_t limit = 200'000;
    struct Case {
        const char* label;
        std::size_t length;
        const char* ending;
        std::size_t writes;  // the bytes are written in this many parts
        bool read;
    };
    // The carriage return counts towards the limit in the second case: 199,999 characters and "\r"
    // make exactly 200,000 bytes before the line feed.
    const Case cases[] = {
        {"at the limit, one write", limit, "\n", 1, true},
        {"at the limit with a carriage return", limit - 1, "\r\n", 1, true},
        {"one byte over, one write", limit + 1, "\n", 1, false},
        {"one byte over, many writes", limit + 1, "\n", 7, false},
        {"far over, many writes", 3 * limit, "\n", 13, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Pipe pipe;
        LineReader reader(pipe.fds[0], limit);
        const std::string bytes = std::string(c.length, 'x') + c.ending + "next\n";
        std::thread writer([&] {
            // Adding one rounds the part up, so the loop needs no extra write. For 200,007 bytes
            // in 7 writes a part is 28,573 bytes, and the seventh carries the remaining 28,569.
            const std::size_t part = bytes.size() / c.writes + 1;
            for (std::size_t at = 0; at < bytes.size(); at += part) pipe.write(bytes.substr(at, part));
            pipe.closeWrite();
        });
        const auto first = reader.read();
        EXPECT_EQ(first.status, c.read ? LineReader::Status::line : LineReader::Status::tooLong);
        EXPECT_EQ(first.text.size(), c.read ? c.length : 0u);
        const auto next = reader.read();
        EXPECT_EQ(next.status, LineReader::Status::line);
        EXPECT_EQ(next.text, "next");
        EXPECT_EQ(reader.read().status, LineReader::Status::end);
        writer.join();
    }
}

TEST(LineReader, StopEndsAWaitingRead) {
    Pipe pipe;
    // Nothing is written and the write end stays open, so neither a line nor the end of input can
    // finish the read, only the stop request.
    LineReader reader(pipe.fds[0]);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_EQ(reader.read(stop.get_token()).status, LineReader::Status::end);
    stopper.join();
}

TEST(JobQueue, FirstInFirstOutAndTimeouts) {
    JobQueue queue;
    EXPECT_FALSE(queue.next(0.0));
    EXPECT_FALSE(queue.next(-1.0));
    // A named request: gcc 12 under AddressSanitizer reads the move of a temporary JSONValue
    // through std::optional as a read of its vector and map alternatives (-Wmaybe-uninitialized).
    const JSONValue one(1);
    queue.push(JobQueue::Item::requestItem(one));
    // An item without a request value is still of kind request. A consumer has to go by the kind
    // to tell it from the end of input.
    queue.push(JobQueue::Item::requestItem(std::nullopt));
    queue.push(JobQueue::Item::endOfInput());
    auto first = queue.next(10.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request, JSONValue(1));
    auto second = queue.next(10.0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, JobQueue::Item::Kind::request);
    EXPECT_FALSE(second->request);
    auto rest = queue.drain();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].kind, JobQueue::Item::Kind::endOfInput);

    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.push(JobQueue::Item::endOfInput());
    });
    // Infinity means waiting without a deadline, so the push from the other thread has to wake the
    // waiting call.
    EXPECT_TRUE(queue.next(std::numeric_limits<double>::infinity()));
    pusher.join();
}

}  // namespace
}  // namespace lumagen
