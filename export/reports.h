// The six XLSX reports of the analysis results. Each copies its template
// "template/<kind>.xlsx" below the configuration's "WebRootDir" to output (a
// name below the web root, '/' separated) and fills cells of the copy's
// worksheet "Sheet1". True when the workbook was saved; otherwise error
// holds "Template file <template> not found", "OpenXLSX: " and the reason,
// or "OpenXLSX ERROR". The output's folder must exist.
#pragma once

#include <string>

class COrvaneMinicrate;

// rms[ch] of slot s in column 'A' + s, row ch + 1 (A1 to I64).
bool ExportRms(COrvaneMinicrate& engine, const std::string& output, std::string& error);
// rms[ch] of slot s in column A, row 64 s + ch + 1 (A1 to A576).
bool ExportRmsA(COrvaneMinicrate& engine, const std::string& output, std::string& error);
// avg[ch] of slot s in column 'A' + s, row ch + 1.
bool ExportMedia(COrvaneMinicrate& engine, const std::string& output, std::string& error);
// Trace t in column 'A' + t: "brd%d ch%d", then its samples (the frozen copy
// while stop_live is set).
bool ExportWave(COrvaneMinicrate& engine, const std::string& output, std::string& error);
// Trace t in columns 'A' + 2t and 'B' + 2t: "adc val" and "brd%d ch%d", then
// every ADC value from the lowest to the highest counted one with its count.
bool ExportHistog(COrvaneMinicrate& engine, const std::string& output, std::string& error);
// Trace t in columns 'A' + 2t and 'B' + 2t: "freq" and "brd%d ch%d", then
// each bin's frequency and the averaged spectrum.
bool ExportFft(COrvaneMinicrate& engine, const std::string& output, std::string& error);
