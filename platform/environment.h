// Reading the process environment.
#pragma once

#include <optional>
#include <string>

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> GetEnvVar(const char* name);
