#include "app/wmain.h"

#include "core/utf_convert.h"
#include "platform/std_descriptors.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    OpenMissingStandardDescriptors();
    // An argument that is no UTF-8 keeps its valid characters: such a path
    // then names no file, and start-up says so.
    std::vector<std::wstring> wide;
    for (int i = 0; i < argc; ++i)
        wide.push_back(Utf8ToWideLossy(argv[i]));
    std::vector<wchar_t*> wargv;
    for (std::wstring& w : wide)
        wargv.push_back(w.data());
    wargv.push_back(nullptr);
    return wmain(argc, wargv.data());
}
