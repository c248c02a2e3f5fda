#include "ipc/Server.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class Echo : public ipc::Connection {
public:
    explicit Echo(std::atomic<int>& closed) : m_closed(closed) { }
    void on_message(ipc::Channel& channel, ipc::Message& message) override
    {
        channel.send(ipc::Message(message.kind + 1, message.text() + "!"));
    }
    void on_closed() override { ++m_closed; }

private:
    std::atomic<int>& m_closed;
};

std::string temp_socket()
{
    char dir[] = "/tmp/ipc-test-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    return std::string(dir) + "/k.sock";
}

TEST(Server, ServesSeveralClientsAtOnceAndStopsCleanly)
{
    std::atomic<int> closed { 0 };
    ipc::Server server([&] { return std::make_unique<Echo>(closed); });
    std::string path = temp_socket();
    ASSERT_EQ(server.listen(path), "");

    ipc::Channel first = ipc::Channel::connect(path);
    ipc::Channel second = ipc::Channel::connect(path);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(second.valid());

    ASSERT_TRUE(first.send(ipc::Message(1, std::string("a"))));
    ASSERT_TRUE(second.send(ipc::Message(10, std::string("b"))));
    ipc::Message reply;
    ASSERT_TRUE(second.receive(reply));
    EXPECT_EQ(reply.kind, 11u);
    EXPECT_EQ(reply.text(), "b!");
    ASSERT_TRUE(first.receive(reply));
    EXPECT_EQ(reply.text(), "a!");

    server.stop();
    EXPECT_EQ(closed.load(), 2);
    EXPECT_FALSE(first.receive(reply));
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file is removed at stop";
}

TEST(Server, RefusesToTakeOverASocketThatIsStillServed)
{
    std::atomic<int> closed { 0 };
    ipc::Server first([&] { return std::make_unique<Echo>(closed); });
    ipc::Server second([&] { return std::make_unique<Echo>(closed); });
    std::string path = temp_socket();
    ASSERT_EQ(first.listen(path), "");
    EXPECT_NE(second.listen(path), "");
}

} // namespace
