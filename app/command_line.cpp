/*
 * Quotes single arguments for a command line, splits such a line back into its arguments, and
 * starts the program it names. Quoting and splitting must keep to one rule: a change to the
 * separators or the backslash counting in one has to be matched in the other. Starting a program
 * splits the line, turns each argument into UTF-8 and hands the list to SpawnProcess.
 */
#include "app/command_line.h"

#include "core/utf_convert.h"
#include "platform/process.h"

#include <exception>

namespace {

bool IsSeparator(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\r';
}

} // namespace

std::wstring QuoteArgument(const std::wstring& argument)
{
    // An empty argument needs its quotes, or it would vanish between separators. Backslashes alone
    // need none: C:\dir passes as it is.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\r\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // The run of backslashes waits until the next character shows its meaning. One before a
        // quote becomes three, which the splitter reads back as one backslash and a literal quote.
        if (c == L'"')
            out.append(2 * backslashes + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    out += L'"';
    return out;
}

std::vector<std::wstring> SplitCommandLine(const std::wstring& line)
{
    std::vector<std::wstring> args;
    std::wstring current;
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size();) {
        const wchar_t c = line[i];
        if (!quoted && IsSeparator(c)) {
            if (inArgument)
                args.push_back(std::move(current));
            // A moved-from string has no specified content, so it is emptied before the next
            // argument.
            current.clear();
            inArgument = false;
            ++i;
            continue;
        }
        // Set before the character is looked at, so that a bare pair of quotes yields an empty
        // argument.
        inArgument = true;
        if (c == L'\\') {
            size_t n = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++n;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                current.append(n / 2, L'\\');
                // After an even run the quote is left in place, and the next round takes it as
                // opening or closing.
                if (n % 2) {
                    current += L'"';
                    ++i;
                }
            } else {
                current.append(n, L'\\');
            }
            continue;
        }
        if (c == L'"')
            quoted = !quoted;
        else
            current += c;
        ++i;
    }
    if (inArgument)
        args.push_back(std::move(current));
    return args;
}

bool StartProcess(const std::wstring& commandLine, bool detached)
{
    std::vector<std::string> args;
    try {
        for (const std::wstring& a : SplitCommandLine(commandLine)) {
            std::string narrow;
            WideToUtf8(a.c_str(), narrow);
            args.push_back(std::move(narrow));
        }
    } catch (const std::exception&) {
        return false; // a text that is no Unicode names no program
    }
    return SpawnProcess(args, detached);
}
