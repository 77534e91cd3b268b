#include "MacAmbervaleKit/media/SSESubscriber.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "FakeMediaPort.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "protocol/wire/Base64.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// The browser's side: records every write and completes one only when the
// test says so, like a browser that reads slowly.
class RecordingSink final : public SSESubscriber::EventSink {
public:
    void write(std::shared_ptr<const std::string> bytes, Completion done) override {
        std::lock_guard lock(mutex_);
        writes_.push_back(*bytes);
        inFlight_ = std::move(done);
        changed_.notify_all();
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        ++cancels_;
    }
    bool waitForWrites(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return writes_.size() >= count; });
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int cancels() {
        std::lock_guard lock(mutex_);
        return cancels_;
    }
    // The write in flight finishes (on the actor, as a socket's would).
    void completeWrite(MainActor& actor, std::optional<std::string> error = std::nullopt) {
        Completion done;
        {
            std::lock_guard lock(mutex_);
            done = std::exchange(inFlight_, nullptr);
        }
        ASSERT_TRUE(done);
        actor.call([&] { done(error); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> writes_;
    Completion inFlight_;
    int cancels_ = 0;
};

std::string nalAccessUnit(std::uint8_t nalHeader, char fill) {
    return std::string("\x00\x00\x00\x01", 4) + static_cast<char>(nalHeader) + std::string(8, fill);
}
std::string idr(char fill) { return nalAccessUnit(0x65, fill); }
std::string slice(char fill) { return nalAccessUnit(0x41, fill); }
std::string tagged(const std::string& h264) { return test::FakeMediaPort::framed("\x01" + h264); }
std::string eventOf(const std::string& h264) {
    return "data: " + Base64::encode(std::vector<std::uint8_t>(h264.begin(), h264.end())) + "\n\n";
}

class SSESubscriberTests : public ::testing::Test {
protected:
    SSESubscriberTests() { actor.start(); }
    ~SSESubscriberTests() override {
        actor.call([&] {
            if (subscriber) subscriber->close();
            subscriber.reset();
        });
        actor.stop();
    }

    void open(std::optional<std::string> tier = std::nullopt, std::optional<std::string> target = std::nullopt,
              std::uint16_t port = 1) {
        SSESubscriber::Options options{7, "127.0.0.1", port == 1 ? media.port() : port, "https://a.example", tier,
                                       target,      nullptr};
        actor.call([&] {
            subscriber = SSESubscriber::create(actor.context(), clock, sink, options,
                                               [this](SSESubscriber&) {
                                                   std::lock_guard lock(closeMutex);
                                                   ++closes;
                                                   closed.notify_all();
                                               });
            subscriber->start();
        });
    }
    // Joins and reads the two opening messages.
    void join() {
        open();
        ASSERT_TRUE(media.acceptViewer());
        EXPECT_EQ(media.readMessage()["type"], "streamHello");
        EXPECT_EQ(media.readMessage()["text"], "h264");
    }
    bool waitForCloses(int count) {
        std::unique_lock lock(closeMutex);
        return closed.wait_for(lock, 30s, [&] { return closes >= count; });
    }
    int closeCount() {
        std::lock_guard lock(closeMutex);
        return closes;
    }
    void tick() {
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(1s);
    }
    std::size_t closedLines() {
        const std::string text = log.text();
        std::size_t n = 0;
        const std::string line = "[media] media http sse #7 closed origin=\"https://a.example\"\n";
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    test::LogCapture log;
    ManualClock clock;
    MainActor actor;
    test::FakeMediaPort media;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<SSESubscriber> subscriber;
    std::mutex closeMutex;
    std::condition_variable closed;
    int closes = 0;
};

TEST_F(SSESubscriberTests, ItJoinsAsAViewerWithItsPinsThenReportsHealthAndPings) {
    open("quality", "sim:abc");
    ASSERT_TRUE(media.acceptViewer());
    const Json expected[] = {
        {{"type", "streamHello"}, {"x", 0}, {"y", 0}},
        {{"type", "streamCaps"}, {"x", 0}, {"y", 0}, {"text", "h264"}},
        {{"type", "streamTarget"}, {"x", 0}, {"y", 0}, {"text", "sim:abc"}},
        {{"type", "streamPrefs"}, {"x", 0}, {"y", 0}, {"text", "quality"}},
    };
    for (const auto& message : expected) EXPECT_EQ(media.readMessage(), message);
    for (int second = 1; second <= 10; ++second) {
        tick();
        EXPECT_EQ(media.readMessage()["type"], "streamHealth") << second;
        if (second % 5 == 0) {
            EXPECT_EQ(media.readMessage()["type"], "streamPing") << second;
        }
    }
    EXPECT_TRUE(log.contains("media http #7 pins stream target \"sim:abc\""));
    EXPECT_TRUE(log.contains("media http #7 pins stream tier \"quality\""));
}

TEST_F(SSESubscriberTests, EmptyPinsAreNotSent) {
    open("", "");
    ASSERT_TRUE(media.acceptViewer());
    EXPECT_EQ(media.readMessage()["type"], "streamHello");
    EXPECT_EQ(media.readMessage()["type"], "streamCaps");
    tick();
    EXPECT_EQ(media.readMessage()["type"], "streamHealth");
}

TEST_F(SSESubscriberTests, AKeepaliveFollowsTenSecondsWithoutAWrite) {
    join();
    for (int second = 1; second <= 9; ++second) tick();
    EXPECT_TRUE(sink->writes().empty());
    tick();
    ASSERT_TRUE(sink->waitForWrites(1));
    EXPECT_EQ(sink->writes(), std::vector<std::string>{": keepalive\n\n"});
    sink->completeWrite(actor);
    for (int second = 1; second <= 9; ++second) tick();
    EXPECT_EQ(sink->writes().size(), 1u);
    tick();
    EXPECT_EQ(sink->writes().size(), 2u);
}

TEST_F(SSESubscriberTests, OnlyTaggedFramesAreRelayedAndCounted) {
    join();
    media.send(test::FakeMediaPort::framed(R"({"type":"streamStatus"})") + test::FakeMediaPort::framed("\x01") +
               test::FakeMediaPort::framed("\xff\xd8jpeg") + tagged(idr('a')));
    ASSERT_TRUE(sink->waitForWrites(1));
    EXPECT_EQ(sink->writes(), std::vector<std::string>{eventOf(idr('a'))});
    tick();
    EXPECT_EQ(media.readMessage(), (Json{{"type", "streamHealth"}, {"x", 0}, {"y", 0}, {"text", "1"}}));
}

// One write in flight and one waiting: of a burst, only the newest is written
// after it, while the health report counts every frame.
TEST_F(SSESubscriberTests, ABurstDuringAWriteLeavesOnlyItsNewestFrame) {
    join();
    media.send(tagged(idr('a')));
    ASSERT_TRUE(sink->waitForWrites(1));
    tick();
    EXPECT_EQ(media.readMessage()["text"], "1");

    media.send(tagged(idr('b')) + tagged(idr('c')) + tagged(idr('d')));
    // A dropped frame asks the engine for a keyframe.
    EXPECT_EQ(media.readMessage(), (Json{{"type", "streamCaps"}, {"x", 0}, {"y", 0}, {"text", "h264"}}));
    sink->completeWrite(actor);
    ASSERT_TRUE(sink->waitForWrites(2));
    EXPECT_EQ(sink->writes(), (std::vector<std::string>{eventOf(idr('a')), eventOf(idr('d'))}));
    tick();
    EXPECT_EQ(media.readMessage()["text"], "3");
}

TEST_F(SSESubscriberTests, AfterADropOnlyAKeyframeResumesTheStream) {
    join();
    media.send(tagged(idr('a')));
    ASSERT_TRUE(sink->waitForWrites(1));
    media.send(tagged(slice('1')) + tagged(slice('2')) + tagged(slice('3')));
    EXPECT_EQ(media.readMessage()["type"], "streamCaps");
    sink->completeWrite(actor);
    media.send(tagged(slice('4')) + tagged(idr('k')));
    ASSERT_TRUE(sink->waitForWrites(2));
    sink->completeWrite(actor);
    media.send(tagged(slice('5')));
    ASSERT_TRUE(sink->waitForWrites(3));
    EXPECT_EQ(sink->writes(), (std::vector<std::string>{eventOf(idr('a')), eventOf(idr('k')), eventOf(slice('5'))}));
}

TEST_F(SSESubscriberTests, AnImpossibleFrameHeaderClosesIt) {
    for (const std::string& header : {std::string("\x00\x00\x00\x00", 4), std::string("\x00\x80\x00\x01", 4)}) {
        sink = std::make_shared<RecordingSink>();
        join();
        media.send(header + std::string(16, 'x'));
        EXPECT_TRUE(media.viewerClosed());
        actor.call([&] {
            EXPECT_TRUE(subscriber->isClosed());
            subscriber.reset();
        });
        EXPECT_EQ(sink->cancels(), 1);
        media.closeViewer();
    }
    EXPECT_EQ(closeCount(), 2);
}

TEST_F(SSESubscriberTests, EveryWayOfEndingClosesItExactlyOnce) {
    join();
    media.closeViewer();  // the engine ends the stream
    ASSERT_TRUE(waitForCloses(1));
    actor.call([&] {
        EXPECT_TRUE(subscriber->isClosed());
        subscriber->httpFailed("broken pipe");
        subscriber->httpCancelled();
        subscriber->close();
    });
    EXPECT_EQ(closedLines(), 1u);
    EXPECT_EQ(closeCount(), 1);
    EXPECT_EQ(sink->cancels(), 1);
    EXPECT_FALSE(log.contains("media rx"));
    EXPECT_FALSE(log.contains("sse failed"));
}

TEST_F(SSESubscriberTests, TheBrowserLeavingClosesIt) {
    join();
    actor.call([&] { subscriber->httpFailed("Connection reset by peer"); });
    EXPECT_TRUE(media.viewerClosed());
    EXPECT_TRUE(log.contains("[media] media http #7 sse failed: Connection reset by peer\n"));
    EXPECT_EQ(closedLines(), 1u);
}

TEST_F(SSESubscriberTests, AFailedEventWriteIsLoggedAndCloses) {
    join();
    media.send(tagged(idr('a')));
    ASSERT_TRUE(sink->waitForWrites(1));
    sink->completeWrite(actor, "Connection reset by peer");
    EXPECT_TRUE(media.viewerClosed());
    EXPECT_TRUE(log.contains("[media] media http #7 sse send failed: Connection reset by peer\n"));
    EXPECT_EQ(closedLines(), 1u);
}

TEST_F(SSESubscriberTests, MediaPortZeroClosesAtOnceAndAnUnreachableOneAfterItsFailure) {
    open(std::nullopt, std::nullopt, 0);
    EXPECT_EQ(closeCount(), 1);
    EXPECT_EQ(sink->cancels(), 1);

    std::uint16_t unused = 0;
    {
        test::FakeMediaPort gone;
        unused = gone.port();
    }
    sink = std::make_shared<RecordingSink>();
    open(std::nullopt, std::nullopt, unused);
    ASSERT_TRUE(waitForCloses(2));
    EXPECT_TRUE(log.contains("[media] media http #7 media plane failed: Connection refused\n"));
    EXPECT_EQ(sink->cancels(), 1);
}

TEST_F(SSESubscriberTests, TheStreamHeadListsItsHeadersSortedAndAsksForRetries) {
    EXPECT_EQ(SSESubscriber::responseHead("https://a.example"),
              "HTTP/1.1 200 OK\r\n"
              "Access-Control-Allow-Origin: https://a.example\r\n"
              "Cache-Control: no-store, no-transform\r\n"
              "Connection: keep-alive\r\n"
              "Content-Type: text/event-stream; charset=utf-8\r\n"
              "Vary: Origin\r\n"
              "X-Accel-Buffering: no\r\n"
              "\r\n"
              "retry: 1000\n\n");
}

}  // namespace
}  // namespace velto
