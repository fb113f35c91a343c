// An argument vector of wide texts, as wmain receives it.
#pragma once

#include <string>
#include <vector>

// Owns the texts and a null-terminated array of pointers into them, valid only while the object
// lives; a copied array would still point into the source's texts, so copying is off.
class WideArgs {
public:
    explicit WideArgs(std::vector<std::wstring> args) : m_args(std::move(args))
    {
        for (std::wstring& a : m_args)
            m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
    }
    WideArgs(const WideArgs&) = delete;
    WideArgs& operator=(const WideArgs&) = delete;

    int argc() const { return int(m_args.size()); }
    wchar_t** argv() { return m_argv.data(); }

private:
    std::vector<std::wstring> m_args;
    std::vector<wchar_t*> m_argv;
};
