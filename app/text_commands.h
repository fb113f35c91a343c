// The text command handlers. Each gets the message's words (the command word
// first, as typed), its row's help text and the sending connection, whose
// display context leads to the engine and the app-wide lock; it returns the
// reply ("OK", a "Done " line, a text, or "ERROR: <code>, <text>"). An empty
// reply sends nothing.
#pragma once

#include "app/wsdata.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

template <class T>
class CPortIO_WebSocket;

using CmdArgs = std::vector<std::string>;
using CmdConnection = CPortIO_WebSocket<wsdata>;

inline constexpr char kVersionText[] = "V3.5-30-ga102182";
inline constexpr char kInvalidArgument[] = "ERROR: 100, invalid argument";
inline constexpr char kFirmwareUpdating[] = "ERROR: 110, Firmware Updating";

// The handlers that reach the boards: reply runs with the app-wide lock held
// shared, which is never waited for. Only a firmware update holds it
// exclusively, and then the answer is kFirmwareUpdating at once, whatever
// the arguments.
std::string WithAppLockShared(CmdConnection* connection,
                              const std::function<std::string(COrvaneMinicrate& engine)>& reply);

// Information (cmd_information.cpp); none takes a lock.
std::string CmdVersion(CmdArgs& args, const char* help, CmdConnection* connection);
// help param / help set: the parameter list of Set.
std::string CmdHelp(CmdArgs& args, const char* help, CmdConnection* connection);
// The current log file, every byte 0x7F shown as '.'.
std::string CmdLog(CmdArgs& args, const char* help, CmdConnection* connection);
// ConsoleLog <0/1> [<flags> <level>]: the console echo of the log, the trace
// flags (bit 0 TRACE_SOCKET ... bit 3 TRACE_FREETYPE) and the log level.
std::string CmdConsoleLog(CmdArgs& args, const char* help, CmdConnection* connection);
std::string CmdAbout(CmdArgs& args, const char* help, CmdConnection* connection);
// "BRD <node> read OK|FAIL" per board in slot order, each board named by its
// CONET node; empty (nothing sent) without a board. App-wide lock.
std::string CmdReadRegs(CmdArgs& args, const char* help, CmdConnection* connection);

// Run control (cmd_run_control.cpp). All but ArmTrigger hold the app-wide
// lock; Start, Stop and Resume also take turns (RunControlTurn), so no two
// of them overlap.
// The turn of Start, Stop and Resume, taken inside the app-wide lock held
// shared. A firmware update takes it alone to look at the run and the boards
// while none of them changes what it sees.
std::mutex& RunControlTurn();
// Start <run number>: the run number set, every board armed in slot order,
// the crate started through slot 0; OK once a board reports RUN.
std::string CmdStart(CmdArgs& args, const char* help, CmdConnection* connection);
// Stop: the end of run to the crate; OK once no board reports READY or RUN,
// the run number then counted up.
std::string CmdStop(CmdArgs& args, const char* help, CmdConnection* connection);
// Set <param> <value>: one setting of the engine ("Done <param> <value>").
std::string CmdSet(CmdArgs& args, const char* help, CmdConnection* connection);
// Save: the boards' settings into the configuration file.
std::string CmdSave(CmdArgs& args, const char* help, CmdConnection* connection);
// Resume: every board reopened and reprogrammed after a link error.
std::string CmdResume(CmdArgs& args, const char* help, CmdConnection* connection);
// Arms the trigger view again: clears the trigger model's found flag.
std::string CmdArmTrigger(CmdArgs& args, const char* help, CmdConnection* connection);

// Export (cmd_export.cpp).
// ExportData <id>: the report of that kind (rms, rmsA, media, wave, fft,
// histog) into "out/<id>_<connection id>.xlsx" below the web root; "Done "
// and that name, or "ERROR: 104," and the report's error.
std::string CmdExportData(CmdArgs& args, const char* help, CmdConnection* connection);

// Firmware update (cmd_firm_update.cpp). FirmUpdate <board> <filename>
// writes the image file into the board's configuration flash, holding the
// app-wide lock exclusively and the acquisition thread parked; progress
// texts go to the connection meanwhile, the reply at the end. An update
// that is refused never holds the lock exclusively.
std::string FirmUpdate(CmdArgs& args, const char* help, CmdConnection* connection);
