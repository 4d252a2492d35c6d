// The operating-system text of the start banner.
#pragma once

#include <string>

// Product name, edition and service-pack part; "" when the version cannot be read.
std::string GetWindowsVersionString();
