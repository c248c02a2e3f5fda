// What a client of the MIDI server has waiting: a client that leaves its answers unread is told
// apart from one answer larger than a client may have waiting, so that the server's log says
// truly why it closed the client.

#include "ClientOutbox.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(ClientOutboxTest, AnOverflowSaysWhetherAnswersWereLeftUnread)
{
    constexpr size_t kLimit = 1024;
    struct Case {
        const char* name;
        std::vector<size_t> answers; // each written and flushed; none is read
        bool sent_between;           // the socket took each answer before the next (the client reads)
        bool overflowed;
        bool unread;
    };
    const Case cases[] = {
        { "answers that fit", { 100, 200, 300 }, false, false, false },
        { "one answer larger than the limit", { kLimit + 1 }, true, true, false },
        { "a larger answer after ones that were read", { 100, 100, kLimit + 1 }, true, true, false },
        { "answers left unread until they pass the limit", { 600, 600 }, false, true, true },
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ClientOutbox outbox(kLimit);
        std::ostream out(&outbox);
        for (size_t bytes : c.answers) {
            out << std::string(bytes - 1, 'a') << std::endl;
            if (c.sent_between) {
                EXPECT_NE(outbox.send_to(pair[0]), ClientOutbox::Sent::gone) << c.name;
            }
        }
        EXPECT_EQ(outbox.overflowed(), c.overflowed) << c.name;
        EXPECT_EQ(outbox.overflowed_unread(), c.unread) << c.name;
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

} // namespace
