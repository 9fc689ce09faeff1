/*
 * Tests the queue's order with three concurrent senders, and that close lets a waiting receiver
 * take what is left and then see the end.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pellumo {
namespace {

TEST(Queue, KeepsTheOrderOfEverySender) {
    Queue<int> q;
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
        senders.emplace_back([&, s] {
            for (int k = 0; k < 1000; ++k) q.push(s * 1000 + k);
        });
    std::vector<int> next = {0, 1000, 2000};
    for (int k = 0; k < 3000; ++k) {
        const int v = *q.pop();
        // v / 1000 picks the sender, and next holds the value that sender should give next: v =
        // 1005 must equal next[1], which then becomes 1006.
        ASSERT_EQ(v, next[v / 1000]++);  // each sender's items come in the order sent
    }
    for (auto& t : senders) t.join();
    EXPECT_FALSE(q.try_pop());
}

TEST(Queue, CloseEndsAWaitingPopAfterTheLeftovers) {
    Queue<int> q;
    q.push(7);
    std::optional<int> first, second;
    std::thread receiver([&] {
        first = q.pop();
        second = q.pop();  // waits until the close
    });
    // The close may come before or after the first pop; either way the 7 stays and is taken, since
    // closing keeps items already in.
    q.close();
    receiver.join();
    EXPECT_EQ(first, 7);
    EXPECT_FALSE(second);
    EXPECT_FALSE(q.push(8));
    EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace pellumo
