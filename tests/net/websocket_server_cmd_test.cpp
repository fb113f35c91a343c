// The command dispatcher over a real connection.
#include "net/websocket_server_cmd.h"

#include "platform/thread_id.h"

#include "tests/support/log_tail.h"
#include "tests/support/socket_test_util.h"
#include "tests/support/ws_raw_client.h"
#include "tests/support/ws_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using ws_test::RawClient;

namespace {

using Args = std::vector<std::string>;
using Conn = CPortIO_WebSocket<int>;

// Puts each argument in brackets, so a reply shows where the dispatcher split the message: "start
// 5" gives "[start][5]". The command word is itself the first argument.
std::string Joined(const Args& args)
{
    std::string out;
    for (const std::string& a : args)
        out += "[" + a + "]";
    return out;
}

// Rows with 0 are found by name whatever the case, rows with 1 by regular expression. The row with
// a null name ends the table, and its help text is the answer to a command that no row matches. An
// empty string from a handler means that no frame is sent.
const TxtCommand<int> kText[] = {
    {0, "Start", [](Args& a, const char*, Conn*) { return "start" + Joined(a); }, "  start a run"},
    {0, "help", [](Args& a, const char* help, Conn*) { return std::string("help row ") + help + Joined(a); }, "  help text"},
    {0, "quiet", [](Args&, const char*, Conn*) { return std::string(); }, "  says nothing"},
    {0, "boom", [](Args&, const char*, Conn*) -> std::string { throw std::runtime_error("exploded"); }, "  throws"},
    {1, "^re[0-9]+$", [](Args& a, const char*, Conn*) { return "regex" + Joined(a); }, "re<n>  a pattern row"},
    {0, nullptr, nullptr, "ERROR: Invalid Command"},
};

// The number is matched against the first byte of a binary message. A row with a null handler ends
// the table, and an empty result sends nothing, as with the text rows.
const BinCommand<int> kBinary[] = {
    {6, [](CDataView& v, unsigned long& pos, Conn*) {
         // For the message 06 'x' 'y' 'z', pos is 1, just past the command byte, and length is 4,
         // which counts that byte too. The reply is therefore 86 01 04.
         std::vector<unsigned char> r{0x86, uint8_t(pos), uint8_t(v.length)};
         return r;
     }, "binjson"},
    {8, [](CDataView&, unsigned long&, Conn*) { return std::vector<unsigned char>(); }, "empty"},
    {9, [](CDataView& v, unsigned long&, Conn*) -> std::vector<unsigned char> {
         // The test sends two bytes, fewer than the four read here, so the view throws and the
         // return below is not reached. The dispatcher logs the error and the connection ends.
         v.getUint32(); // past the end of a short message
         return {1};
     }, "reads too far"},
    {0, nullptr, nullptr},
};

// A listening server with the dispatcher in place. Tables, help word and dispatcher are set before
// the port is opened, so the first connection already finds them. Either table may be null.
class CmdServer {
public:
    CmdServer(const TxtCommand<int>* text = kText, const BinCommand<int>* binary = kBinary)
    {
        server.SetCommandTables(text, binary);
        server.SetHelpCommand("help");
        server.InstallDispatcher();
        port = OpenWebSocketLoopback(server);
        // ASSERT_NE returns from its function and cannot be used in a constructor, so a failed
        // open is recorded here and the test goes on with port 0.
        EXPECT_NE(port, 0);
    }
    CPortIO_WebSocketServerCmd<int> server;
    uint16_t port = 0;
};

std::string Ask(RawClient& client, int opcode, const std::string& message)
{
    EXPECT_TRUE(client.SendFrame(opcode, message));
    int op = 0;
    std::string reply;
    if (!client.ReadFrame(op, reply))
        return "<none>";
    return reply;
}

// No answer within a short while, and the connection still answers.
bool Silent(RawClient& client)
{
    int op = 0;
    std::string reply;
    if (client.ReadFrame(op, reply, nullptr, 300))
        return false;
    // A reply that came later than the 300 ms would be read here in place of "start[Start]", so a
    // late answer fails the check as well.
    return Ask(client, 1, "Start") == "start[Start]";
}

} // namespace

TEST(CommandServer, TextDispatch)
{
    CmdServer s;
    RawClient client(s.port);
    ASSERT_TRUE(client.Handshake());
    struct Case { const char* message; const char* reply; };
    // Runs of spaces separate arguments, and leading and trailing ones vanish, while the words
    // keep the case they were sent in. "re42 x" finds no row because the pattern is not held
    // against the first word alone. "help set" reaches the table's own row, since only a bare help
    // word gives the listing.
    const Case cases[] = {
        {"start 5", "start[start][5]"},
        {"  START   a  b ", "start[START][a][b]"},
        {"help set", "help row   help text[help][set]"},
        {"re42", "regex[re42]"},
        {"re42 x", "ERROR: Invalid Command"},
        {"nothing", "ERROR: Invalid Command"},
        {"start\tx", "ERROR: Invalid Command"}, // a tab is no separator
        {"boom", "ERROR: exploded"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask(client, 1, c.message), c.reply) << c.message;
}

TEST(CommandServer, HelpListing)
{
    CmdServer s;
    RawClient client(s.port);
    ASSERT_TRUE(client.Handshake());
    // Text rows come first, then binary ones with their number in hex; the end rows are left out.
    // A named row is the name, a space and the help text, hence three spaces after "Start". A
    // pattern row shows its help text alone, because the expression would tell a user little.
    const std::string listing = "Start   start a run\nhelp   help text\nquiet   says nothing\nboom   throws\n"
                                "re<n>  a pattern row\n[0x06] binjson\n[0x08] empty\n[0x09] reads too far\n";
    EXPECT_EQ(Ask(client, 1, "help"), listing);
    EXPECT_EQ(Ask(client, 1, "  HeLp "), listing);
}

TEST(CommandServer, QuietRepliesAndEmptyMessages)
{
    CmdServer s;
    RawClient client(s.port);
    ASSERT_TRUE(client.Handshake());
    LogTail log;
    ASSERT_TRUE(client.SendFrame(1, "quiet"));
    EXPECT_TRUE(Silent(client));
    ASSERT_TRUE(client.SendFrame(1, "   "));
    EXPECT_TRUE(Silent(client));
    ASSERT_TRUE(client.SendFrame(1, ""));
    EXPECT_TRUE(Silent(client));
    // The length is given explicitly, as for the other binary messages, so the string holds
    // exactly the command byte. Command 8 returns an empty vector, which must send no frame.
    ASSERT_TRUE(client.SendFrame(2, std::string("\x08", 1)));
    EXPECT_TRUE(Silent(client));
    ASSERT_TRUE(client.SendFrame(1, "unknown"));
    int op;
    std::string reply;
    // Messages of one connection are handled in order, so this reply shows that the blank ones
    // before it are done and the log can be searched without waiting.
    ASSERT_TRUE(client.ReadFrame(op, reply));
    EXPECT_TRUE(log.Contains("empty message\n"));
    EXPECT_TRUE(log.Contains("command not found unknown\n"));
}

TEST(CommandServer, BinaryDispatch)
{
    CmdServer s;
    RawClient client(s.port);
    ASSERT_TRUE(client.Handshake());
    // The escape \x06 ends at the x, which is no hex digit, so the message is four bytes long. A
    // letter from a to f in that place would be read as part of the escape.
    EXPECT_EQ(Ask(client, 2, std::string("\x06xyz", 4)), std::string("\x86\x01\x04", 3));
}

TEST(CommandServer, RefusedMessagesClose)
{
    CmdServer s;
    struct Case { int opcode; std::string message; const char* logged; };
    // An unknown text command gets an error reply, but an unknown, empty or failing binary one
    // ends the connection, as do the opcodes 3 and 11, which the WebSocket standard reserves.
    const Case cases[] = {
        {2, std::string("\x07", 1), "BIN Command=7 not found\n"},
        {2, "", "BIN Command size error\n"},
        {2, std::string("\x09\x01", 2), "ERROR: BIN Command=9 failed: out of size\n"},
        {3, "x", "invalid OPT->3\n"},
        {11, "x", "invalid OPT->11\n"},
    };
    // Each case ends its connection, so the next one needs a new client.
    for (const Case& c : cases) {
        LogTail log;
        RawClient client(s.port);
        ASSERT_TRUE(client.Handshake());
        ASSERT_TRUE(client.SendFrame(c.opcode, c.message));
        EXPECT_TRUE(client.WaitClosed()) << c.logged;
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged << log.Text();
    }
}

TEST(CommandServer, MissingTables)
{
    CmdServer s(nullptr, nullptr);
    LogTail log;
    RawClient client(s.port);
    ASSERT_TRUE(client.Handshake());
    // The text message has to go first: without a table it is only logged and the connection stays
    // open, whereas the binary message further down closes it.
    ASSERT_TRUE(client.SendFrame(1, "Start"));
    EXPECT_TRUE(socket_test::WaitUntil([&] { return log.Contains("TXT Command table is NULL\n"); }, 60000));
    int op;
    std::string reply;
    EXPECT_FALSE(client.ReadFrame(op, reply, nullptr, 300));
    ASSERT_TRUE(client.SendFrame(2, std::string("\x06", 1)));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(log.Contains("BIN Command table is NULL\n"));
}

TEST(CommandServer, DestroyedWhileAMessageIsDispatched)
{
    // The dispatcher's members must outlive every reader: a second message
    // already received is dispatched while the server is being destroyed.
    static std::atomic<bool> held{false}, release{false};
    static std::atomic<int> counted{0};
    held = false; // the handlers need statics: reset them for --gtest_repeat
    release = false;
    counted = 0;
    static const TxtCommand<int> table[] = {
        {0, "hold", [](Args&, const char*, Conn*) {
             held = true;
             while (!release)
                 Sleep(5);
             return std::string();
         }, ""},
        {0, "count", [](Args&, const char*, Conn*) { ++counted; return std::string(); }, ""},
        {0, nullptr, nullptr, "ERROR: Invalid Command"},
    };
    // Held by pointer so that another thread can destroy the server at a chosen moment while the
    // client here lives on.
    auto s = std::make_unique<CmdServer>(table, nullptr);
    // Longer than a string keeps in place, so a freed name is seen by the sanitizer.
    s->server.SetHelpCommand("a help command name longer than the short string buffer");
    RawClient client(s->port);
    ASSERT_TRUE(client.Handshake());
    // Both frames go out in one send, so "count" is already on its way to the server while "hold"
    // keeps the reader busy.
    ASSERT_TRUE(client.Send(RawClient::Frame(1, "hold") + RawClient::Frame(1, "count")));
    ASSERT_TRUE(socket_test::WaitUntil([&] { return held.load(); }, 60000));
    // The destruction waits for the reader, and the reader waits for release, which this thread
    // sets. Done here, the reset would never return.
    std::thread destroyer([&] { s.reset(); });
    // The connection's close shuts its socket down before it waits for the
    // reader, which is still in "hold".
    EXPECT_TRUE(client.WaitClosed(60000)) << "the destruction reached the connection";
    release = true;
    destroyer.join();
    // The reader may dispatch "count" after "hold" or notice the close first, so 0 and 1 are both
    // right. What matters is that a late dispatch still finds the server's members alive.
    EXPECT_LE(counted.load(), 1);
}

// Each connection's reader runs its text and binary commands itself; a
// command that one connection keeps running holds no other connection's.
TEST(CommandServer, CommandsRunOnTheirConnectionsReader)
{
    static std::atomic<uint32_t> binaryThread{0}, textThread{0};
    // Guards holding and released, which the "hold" handler and the test use to signal each other
    // through changed.
    static std::mutex m;
    static std::condition_variable changed;
    static bool holding = false, released = false;
    const TxtCommand<int> text[] = {
        {0, "where", [](Args&, const char*, Conn*) {
             textThread = GetCurrentThreadId();
             return std::string("here");
         }, ""},
        {0, "hold", [](Args&, const char*, Conn*) {
             // The wait below gives up m while it sleeps, which lets the test look at holding and
             // set released in the meantime.
             std::unique_lock hold(m);
             holding = true;
             changed.notify_all();
             // Bounded: the test fails, not hangs, when nothing releases it.
             changed.wait_for(hold, std::chrono::seconds(60), [] { return released; });
             return std::string(released ? "released" : "never released");
         }, ""},
        {0, nullptr, nullptr, "ERROR: Invalid Command"},
    };
    const BinCommand<int> binary[] = {
        {6, [](CDataView&, unsigned long&, Conn*) {
             binaryThread = GetCurrentThreadId();
             return std::vector<unsigned char>{0x86};
         }, ""},
        {0, nullptr, nullptr},
    };
    CmdServer s(text, binary);
    RawClient a(s.port), b(s.port);
    ASSERT_TRUE(a.Handshake());
    ASSERT_TRUE(b.Handshake());
    std::set<uint32_t> threadsOfA, threadsOfB;
    // A handler stores its thread id before its reply is sent, so once Ask returns the value
    // belongs to the command just asked. Mixing binary and text on a shows that both kinds run on
    // one thread.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Ask(a, 2, std::string("\x06", 1)), std::string("\x86", 1));
        threadsOfA.insert(binaryThread.load());
        EXPECT_EQ(Ask(a, 1, "where"), "here");
        threadsOfA.insert(textThread.load());
        EXPECT_EQ(Ask(b, 1, "where"), "here");
        threadsOfB.insert(textThread.load());
    }
    EXPECT_EQ(threadsOfA.size(), 1u);
    EXPECT_EQ(threadsOfB.size(), 1u);
    // Both connections are still open and so are their readers, which keeps the system from giving
    // the two threads the same id.
    EXPECT_NE(*threadsOfA.begin(), *threadsOfB.begin());

    // Sent without waiting for an answer, since "hold" replies only after released is set below.
    ASSERT_TRUE(a.SendFrame(1, "hold"));
    {
        std::unique_lock hold(m);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [] { return holding; }));
    }
    // Connection a is still inside "hold" at this point, so answers on b prove that its commands
    // do not queue behind those of a.
    EXPECT_EQ(Ask(b, 1, "where"), "here");
    EXPECT_EQ(Ask(b, 2, std::string("\x06", 1)), std::string("\x86", 1));
    {
        // Setting the flag under m keeps the change from falling between the handler's check and
        // its sleep, where the notification would be lost.
        std::lock_guard hold(m);
        released = true;
    }
    changed.notify_all();
    int op = 0;
    std::string reply;
    ASSERT_TRUE(a.ReadFrame(op, reply));
    EXPECT_EQ(reply, "released");
    // The reader of a goes on with further commands once the long one has returned.
    EXPECT_EQ(Ask(a, 1, "where"), "here");
}
