#include "app/binary_commands.h"

#include "acquisition/orvane_minicrate.h"
#include "core/data_writer.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/page_turns.h"
#include "net/websocket.h"

#include <exception>
#include <initializer_list>
#include <string>

namespace {

// The request's code with bit 7 set.
constexpr uint8_t kBinJsonReply = 0x86;

std::string MenuOf(const CJson& cmd)
{
    const CJson& menu = cmd.GetAt("menusel");
    return menu.type == CJson::JSON_STRING ? std::string(menu) : std::string();
}

// False when a plot refused its command (it logged why and cleared its
// members); the plots after it are left as they were.
bool Answer(wsdata& d, std::initializer_list<size_t> plots, const CJson& cmd)
{
    for (size_t i : plots)
        if (!d.plots[i].onjson(cmd, d.json))
            return false;
    return true;
}

void Invalidate(wsdata& d, std::initializer_list<size_t> plots)
{
    for (size_t i : plots)
        d.plots[i].invalidate(d.json);
}

// Of the two views of the RMS element, the engine's one_plot flag picks the
// one that answers; the other is redrawn whole when its turn comes.
bool AnswerNoiseView(wsdata& d, const CJson& cmd)
{
    const bool allBoards = d.minicrate->one_plot;
    const size_t answering = allBoards ? wsdata::PLOT_RMSALL : wsdata::PLOT_RMS;
    const size_t other = allBoards ? wsdata::PLOT_RMS : wsdata::PLOT_RMSALL;
    if (!Answer(d, {wsdata::PLOT_HISTOG1, wsdata::PLOT_HISTOG2, wsdata::PLOT_FFT, wsdata::PLOT_WAVE,
                    wsdata::PLOT_AVG, answering}, cmd))
        return false;
    d.plots[other].invalidateaxes();
    return true;
}

std::vector<unsigned char> Refused()
{
    LogPrintf(L"ERROR binjson: a plot command failed, the request is not answered\n");
    return {};
}

std::vector<unsigned char> BinJson(const CDataView& message, wsdata& d)
{
    CDataView body(message.data, message.offset, message.length);
    body.pos = 1;
    CJson cmd;
    if (!cmd.FromBin(body, kBinJsonMaxValues)) {
        LogPrintf(L"CmdJson parser ERROR:\n%s\n", LogText(cmd.error));
        return {};
    }
    const std::string menu = MenuOf(cmd);
    d.minicrate->FillDisplay(d.json.GetAt("display"));

    if (menu == "menuTrigger" || menu == "print") {
        if (!Answer(d, {wsdata::PLOT_TRG, wsdata::PLOT_CF}, cmd))
            return Refused();
    } else {
        Invalidate(d, {wsdata::PLOT_TRG, wsdata::PLOT_CF});
    }
    if (menu == "menu_noise2" || menu == "print") {
        if (!AnswerNoiseView(d, cmd))
            return Refused();
    } else {
        Invalidate(d, {wsdata::PLOT_HISTOG1, wsdata::PLOT_HISTOG2, wsdata::PLOT_FFT, wsdata::PLOT_WAVE,
                       wsdata::PLOT_AVG, wsdata::PLOT_RMSALL, wsdata::PLOT_RMS});
    }

    std::vector<unsigned char> reply;
    CDataWriter out(reply);
    out.WriteUint8(kBinJsonReply);
    d.json.tobin(out);
    reply.resize(out.pos);
    return reply;
}

} // namespace

std::vector<unsigned char> CmdBinJson(CDataView& view, unsigned long& /*pos: the message is read from byte 1*/,
                                      CPortIO_WebSocket<wsdata>* connection)
{
    try {
        return BinJson(view, connection->Data());
    } catch (const std::exception& e) {
        LogPrintf(L"ERROR binjson: %s\n", LogText(e.what()));
    } catch (...) {
        LogPrintf(L"ERROR binjson: unknown exception\n");
    }
    return {};
}

std::vector<unsigned char> CmdBinJsonInPageTurn(CDataView& view, unsigned long& pos,
                                                CPortIO_WebSocket<wsdata>* connection)
{
    // Drawing and answering only: the reply goes out after the turn. The
    // reader stays in the program's own policy, as its connection's
    // commands run on it.
    const PageTurns::Turn turn(ThePageTurns());
    return CmdBinJson(view, pos, connection);
}
