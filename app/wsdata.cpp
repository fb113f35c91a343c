/*
 * Builds a client's display context in two steps: the constructor makes the plots with their
 * canvases, and OnClientConnect later ties them to the engine.
 */
#include "app/wsdata.h"

#include "acquisition/orvane_minicrate.h"
#include "net/websocket.h"
#include "plot/canvas.h"

#include <memory>

namespace {

// The receive buffer of a client connection: room for the largest command
// document the page sends.
constexpr size_t kClientReceiveBuffer = 0x200000;

std::shared_ptr<libimg::containerbase> NewCanvas(size_t plot)
{
    return std::make_shared<libimg::canvas>((std::string(wsdata::kPlotNames[plot]) + "_canvas").c_str());
}

} // namespace

wsdata::wsdata()
    : plots{{NewCanvas(PLOT_TRG), kPlotNames[PLOT_TRG]},
            {NewCanvas(PLOT_CF), kPlotNames[PLOT_CF]},
            {NewCanvas(PLOT_HISTOG1), kPlotNames[PLOT_HISTOG1]},
            {NewCanvas(PLOT_HISTOG2), kPlotNames[PLOT_HISTOG2]},
            {NewCanvas(PLOT_FFT), kPlotNames[PLOT_FFT]},
            {NewCanvas(PLOT_WAVE), kPlotNames[PLOT_WAVE]},
            {NewCanvas(PLOT_AVG), kPlotNames[PLOT_AVG]},
            {NewCanvas(PLOT_RMS), kPlotNames[PLOT_RMS]},
            {NewCanvas(PLOT_RMSALL), kPlotNames[PLOT_RMSALL]}}
{
}

void OnClientConnect(COrvaneMinicrate* minicrate, lib::shared_recursive_mutex* applock,
                     CPortIO_WebSocket<wsdata>* connection)
{
    connection->ReceiveBuffer().resize(kClientReceiveBuffer);
    wsdata& d = connection->Data();
    d.minicrate = minicrate;
    d.json = COrvaneMinicrate::MakeDisplayJson();
    // Fills a member of the document assigned just above, so the two lines cannot change places.
    minicrate->FillDisplay(d.json.GetAt("display"));
    d.applock = applock;
    // Comes last because it reads the engine through d.minicrate, which is null until set above.
    initPlots(d);
}
