#include <cstdio>

int main()
{
    std::printf("Tovrin %s\n", TOVRIN_VERSION);
    return 0;
}
