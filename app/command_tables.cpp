#include "app/command_tables.h"

#include "app/binary_commands.h"
#include "app/text_commands.h"

// The help listing shows the rows in this order, each as its name, a blank
// and its help text: the texts are what the operator reads, blanks included.
const TxtCommand<wsdata> CMD_TABLE_TXT[] = {
    {0, "Start", CmdStart, "<run number> : Start Run"},
    {0, "Stop", CmdStop, ": Stop Run"},
    {0, "Set", CmdSet, "<param> <value> : set parameter"},
    {0, "Save", CmdSave, ": Save configuration"},
    {0, "Version", CmdVersion, ": print version app"},
    {0, "help", CmdHelp, " [param]: print commands help or param list"},
    {0, "Log", CmdLog, " : Read App Log"},
    {0, "ConsoleLog", CmdConsoleLog,
     "<0/1> [<flags> <level>] :Enable Log on console flags (bit0=TRACE_SOCKET, bit1=TRACE_WEBSOKET, "
     "bit2=TRACE_HTTPSERVER, bit3=TRACE_FREETYPE) level: 0=error, 1=warning, 2=info"},
    {0, "ExportData", CmdExportData, "<id> :Export data"},
    {0, "Resume", CmdResume, " : Resume Link error"},
    {0, "About", CmdAbout, " : About Program"},
    {0, "ReadRegs", CmdReadRegs, " : Read all Regs"},
    {0, "FirmUpdate", FirmUpdate, "<board> <filename>: Update STD FPGA Firmware"},
    {0, "ArmTrigger", CmdArmTrigger, " : Arm Trigger"},
    {0, nullptr, nullptr, "ERROR: Invalid Command"},
};

const BinCommand<wsdata, unsigned char> CMD_TABLE_BIN[] = {
    {0x06, CmdBinJsonInPageTurn, "<binjson> : Json Command"},
    {0, nullptr, nullptr},
};
