// Small text and folder helpers: case-insensitive comparison, splitting,
// %NAME% expansion, the wide number reader and folder listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Same length and equal characters after folding A-Z only.
bool StrIEqual(const std::string& a, const char* b);
bool WStrIEqual(const std::wstring& a, const wchar_t* b);

// n separators give n + 1 parts; dropEmpty removes the empty ones.
std::vector<std::string> Split(const char* text, char separator, bool dropEmpty = false);
std::vector<std::wstring> SplitW(const wchar_t* text, wchar_t separator);

// Replaces every %NAME% by the variable's value (empty when unset), values
// included; stops after a bounded number of substitutions.
std::string ExpandEnvVars(const std::string& text);
std::wstring ExpandEnvVars(const std::wstring& text);

// Reads a decimal or 0x-hexadecimal integer; widthClass (optional) is 4 for
// 5 or more hexadecimal digits, 2 for 3 or 4, else 1.
int64_t ParseNumberW(const wchar_t* text, uint32_t* widthClass = nullptr);

// The names of a folder's entries; -1 (and no names) when it does not exist.
// A folder that cannot be listed throws std::filesystem::filesystem_error.
int ListFolderFiles(const wchar_t* folder, std::vector<std::wstring>& names);
int ListFolderFilesA(const char* folder, std::vector<std::string>& names);
