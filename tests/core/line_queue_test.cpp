#include "core/line_queue.h"

#include "core/console_writer.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = LineQueue::Clock;

// The output as the test drives it: each write waits for the test to say
// that the output took more, or that the write is done.
struct Output {
    std::mutex lock;
    std::condition_variable changed;
    bool inWrite = false;
    bool release = false;            // every write from now on is done at once
    std::vector<uint64_t> moves;     // asked of the write in progress
    uint64_t movesMade = 0;
    bool finish = false;
    uint64_t writesDone = 0;
    std::vector<LineQueue::Line> written;

    void WaitInWrite()
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 30s, [this] { return inWrite; }));
    }
    // The write in progress tells its queue that done of its counts are written.
    void Move(uint64_t done)
    {
        std::unique_lock hold(lock);
        moves.push_back(done);
        const uint64_t target = movesMade + 1;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return movesMade >= target; }));
    }
    // The write in progress is done.
    void Finish()
    {
        std::unique_lock hold(lock);
        finish = true;
        const uint64_t target = writesDone + 1;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return writesDone >= target; }));
    }
    void Release()
    {
        std::lock_guard hold(lock);
        release = true;
        changed.notify_all();
    }
};

class DrivenSink : public LineQueue::Sink {
public:
    explicit DrivenSink(std::shared_ptr<Output> output) : m_output(std::move(output)) {}

    // As the console counts.
    uint64_t Count(std::string_view text) const override { return ConsoleLines(text); }

    void Write(LineQueue::Batch& batch, const LineQueue::Writing& writing) override
    {
        Output& o = *m_output;
        std::unique_lock hold(o.lock);
        o.inWrite = true;
        o.finish = false;
        o.changed.notify_all();
        while (!o.finish && !o.release) {
            if (o.moves.empty()) {
                o.changed.wait(hold);
                continue;
            }
            const uint64_t done = o.moves.front();
            o.moves.erase(o.moves.begin());
            hold.unlock();
            writing.moved(done);
            hold.lock();
            ++o.movesMade;
            o.changed.notify_all();
        }
        o.written.insert(o.written.end(), batch.begin(), batch.end());
        o.inWrite = false;
        ++o.writesDone;
        o.changed.notify_all();
    }

private:
    std::shared_ptr<Output> m_output;
};

// The queue's time, moved on by the test; it counts how often it is read.
struct TestClock : std::enable_shared_from_this<TestClock> {
    std::atomic<int64_t> now{0};
    std::atomic<uint64_t> reads{0};

    // Keeps the clock for a writer that outlives the test.
    std::function<Clock::time_point()> Function()
    {
        return [self = shared_from_this()] {
            ++self->reads;
            return Clock::time_point(std::chrono::nanoseconds(self->now.load()));
        };
    }
    void Pass(std::chrono::milliseconds by) { now += std::chrono::nanoseconds(by).count(); }
    // Moves the time on and returns once a waiter has looked at it twice,
    // so that it has decided on the new time and waits again (or has gone).
    void Advance(std::chrono::milliseconds by)
    {
        Pass(by);
        const uint64_t before = reads.load();
        ASSERT_TRUE(WaitUntil([&] { return reads.load() >= before + 2; }));
    }
};

constexpr auto kStall = 500ms;

struct Driven {
    std::shared_ptr<Output> output = std::make_shared<Output>();
    std::shared_ptr<TestClock> clockKept = std::make_shared<TestClock>();
    TestClock& clock = *clockKept;
    std::shared_ptr<LineQueue> queue;

    explicit Driven(size_t capacity)
    {
        queue = LineQueue::Make(std::make_unique<DrivenSink>(output), capacity, false, kStall);
        queue->SetClockForTests(clock.Function());
    }
    ~Driven()
    {
        // A writer left alone inside a write goes on and ends.
        output->Release();
        queue->End(30s);
    }
};

// Each text written, and the count of lines lost before it.
std::vector<std::pair<std::string, uint64_t>> TextsAndLost(const std::vector<LineQueue::Line>& written)
{
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const LineQueue::Line& line : written)
        got.emplace_back(line.text, line.lostBefore);
    return got;
}

bool Ready(const std::future<uint64_t>& f)
{
    return f.wait_for(0s) == std::future_status::ready;
}

} // namespace

// A text that finds no room is dropped at once and counted for its lines;
// the next text queued carries the count, and the texts before it are
// written in order.
TEST(LineQueue, TextsWithoutRoomAreDroppedAndTheirLinesCounted)
{
    Driven d(16);
    EXPECT_EQ(d.queue->Give("first\n").number, 1u);
    d.output->WaitInWrite();
    EXPECT_EQ(d.queue->Give("a\nb\n").number, 2u);
    EXPECT_EQ(d.queue->Give("c\nd\ne\n").number, 3u);
    EXPECT_EQ(d.queue->Give("0123456789\n").number, 0u);
    EXPECT_EQ(d.queue->Give("f\ng\nh\ni\n").number, 0u);
    d.output->Finish();
    d.output->WaitInWrite();
    d.output->Finish();
    EXPECT_EQ(d.queue->Give("next\n").number, 4u);
    d.output->WaitInWrite();
    d.output->Finish();
    EXPECT_TRUE(d.queue->Flush(30s));
    EXPECT_EQ(TextsAndLost(d.output->written), (std::vector<std::pair<std::string, uint64_t>>{
                       {"first\n", 0}, {"a\nb\n", 0}, {"c\nd\ne\n", 0}, {"next\n", 5}}));
    EXPECT_EQ(d.output->written.back().count, 1u);
}

// The end waits as long as the write moves, far past the bound of a write
// that does not move, and then has nothing left.
TEST(LineQueue, TheEndWaitsWhileTheOutputMoves)
{
    Driven d(1024);
    d.queue->Give("one\n");
    d.output->WaitInWrite();
    d.queue->Give("two\nlines\n");
    std::future<uint64_t> end = std::async(std::launch::async, [&] { return d.queue->End(LineQueue::kWhileMoving); });
    for (int i = 0; i < 10; ++i) {
        d.output->Move(0);
        d.clock.Advance(400ms);
        ASSERT_FALSE(Ready(end)) << "after " << (i + 1) * 400 << " ms";
    }
    d.output->Finish();
    d.output->WaitInWrite();
    d.output->Finish();
    ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(end.get(), 0u);
    ASSERT_EQ(d.output->written.size(), 2u);
}

// Once the write has taken nothing for the bound, the end gives up and
// counts what is left: the lines of the write not yet written, those
// queued and those dropped.
TEST(LineQueue, TheEndGivesUpOnceTheOutputHasStopped)
{
    Driven d(16);
    d.queue->Give("a\nb\nc\n");
    d.output->WaitInWrite();
    d.queue->Give("d\ne\n");
    EXPECT_EQ(d.queue->Give("0123456789abcdef\n").number, 0u);
    d.output->Move(1);
    d.clock.Pass(300ms);
    std::future<uint64_t> end = std::async(std::launch::async, [&] { return d.queue->End(LineQueue::kWhileMoving); });
    d.clock.Advance(kStall - 300ms - 1ms);
    ASSERT_FALSE(Ready(end));
    d.clock.Pass(1ms);
    ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(end.get(), 2u + 2u + 1u);
}

// A text that may wait for room waits while the write moves, and is
// queued once there is room; once the write has stopped for the bound it
// is dropped and counted, and so is the next one at once.
TEST(LineQueue, ARoomWaitLastsWhileTheOutputMoves)
{
    Driven d(16);
    d.queue->Give("first\n");
    d.output->WaitInWrite();
    ASSERT_GT(d.queue->Give("0123456789abcde\n").number, 0u);
    auto give = [&](const char* text) {
        return std::async(std::launch::async,
                          [&d, text] { return d.queue->Give(text, LineQueue::Room::WaitWhileMoving).number; });
    };
    std::future<uint64_t> reply = give("reply\n");
    for (int i = 0; i < 5; ++i) {
        d.output->Move(0);
        d.clock.Advance(400ms);
        ASSERT_FALSE(Ready(reply));
    }
    d.output->Finish();
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reply.get(), 3u);

    // The next write does not move.
    d.output->WaitInWrite();
    ASSERT_GT(d.queue->Give("0123456789").number, 0u);
    std::future<uint64_t> late = give("late\n");
    d.clock.Advance(kStall - 1ms);
    ASSERT_FALSE(Ready(late));
    d.clock.Pass(1ms);
    ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(late.get(), 0u);
    std::future<uint64_t> later = give("later\n");
    ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(later.get(), 0u);

    d.output->Finish();
    d.output->WaitInWrite();
    d.output->Finish();
    d.queue->Give("after\n");
    d.output->WaitInWrite();
    d.output->Finish();
    EXPECT_EQ(d.output->written.back().text, "after\n");
    EXPECT_EQ(d.output->written.back().lostBefore, 2u);
}

// While a reply waits for room, the texts that may be dropped take none of
// it: they cannot fill, one after the other, every room it waits for.
TEST(LineQueue, AWaitingReplyIsNotCrowdedOutByTextsThatMayBeDropped)
{
    Driven d(16);
    d.queue->Give("first\n");
    d.output->WaitInWrite();
    ASSERT_GT(d.queue->Give("queued\n").number, 0u);
    std::future<uint64_t> reply = std::async(std::launch::async, [&d] {
        return d.queue->Give("a reply longer than the queue\n", LineQueue::Room::WaitWhileMoving).number;
    });
    d.clock.Advance(1ms); // the reply waits
    ASSERT_FALSE(Ready(reply));
    EXPECT_EQ(d.queue->Give("echo\n").number, 0u);
    d.output->Finish();
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reply.get(), 3u);
    d.output->Release();
    ASSERT_TRUE(d.queue->Flush(30s));
    EXPECT_EQ(TextsAndLost(d.output->written), (std::vector<std::pair<std::string, uint64_t>>{
                       {"first\n", 0}, {"queued\n", 0}, {"a reply longer than the queue\n", 1}}));
}
