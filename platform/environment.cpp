/*
 * Copies an environment variable out, keeping unset apart from set but empty.
 */
#include "platform/environment.h"

#include <cstdlib>

std::optional<std::string> GetEnvVar(const char* name)
{
    if (!name)
        return std::nullopt;
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}
