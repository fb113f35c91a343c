#include "net/http_server.h"

#include "core/log.h"
#include "core/log_text.h"
#include "core/string_format.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"
#include "net/http_path.h"
#include "net/http_request.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/regular_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

bool SendErrorPage(httpclient& client, CPortIO& port, int code, const char* message)
{
    return client.SendError(port, code, HttpErrorPage(message, code));
}

} // namespace

void httpclient::Consume(size_t count)
{
    std::memmove(buffer.data(), buffer.data() + count, buffered - count);
    buffered -= count;
}

bool httpclient::HasRequest() const
{
    return !skippingHead && bodyLeft == 0 && buffered > 0 &&
           FindRequestHeadEnd(std::string_view(buffer.data(), buffered)) != std::string_view::npos;
}

void httpclient::BeginRequest()
{
    inRequest = buffered > 0;
    requestStart = GetTickCount();
}

// Past the request's deadline: the connection is closed, unanswered.
bool httpclient::RequestExpired()
{
    if (!inRequest || GetTickCount() - requestStart < requestTimeoutMs)
        return false;
    closeAfterAnswer = true;
    SetLastError(ERROR_TIMEOUT);
    return true;
}

// One wait and one read appending to the buffer, at most capacity bytes
// held; the wait ends at the request's deadline.
bool httpclient::Receive(CPortIO& port, size_t capacity)
{
    if (RequestExpired())
        return false;
    uint32_t wait = inRequest ? requestTimeoutMs - (GetTickCount() - requestStart) : requestTimeoutMs;
    if (!port.WaitForData(wait)) {
        uint32_t err = GetLastError();
        if (!RequestExpired())
            SetLastError(err);
        return false;
    }
    int n = port.Read(buffer.data() + buffered, unsigned(capacity - buffered));
    if (n == 0)
        SetLastError(WSAECONNRESET);
    if (n <= 0)
        return false;
    if (!inRequest) {
        inRequest = true;
        requestStart = GetTickCount();
    }
    buffered += size_t(n);
    return true;
}

// Drops bodyLeft bytes; what a failed wait leaves is dropped when it comes.
bool httpclient::DropBody(CPortIO& port)
{
    for (;;) {
        size_t here = size_t(std::min<uint64_t>(bodyLeft, buffered));
        Consume(here);
        bodyLeft -= here;
        if (bodyLeft == 0)
            return true;
        if (!Receive(port, size_t(std::min<uint64_t>(bodyLeft, buffer.size() - 1))))
            return false;
    }
}

bool httpclient::ReadRequest(CPortIO& port)
{
    if (buffer.size() < 4)
        return false;
    const size_t capacity = buffer.size() - 1;
    if (!port.IsOpen())
        return false;
    if (!inRequest)
        BeginRequest();
    if (!DropBody(port))
        return false;
    size_t end;
    for (;;) {
        std::string_view data(buffer.data(), buffered);
        end = FindRequestHeadEnd(data);
        if (skippingHead || (end == std::string_view::npos && buffered >= capacity)) {
            // A skipped head that announces a body: where it ends is lost.
            if (HeadNamesBody(data.substr(0, end))) {
                skippingHead = false;
                closeAfterAnswer = true;
                SetLastError(ERROR_MORE_DATA);
                return false;
            }
        }
        if (skippingHead) {
            if (end != std::string_view::npos) {
                Consume(end);
                skippingHead = false;
                BeginRequest();
                continue;
            }
            // Keep what could start the blank line or a header name.
            Consume(buffered - std::min(buffered, kHeadNameTail));
        } else if (end != std::string_view::npos) {
            break;
        } else if (buffered >= capacity) {
            skippingHead = true;
            Consume(buffered - kHeadNameTail);
            SetLastError(ERROR_MORE_DATA);
            return false;
        }
        if (!Receive(port, capacity))
            return false;
    }

    std::string head(buffer.data(), end);
    Consume(end);
    if (head.find('\0') != std::string::npos || !RequestBodyLength(head, bodyLeft)) {
        // Where this request ends cannot be known: nothing after it can be read.
        bodyLeft = 0;
        closeAfterAnswer = true;
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    if (!DropBody(port))
        return false;
    inRequest = false;
    if (!ParseRequestHead(head, method, uri, version, headers)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    methodCode = method == "GET" ? 1 : 0;
    return true;
}

void httpclient::OnGet(CPortIO& port)
{
    std::optional<std::string> path = MapUriToPath(uri, rootDir);
    if (!path) {
        SendErrorPage(*this, port, 404, "Not Found");
        return;
    }
    SendFile(port, *path);
}

int httpclient::OpenRootFile(CRegularFile& file, const std::string& path, const char*& refusal)
{
    CRegularFile::OpenResult opened = CRegularFile::Undecided;
    if (rootFolder && rootFolder->IsOpen())
        opened = file.OpenBelow(*rootFolder, PathBelowRoot(path, rootDir));
    if (opened == CRegularFile::Undecided) {
        // The path itself, and where it leads once every link is resolved.
        opened = file.Open(path);
        if (opened == CRegularFile::NotFound) {
            // Through a link that leads out of the root, not even whether a
            // file exists is told.
            std::error_code ec;
            std::string real = std::filesystem::weakly_canonical(path, ec).string();
            if (ec || !IsPathBelow(real, realRoot)) {
                refusal = "Not Found";
                return 404;
            }
        } else if (opened == CRegularFile::Opened && !IsPathBelow(file.RealPath(), realRoot)) {
            refusal = "Not Found";
            return 404;
        }
    }
    if (opened == CRegularFile::NotFound) {
        refusal = "Page Not Be Found";
        return 404;
    }
    if (opened != CRegularFile::Opened || !file.IsRegular()) {
        refusal = "Forbidden open file error";
        return 403;
    }
    return 0;
}

size_t httpclient::StartAnswer(const std::string& extension, uint64_t length, size_t bodyRoom)
{
    const char* type = MimeTypeOf(extension);
    respHeaders["Server"] = "myserver";
    respHeaders["Content-Length"] = StringFormat("%llu", (unsigned long long)length);
    respHeaders["Content-Type"] = type ? type : "application/octet-stream";
    if (!type || std::strcmp(type, "image/png") == 0 || std::strcmp(type, "image/jpeg") == 0)
        respHeaders["Cache-Control"] = "max-age=36000";
    const std::string head =
        FormatResponseHead(200, "OK", respHeaders, {"Server", "Cache-Control", "Content-Type", "Content-Length"});
    if (answer.size() < head.size() + bodyRoom)
        answer.resize(head.size() + bodyRoom);
    std::memcpy(answer.data(), head.data(), head.size());
    return head.size();
}

bool httpclient::SendFile(CPortIO& port, const std::string& path)
{
    // The head and the body (or the first piece of a large file) go out in
    // one write.
    std::string key = InMemoryKey(path, rootDir);
    if (memFiles) {
        auto it = memFiles->find(key);
        if (it != memFiles->end()) {
            const std::vector<uint8_t>& body = it->second;
            const size_t head = StartAnswer(InMemoryKeyExtension(key), body.size(), body.size());
            std::copy(body.begin(), body.end(), answer.begin() + ptrdiff_t(head));
            return port.Write(answer.data(), unsigned(head + body.size()));
        }
    }

    CRegularFile file;
    const char* refusal = nullptr;
    if (int code = OpenRootFile(file, path, refusal))
        return SendErrorPage(*this, port, code, refusal);
    const uint64_t size = file.Size();
    size_t piece = size_t(std::min<uint64_t>(size, kFilePiece));
    const size_t head = StartAnswer(FilePathExtension(path), size, piece);
    if (!file.ReadAt(0, answer.data() + head, piece))
        return SendErrorPage(*this, port, 403, "Forbidden read file error");
    if (!port.Write(answer.data(), unsigned(head + piece)))
        return false;
    // The rest of a large file is sent from the file itself: a peer that
    // reads slowly holds none of it here.
    if (size > piece && !port.WriteFile(file, piece, size - piece)) {
        // Cut short (the file got shorter than its head said, or the write
        // failed): nothing after it could be told apart from the body.
        closeAfterAnswer = true;
        return false;
    }
    return true;
}

bool httpclient::SendError(CPortIO& port, int code, const std::string& page)
{
    if (!page.empty()) {
        respHeaders["Content-Type"] = "text/html";
        respHeaders["Content-Length"] = StringFormat("%u", page.size());
    }
    respHeaders["Connection"] = "close";
    closeAfterAnswer = true;
    std::string answer =
        FormatResponseHead(code, "ERROR", respHeaders, {"Content-Length", "Content-Type", "Connection"});
    answer += page;
    return port.Write(answer.data(), unsigned(answer.size()));
}

CHttpServer::~CHttpServer()
{
    // The connections read the web root and the in-memory files: close them
    // before those go.
    Close();
}

bool CHttpServer::SetRootDir(const wchar_t* path)
{
    std::wstring expanded = ExpandEnvVars(std::wstring(path));
    std::string narrow = WideToUtf8Lossy(expanded);
    std::error_code ec;
    if (!std::filesystem::exists(narrow, ec)) {
        LogPrintf(L"ERROR: %s Folder not exist\n", LogText(expanded));
        return false;
    }
    m_rootDir = narrow;
    // Not a folder (a file as the root): every path is then checked by name.
    m_rootFolder.Open(m_rootDir);
    return true;
}

void CHttpServer::AddMemoryFile(const std::string& key, std::vector<uint8_t> bytes)
{
    m_memFiles[key] = std::move(bytes);
}

bool CHttpServer::Open(int port)
{
    return Listen(port) && StartAccepting();
}

bool CHttpServer::Listen(int port)
{
    m_listener.SetName(WStringFormat(L"Server:%d", port));
    return m_listener.OpenSpec(WStringFormat(L"%d:server", uint16_t(port)).c_str());
}

bool CHttpServer::StartAccepting()
{
    bool installed = m_listener.SetAsyncRead(
        [this](CPortIO* listener, void* context) { OnAccept(listener, context); }, nullptr);
    if (!installed)
        LogPrintf(L"FAIL install OnAccept: %d\n", GetLastError());
    return installed;
}

void CHttpServer::OnConnect(CPortIO*, void* context)
{
    httpclient& client = *static_cast<httpclient*>(context);
    client.buffer.assign(httpclient::kBufferSize, 0);
    client.headers.clear();
    client.methodCode = 0;
    client.rootDir = m_rootDir;
    client.respHeaders.clear();
    client.memFiles = &m_memFiles;
    client.buffered = 0;
    client.skippingHead = false;
    client.bodyLeft = 0;
    client.closeAfterAnswer = false;
    client.betweenRequests = true;
    client.requestTimeoutMs = m_requestTimeoutMs;
    client.inRequest = false;
    client.rootFolder = &m_rootFolder;
    client.realRoot = ResolvePath(m_rootDir);
}

void CHttpServer::OnData(CPortIO* port, void* context)
{
    httpclient& client = *static_cast<httpclient*>(context);
    struct Returning {
        httpclient& c;
        ~Returning() { c.betweenRequests = c.IsBetweenRequests(); }
    } returning{client};
    do {
        if (!client.ReadRequest(*port)) {
            if (client.closeAfterAnswer) {
                port->Close();
                return;
            }
            continue; // a malformed head is dropped; what follows may be whole
        }
        if (g_LogFlags & TRACE_HTTPSERVER)
            LogPrintf(L"%s %s\n", LogText(client.method), LogText(client.uri));
        client.respHeaders.clear();
        if (client.methodCode == 1)
            client.OnGet(*port);
        else
            SendErrorPage(client, *port, 400, "Metod Not Supported");
        if (client.closeAfterAnswer) {
            port->Close();
            return;
        }
    } while (client.HasRequest());
}
