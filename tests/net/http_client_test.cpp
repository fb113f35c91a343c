// The HTTP server's request handling on one connection, over a scripted
// port: what arrives, in which pieces, and every byte written back.
#include "net/http_server.h"

#include "platform/lasterror.h"
#include "tests/support/log_tail.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A port that delivers scripted pieces of input and records what is written.
// With no piece left, a wait times out (1460), or reports the peer's close
// when peerClosed is set.
class ScriptedPort : public CPortIO {
public:
    // One element stands for one arrival; a single Read never joins two of them.
    std::deque<std::string> input;
    std::string output;
    bool peerClosed = false;
    bool closed = false;
    // Counts attempts, failed ones included, and runs on until a test resets it.
    int writes = 0;
    size_t largestWrite = 0;
    int failFromWrite = 0; // this write and every later one fail (0: none)

    bool EnumSettings(const SettingDesc**, int) override { return false; }
    bool GetSetting(int, VARIANT*) override { return false; }
    bool SetSettingByName(const wchar_t*, VARIANT*) override { return false; }
    bool SetSetting(int, VARIANT*) override { return false; }
    bool OpenSpec(const wchar_t*) override { return false; }
    bool Open() override { return false; }
    bool Close() override
    {
        closed = true;
        return true;
    }
    // A piece larger than the buffer keeps its remainder at the front for the next call. Zero
    // means no input is left, which after a successful wait stands for the peer's close.
    int Read(void* buffer, unsigned capacity) override
    {
        if (input.empty())
            return 0;
        std::string& piece = input.front();
        size_t n = std::min<size_t>(capacity, piece.size());
        std::memcpy(buffer, piece.data(), n);
        piece.erase(0, n);
        if (piece.empty())
            input.pop_front();
        return int(n);
    }
    bool ReadExact(void*, unsigned, unsigned) override { return false; }
    // The attempt is counted before the scripted failure is tested, so failFromWrite = 2 lets
    // exactly one write through. Empty writes are refused, which exposes a server that sends a
    // zero-length body separately.
    bool Write(const void* data, unsigned length) override
    {
        ++writes;
        if (failFromWrite != 0 && writes >= failFromWrite)
            return false;
        largestWrite = std::max<size_t>(largestWrite, length);
        if (length == 0)
            return false;
        output.append(static_cast<const char*>(data), length);
        return true;
    }
    // A closed peer makes the wait succeed, as a socket does; the Read that follows then returns
    // 0.
    bool WaitForData(unsigned) override
    {
        if (!input.empty() || peerClosed)
            return true;
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    bool SetAsyncRead(ReadCallback, void*) override { return false; }
    bool IsOpen() override { return !closed; }
};

// The status line says "ERROR" for every code, and the message appears only in the page. The page
// comes from the server's own HttpErrorPage, so these comparisons check the framing and the choice
// of message, not the page's markup.
std::string ErrorAnswer(int code, const char* message)
{
    std::string page = HttpErrorPage(message, code);
    return "HTTP/1.1 " + std::to_string(code) + " ERROR\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" +
           page;
}

// Header order matters because answers are compared as whole strings. There is no Connection
// header here, in contrast to the error answers, since the connection stays open.
std::string OkAnswer(const std::string& body, const char* type, bool cache)
{
    std::string head = "HTTP/1.1 200 OK\r\nServer: myserver\r\n";
    if (cache)
        head += "Cache-Control: max-age=36000\r\n";
    return head + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Builds a small web root on disk and one connected client for each test. Tests that change the
// root or need a clean connection call OnConnect again on the same port and client; they must also
// reset the port's closed flag themselves.
class HttpClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMP");
        m_root = fs::path(tmp ? tmp : "/tmp") / "webroot";
        fs::create_directories(m_root / "a" / "b");
        fs::create_directories(m_root / "folder");
        Write("index.html", "<html>index</html>");
        Write("a/b/c.txt", "c");
        Write("img.png", "PNG");
        Write("style.CSS", "css");
        // The root is set before the client connects; tests that change it later reconnect for the
        // same reason.
        ASSERT_TRUE(m_server.SetRootDir(m_root.wstring().c_str()));
        m_server.AddMemoryFile("/ws.config", {'{', '}'});
        m_server.OnConnect(&m_port, &m_client);
    }
    void TearDown() override { fs::remove_all(m_root); }

    void Write(const char* name, const std::string& data)
    {
        std::ofstream(m_root / name, std::ios::binary) << data;
    }
    // Feeds the pieces and, as the reader thread does, lets the server
    // handle data for as long as some is waiting.
    std::string Serve(std::initializer_list<std::string> pieces)
    {
        m_port.output.clear();
        for (const std::string& p : pieces)
            m_port.input.push_back(p);
        // OnData runs at least once, even with no new pieces, so Serve({}) can work off input
        // queued earlier or provoke a timeout. Output is cleared on entry, so the result holds
        // only what this call produced.
        do
            m_server.OnData(&m_port, &m_client);
        while (!m_port.input.empty() && !m_port.closed);
        return m_port.output;
    }

    fs::path m_root;
    CHttpServer m_server;
    ScriptedPort m_port;
    httpclient m_client;
};

} // namespace

TEST_F(HttpClientTest, AnswersGetByteForByte)
{
    struct Case {
        const char* uri;
        std::string answer;
    };
    // Queries are cut off before the lookup. The ".." in the third path is dropped rather than
    // climbing: the result is a/b/c.txt, as no a/c.txt exists. The type lookup is case-sensitive,
    // so ".CSS" falls back to octet-stream.
    const Case cases[] = {
        {"/", OkAnswer("<html>index</html>", "text/html", false)},
        {"/?x=1", OkAnswer("<html>index</html>", "text/html", false)},
        {"/a/./b/../c.txt", OkAnswer("c", "text/plain", false)},
        {"/img.png", OkAnswer("PNG", "image/png", true)},
        {"/style.CSS", OkAnswer("css", "application/octet-stream", true)},
        {"/ws.config", OkAnswer("{}", "application/octet-stream", true)},
    };
    for (const Case& c : cases) {
        std::string answer = Serve({std::string("GET ") + c.uri + " HTTP/1.1\r\nHost: h\r\n\r\n"});
        EXPECT_EQ(answer, c.answer) << c.uri;
        EXPECT_FALSE(m_port.closed) << c.uri;
    }
    // All requests shared one connection, so a single entry shows that headers are replaced for
    // each request and not piled up.
    EXPECT_EQ(m_client.headers, (std::map<std::string, std::string>{{"Host", "h"}}));
}

TEST_F(HttpClientTest, ErrorAnswersCloseTheConnection)
{
    // These links lead out of the root: to a file, to the parent folder by absolute and by
    // relative target, and to a device. The fifo lies inside the root but is no regular file; a
    // plain blocking open for reading would wait there for a writer.
    fs::create_symlink("/etc/hostname", m_root / "outside");
    fs::create_symlink(m_root.parent_path(), m_root / "up");
    fs::create_symlink("../..", m_root / "a" / "twoup");
    fs::create_symlink("/dev/zero", m_root / "zero");
    ASSERT_EQ(mkfifo((m_root / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* request;
        std::string answer;
    };
    // Two different 404 texts tell the cases apart: "Page Not Be Found" for a path inside the root
    // that does not exist, "Not Found" for a path that is refused. So /up/nosuch gets the second,
    // although its target is missing as well.
    const Case cases[] = {
        {"GET /missing HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Page Not Be Found")},
        {"GET ? HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Not Found")},
        {"GET /a\\b HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Not Found")},
        {"GET /outside HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Not Found")},
        {"GET /up/nosuch HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Not Found")},
        {"GET /a/nosuch HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Page Not Be Found")},
        {"GET /a/twoup/nosuch HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Not Found")},
        {"GET /a/b/c.txt/x HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Page Not Be Found")},
        {"GET /zero HTTP/1.1\r\n\r\n", ErrorAnswer(404, "Not Found")},
        {"GET /folder HTTP/1.1\r\n\r\n", ErrorAnswer(403, "Forbidden open file error")},
        {"GET /fifo HTTP/1.1\r\n\r\n", ErrorAnswer(403, "Forbidden open file error")},
        {"POST / HTTP/1.1\r\n\r\n", ErrorAnswer(400, "Metod Not Supported")},
        {"HEAD / HTTP/1.1\r\n\r\n", ErrorAnswer(400, "Metod Not Supported")},
    };
    // With the open below the root folder, and with the check by real path
    // alone, as where the kernel cannot open below a folder.
    for (const bool below : {true, false}) {
        for (const Case& c : cases) {
            m_port.closed = false;
            // The override of rootFolder comes after the reconnect, so nothing OnConnect sets can
            // replace it.
            m_server.OnConnect(&m_port, &m_client);
            if (!below)
                m_client.rootFolder = nullptr;
            EXPECT_EQ(Serve({c.request}), c.answer) << c.request << (below ? "" : " by real path");
            EXPECT_TRUE(m_port.closed) << c.request;
        }
    }
}

TEST_F(HttpClientTest, FileShorterThanItsLengthIsRefused)
{
    // A kernel attribute file: regular, its length a page, its text shorter.
    const fs::path file = "/sys/kernel/mm/transparent_hugepage/enabled";
    std::error_code ec;
    // The first test guards the others: on a system without this file the error_code overload
    // reports false instead of throwing, and the test is skipped.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) <= ReadFileBytes(file).size())
        GTEST_SKIP() << "no attribute file shorter than its length here";
    ASSERT_TRUE(m_server.SetRootDir(file.parent_path().wstring().c_str()));
    for (const bool below : {true, false}) {
        m_port.closed = false;
        m_server.OnConnect(&m_port, &m_client);
        if (!below)
            m_client.rootFolder = nullptr;
        // The comparison covers the whole output, so it also proves that no 200 head announcing
        // the longer length went out before the error.
        EXPECT_EQ(Serve({"GET /enabled HTTP/1.1\r\n\r\n"}), ErrorAnswer(403, "Forbidden read file error"))
            << (below ? "" : "by real path");
        EXPECT_TRUE(m_port.closed);
    }
}

TEST_F(HttpClientTest, RootEndingInASeparatorMissesTheInMemoryKey)
{
    // The folder is the same as in SetUp; only the trailing separator differs. The in-memory entry
    // is then missed, and the disk has no ws.config either, hence the 404.
    ASSERT_TRUE(m_server.SetRootDir((m_root.wstring() + L"/").c_str()));
    m_server.OnConnect(&m_port, &m_client);
    EXPECT_EQ(Serve({"GET /ws.config HTTP/1.1\r\n\r\n"}), ErrorAnswer(404, "Page Not Be Found"));
}

TEST_F(HttpClientTest, SetRootDirRefusesAMissingPath)
{
    LogTail log;
    std::wstring missing = (m_root / "nope").wstring();
    EXPECT_FALSE(m_server.SetRootDir(missing.c_str()));
    EXPECT_TRUE(log.Contains("ERROR: " + (m_root / "nope").string() + " Folder not exist\n"));
    // A refused folder leaves the previous root in force.
    EXPECT_EQ(m_server.RootDir(), m_root.string());
}

TEST_F(HttpClientTest, PipelinedRequestsAreAllAnswered)
{
    std::string one = OkAnswer("c", "text/plain", false);
    // Once the piece has been read the port is empty and Serve stops calling, so requests still
    // buffered must be answered without another arrival. The cut third request stays buffered
    // until the next call completes it.
    EXPECT_EQ(Serve({"GET /a/b/c.txt HTTP/1.1\r\n\r\nGET /a/b/c.txt HTTP/1.1\r\n\r\nGET /a/b"}),
              one + one);
    EXPECT_EQ(Serve({"/c.txt HTTP/1.1\r\n\r\n"}), one);
}

TEST_F(HttpClientTest, BodiesAreDroppedAndTheStreamStaysInStep)
{
    std::string one = OkAnswer("c", "text/plain", false);
    // The body is itself a valid request for another file. If any handling took it for a request,
    // a PNG answer would show up between the two expected ones.
    std::string fake = "GET /img.png HTTP/1.1\r\n\r\n";
    EXPECT_EQ(Serve({"GET /a/b/c.txt HTTP/1.1\r\nContent-Length: " + std::to_string(fake.size()) +
                         "\r\n\r\n" + fake.substr(0, 5),
                     fake.substr(5), "GET /a/b/c.txt HTTP/1.1\r\n\r\n"}),
              one + one);
    // A body longer than the receive buffer.
    std::string big(40000, 'x');
    EXPECT_EQ(Serve({"GET /a/b/c.txt HTTP/1.1\r\ncontent-length: 40000\r\n\r\n", big}), one);
    // Serve also stops when the port closes, so the empty queue confirms that all 40000 body bytes
    // were really consumed.
    EXPECT_TRUE(m_port.input.empty());
}

TEST_F(HttpClientTest, BodyCutByATimeOutIsStillDroppedWhenItComes)
{
    std::string one = OkAnswer("c", "text/plain", false);
    std::string fake = "GET /img.png HTTP/1.1\r\n\r\n";
    // The announced length is 30: 5 digits now and the 25 bytes of the fake request later.
    std::string head = "GET /a/b/c.txt HTTP/1.1\r\nContent-Length: " + std::to_string(5 + fake.size()) + "\r\n\r\n";
    EXPECT_EQ(Serve({head + "12345"}), "");
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_FALSE(m_port.closed);
    // The 25 outstanding bytes are dropped across two pieces, 3 and then 22. Only the request
    // behind them is answered; the one whose body timed out gets no late answer.
    EXPECT_EQ(Serve({fake.substr(0, 3), fake.substr(3) + "GET /a/b/c.txt HTTP/1.1\r\n\r\n"}), one);
}

TEST_F(HttpClientTest, OverLongHeadIsDroppedUnanswered)
{
    m_port.input.push_back("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'));
    // OnData is called directly, because the error code has to be read before another call can
    // replace it.
    m_server.OnData(&m_port, &m_client);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(Serve({}), "");
    EXPECT_FALSE(m_port.closed);
    // The rest of the long head is skipped; the next request is answered.
    EXPECT_EQ(Serve({std::string(5000, 'b') + "\r\n\r\nGET /a/b/c.txt HTTP/1.1\r\n\r\n"}),
              OkAnswer("c", "text/plain", false));

    // 16383 bytes fit.
    std::string start = "GET /a/b/c.txt HTTP/1.1\r\nX: ";
    // 28 bytes of start, 16351 of filler and the 4 closing bytes add up to 16383.
    std::string fits = start + std::string(16383 - start.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(Serve({fits}), OkAnswer("c", "text/plain", false));
    // One inserted byte makes the head 16384 bytes long, and it is dropped like the longer one.
    EXPECT_EQ(Serve({fits.substr(0, 20) + "a" + fits.substr(20)}), "");
}

TEST_F(HttpClientTest, OverLongHeadWithABodyClosesWithoutAnswer)
{
    std::string fake = "GET /img.png HTTP/1.1\r\n\r\n";
    std::string length = "Content-Length: " + std::to_string(fake.size()) + "\r\n";
    std::string longLine = "X: " + std::string(20000, 'a') + "\r\n";
    // The length header stands behind the long line, before it, or split over two reads in mixed
    // case; the last case has a chunked body. In each the connection must close, because skipping
    // only to the blank line would leave the fake request to be answered.
    const std::vector<std::string> cases[] = {
        {"GET / HTTP/1.1\r\n" + longLine + length + "\r\n" + fake},
        {"GET / HTTP/1.1\r\n" + length + longLine + "\r\n" + fake},
        // The name cut between two reads.
        {"GET / HTTP/1.1\r\n" + longLine + "conTE", "nt-length: " + std::to_string(fake.size()) + "\r\n\r\n" + fake},
        {"GET / HTTP/1.1\r\n" + longLine + "Transfer-Encoding: chunked\r\n\r\n" + fake},
    };
    for (const std::vector<std::string>& pieces : cases) {
        m_port.closed = false;
        m_server.OnConnect(&m_port, &m_client);
        // Assigning replaces whatever the previous case left unread when its port closed.
        m_port.input.assign(pieces.begin(), pieces.end());
        EXPECT_EQ(Serve({}), "") << pieces.back();
        EXPECT_TRUE(m_port.closed) << pieces.back();
    }
}

TEST_F(HttpClientTest, MalformedHeadsAreDroppedAndTheConnectionStays)
{
    EXPECT_EQ(Serve({"GET /\r\n\r\n"}), "");
    // The head is rejected for its line without a colon, yet its Content-Length still counts: were
    // "abc" left in the stream, it would run into the next request line.
    EXPECT_EQ(Serve({"GET / HTTP/1.1\r\nno colon\r\nContent-Length: 3\r\n\r\nabc"}), "");
    EXPECT_FALSE(m_port.closed);
    EXPECT_EQ(Serve({"GET /a/b/c.txt HTTP/1.1\r\nEmpty:\r\n\r\n"}), OkAnswer("c", "text/plain", false));
    // A header with nothing after the colon is valid and is stored with an empty value.
    EXPECT_EQ(m_client.headers, (std::map<std::string, std::string>{{"Empty", ""}}));
}

TEST_F(HttpClientTest, RequestsBehindAMalformedHeadInTheSameWriteAreAnswered)
{
    const std::string one = OkAnswer("c", "text/plain", false);
    const std::string get = "GET /a/b/c.txt HTTP/1.1\r\n\r\n";
    // In turn: a header without a colon, a request line without a version, an empty request line,
    // tabs in place of spaces, and an empty header name.
    for (const char* malformed : {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "GET /\r\n\r\n", "\r\n\r\n",
                                  "GET\t/\tHTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n: x\r\n\r\n"}) {
        // Exactly two answers mean that each malformed head was skipped up to its own blank line
        // and no further.
        EXPECT_EQ(Serve({malformed + get + malformed + get}), one + one) << malformed;
        EXPECT_FALSE(m_port.closed) << malformed;
    }
}

TEST_F(HttpClientTest, UnreadableFramingClosesWithoutAnswer)
{
    // An unreadable length leaves no way to find where the next request starts, so closing is the
    // only way to stay in step. The explicit size keeps the embedded NUL, at which a plain C
    // string would end.
    for (std::string head : {std::string("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
                             std::string("GET /\0 HTTP/1.1\r\n\r\n", 20)}) {
        m_port.closed = false;
        m_server.OnConnect(&m_port, &m_client);
        EXPECT_EQ(Serve({head}), "");
        EXPECT_TRUE(m_port.closed);
    }
}

TEST_F(HttpClientTest, PeerClosingInsideAHeadEndsTheRead)
{
    m_port.peerClosed = true;
    EXPECT_EQ(Serve({"GET / HTTP/1.1\r\n"}), "");
    // The reset code separates a closed peer from a slow one, which leaves ERROR_TIMEOUT.
    EXPECT_EQ(GetLastError(), WSAECONNRESET);
}

TEST_F(HttpClientTest, EmptyFileSendsItsHeadOnly)
{
    Write("empty.txt", "");
    EXPECT_EQ(Serve({"GET /empty.txt HTTP/1.1\r\n\r\n"}), OkAnswer("", "text/plain", false));
    // The port counts refused empty writes too, so a separate attempt to send the empty body would
    // make this 2.
    EXPECT_EQ(m_port.writes, 1);
}

TEST_F(HttpClientTest, HeadAndBodyGoOutInOneWrite)
{
    Write("16k.bin", std::string(16384, 'k'));
    for (const char* uri : {"/ws.config", "/a/b/c.txt", "/16k.bin"}) {
        // The port lives for the whole test, so the count starts afresh for each request.
        m_port.writes = 0;
        Serve({std::string("GET ") + uri + " HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(m_port.writes, 1) << uri;
    }
}

TEST_F(HttpClientTest, LargeFileGoesOutInBoundedPieces)
{
    std::string data(200000, '\0');
    // i * 7 alone repeats every 256 bytes, which would hide a block sent twice or out of order; i
    // / 251 shifts the pattern along the file.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);
    Write("large.bin", data);
    const std::string answer = OkAnswer(data, "application/octet-stream", true);
    EXPECT_EQ(Serve({"GET /large.bin HTTP/1.1\r\n\r\n"}), answer);
    const size_t head = answer.size() - data.size();
    // The first write carries the head together with a full piece, which makes it the largest.
    EXPECT_EQ(m_port.largestWrite, head + httpclient::kFilePiece);
    // Four writes for 200000 bytes hold only while kFilePiece lies between 50000 and 66666; a
    // change beyond that range needs a new count here.
    EXPECT_EQ(m_port.writes, 4);
    EXPECT_FALSE(m_port.closed);
}

TEST_F(HttpClientTest, LargeFileCutShortClosesTheConnection)
{
    // Once part of a body is out, nothing after it could be told apart
    // from the rest of that body.
    Write("large.bin", std::string(200000, 'l'));
    // The first write, with the head and the first piece, succeeds and the next one fails, so the
    // 200 status can no longer be turned into an error answer.
    m_port.failFromWrite = 2;
    Serve({"GET /large.bin HTTP/1.1\r\n\r\n"});
    EXPECT_TRUE(m_port.closed);
}

TEST_F(HttpClientTest, LinksThatStayInsideTheRootAreServed)
{
    fs::create_symlink(m_root / "a" / "b" / "c.txt", m_root / "absolute.txt");
    fs::create_symlink("a/b/c.txt", m_root / "relative.txt");
    fs::create_symlink("../a/b/c.txt", m_root / "a" / "up.txt");
    // The order matters: the first pass uses the connection as SetUp left it, and the cleared
    // rootFolder is not restored afterwards.
    for (const bool below : {true, false}) {
        if (!below)
            m_client.rootFolder = nullptr; // the check by real path alone
        // The first link has an absolute target, the others relative ones, and /a/up.txt climbs
        // one level without leaving the root. What counts is where a link ends, not how its target
        // is written.
        for (const char* uri : {"/absolute.txt", "/relative.txt", "/a/up.txt", "/a/b/c.txt"})
            EXPECT_EQ(Serve({std::string("GET ") + uri + " HTTP/1.1\r\n\r\n"}), OkAnswer("c", "text/plain", false))
                << uri << (below ? "" : " by real path");
    }
}
