// The page queue: records from many threads reach the page in each thread's
// order, batched per drain on the main context; after detach nothing reaches
// the page, also what was queued in the same main-loop turn.

#include "bridge/page_queue.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// The batch of one script, run("<json text>"): [document, sequence, records].
json batch_of(const std::string& script) {
    const size_t open = script.find(".run(");
    EXPECT_NE(open, std::string::npos) << script;
    const std::string literal = script.substr(open + 5, script.size() - open - 5 - 2);
    return json::parse(json::parse(literal).get<std::string>());
}

json records_of(const std::string& script) { return batch_of(script).at(2); }

void drain_all() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

TEST(PageQueue, RecordsFromManyThreadsArriveInEachThreadsOrder) {
    auto queue = host::PageQueue::create();
    std::vector<std::string> scripts;
    queue->attach([&](const std::string& script) { scripts.push_back(script); });

    constexpr int threads = 4, per_thread = 3000;
    std::atomic<int> finished{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Alternate kinds: order holds across answers and deliveries.
                if (i % 2) {
                    queue->answer(static_cast<uint32_t>(t), i, nullptr);
                } else {
                    queue->deliver("rpc:tick", json{{"thread", t}, {"i", i}}, {1});
                }
            }
            ++finished;
        });
    }
    // Drains while the senders run, as the GUI thread does.
    while (finished < threads) g_main_context_iteration(nullptr, FALSE);
    for (auto& s : senders) s.join();
    drain_all();

    std::map<int, int> next;
    size_t total = 0;
    for (const auto& script : scripts) {
        for (const auto& record : records_of(script)) {
            int thread, i;
            if (record[0] == "answer") {
                thread = record[1].get<int>();
                i = record[2].get<int>();
            } else {
                ASSERT_EQ(record[0], "deliver");
                thread = record[2]["thread"].get<int>();
                i = record[2]["i"].get<int>();
            }
            ASSERT_EQ(i, next[thread]) << "thread " << thread;
            ++next[thread];
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(threads * per_thread));
    // Batched: far fewer scripts than records.
    EXPECT_LT(scripts.size(), total);
}

TEST(PageQueue, AfterDetachNothingReachesThePage) {
    auto queue = host::PageQueue::create();
    int runs = 0;
    queue->attach([&](const std::string&) { ++runs; });

    // Queued in the same turn as the detach (the window closing): dropped.
    queue->answer(1, "late", nullptr);
    queue->add_listener("rpc:log", 1, json{{"kind", "Any"}}, 2);
    queue->detach();
    drain_all();
    EXPECT_EQ(runs, 0);

    // Later records from other threads are ignored and schedule nothing.
    std::thread([&] { queue->deliver("rpc:log", nullptr, {1}); }).join();
    EXPECT_FALSE(g_main_context_pending(nullptr));
    drain_all();
    EXPECT_EQ(runs, 0);
}

TEST(PageQueue, ARunThatDetachesEndsTheQueueAndAPendingDrainOutlivesItsOwner) {
    auto queue = host::PageQueue::create();
    int runs = 0;
    queue->attach([&](const std::string&) {
        ++runs;
        queue->detach();  // running a script can close the window
    });
    queue->answer(1, 1, nullptr);
    drain_all();
    queue->answer(2, 2, nullptr);
    drain_all();
    EXPECT_EQ(runs, 1);

    // The idle source holds the queue: dropping the last other owner before
    // the drain runs is safe.
    auto other = host::PageQueue::create();
    other->attach([&](const std::string&) { ++runs; });
    other->answer(3, 3, nullptr);
    other.reset();
    drain_all();
    EXPECT_EQ(runs, 2);
}

// Records the page's scripts and replies in one order.
struct PageLog {
    std::vector<std::string> entries;
};

class RecordingReply : public host::MessageReply {
public:
    RecordingReply(PageLog& log, uint64_t document) : MessageReply(document), log_(log) {}
    void send(const std::string& batch) override { log_.entries.push_back("reply " + batch); }

private:
    PageLog& log_;
};

TEST(PageQueue, AnAnswerWithAReplyIsNumberedAfterTheRecordsQueuedBeforeIt) {
    auto queue = host::PageQueue::create();
    PageLog log;
    queue->attach([&](const std::string& script) { log.entries.push_back("script " + batch_of(script).dump()); });

    // From another thread: everything waits for the drain, in order.
    std::thread([&] {
        queue->deliver("rpc:log", 1, {7});
        queue->answer(1, "a", std::make_shared<RecordingReply>(log, 0));
        queue->deliver("rpc:log", 2, {7});
        queue->answer(2, "b", std::make_shared<RecordingReply>(log, 0));
        queue->answer(3, "c", nullptr);
    }).join();
    EXPECT_TRUE(log.entries.empty());
    drain_all();
    EXPECT_EQ(log.entries, (std::vector<std::string>{
                               R"(script [0,0,[["deliver","rpc:log",1,[7]]]])",
                               R"(reply [0,1,[["answer",1,"a"]]])",
                               R"(script [0,2,[["deliver","rpc:log",2,[7]]]])",
                               R"(reply [0,3,[["answer",2,"b"]]])",
                               R"(script [0,4,[["answer",3,"c"]]])",
                           }));

    // On the thread that drains: the reply goes at once, after what was queued.
    log.entries.clear();
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    queue->deliver("rpc:log", 3, {7});
    queue->answer(4, nullptr, std::make_shared<RecordingReply>(log, 0));
    EXPECT_EQ(log.entries, (std::vector<std::string>{R"(script [0,5,[["deliver","rpc:log",3,[7]]]])",
                                                     R"(reply [0,6,[["answer",4,null]]])"}));
    // Nothing left for the idle source but the deliver's own, now empty, turn.
    drain_all();
    queue->answer(5, nullptr, std::make_shared<RecordingReply>(log, 0));
    EXPECT_FALSE(g_main_context_pending(nullptr));
    g_main_context_release(nullptr);
    EXPECT_EQ(log.entries.size(), 3u);
}

TEST(PageQueue, ANewDocumentCountsFromZeroAndRepliesToTheOldOneAreNotSent) {
    auto queue = host::PageQueue::create();
    PageLog log;
    queue->attach([&](const std::string& script) { log.entries.push_back("script " + batch_of(script).dump()); });
    auto old_reply = std::make_shared<RecordingReply>(log, queue->document());
    queue->deliver("rpc:log", 1, {7});
    drain_all();
    queue->new_document();
    std::thread([&] {
        queue->answer(1, "for the old page", old_reply);
        queue->answer(2, "new", std::make_shared<RecordingReply>(log, 1));
    }).join();
    drain_all();
    EXPECT_EQ(log.entries, (std::vector<std::string>{R"(script [0,0,[["deliver","rpc:log",1,[7]]]])",
                                                     R"(reply [1,0,[["answer",2,"new"]]])"}));
}

TEST(PageQueue, RepliesQueuedWhenThePageGoesAreNeverSent) {
    auto queue = host::PageQueue::create();
    PageLog log;
    queue->attach([&](const std::string&) { log.entries.push_back("script"); });
    auto reply = std::make_shared<RecordingReply>(log, 0);
    std::thread([&] { queue->answer(1, 1, reply); }).join();
    queue->detach();
    drain_all();
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(reply.use_count(), 1);  // the queue let go of it
}

TEST(PageQueue, ABurstOfEventsGoesInScriptsOfAtMost512RecordsOverSeveralTurnsInOrderAndNumbered) {
    auto queue = host::PageQueue::create();
    std::vector<json> batches;
    queue->attach([&](const std::string& script) { batches.push_back(batch_of(script)); });
    constexpr int events = 5000;
    for (int i = 0; i < events; ++i) queue->deliver("rpc:log", json{{"i", i}}, {1});
    // One turn of the GUI thread sends at most 2048 of them.
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(batches.size(), 4u);
    drain_all();
    ASSERT_EQ(batches.size(), 10u);
    int next = 0;
    for (size_t b = 0; b < batches.size(); ++b) {
        EXPECT_EQ(batches[b].at(1).get<size_t>(), b);
        EXPECT_LE(batches[b].at(2).size(), 512u);
        for (const auto& record : batches[b].at(2)) EXPECT_EQ(record[2]["i"].get<int>(), next++);
    }
    EXPECT_EQ(next, events);
}

}  // namespace
