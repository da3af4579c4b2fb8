#pragma once

#include <cstdio>
#include <functional>
#include <string>

// The settings of camcast@NAME.service: the unit reads NAME.conf into its
// environment and builds camcast's command line from it. Every value is
// checked here first (camcast --service-check FILE, the unit's
// ExecStartPre=), so that a bad one stops the service with a line that says
// which, rather than becoming some other number on the command line.

// Looks a setting up; false when it is not set at all.
using setting_lookup = std::function<bool(const char* key, std::string& value)>;

// Checks every setting. Writes one line to err for each bad or missing one,
// naming the file (for the reader; it is not read here), the key, the value
// and what is allowed. Returns the exit status: 0 when all are good, else 1.
int serviceCheck(const char* file, const setting_lookup& lookup, FILE* err);

// The same, with the settings from the process environment.
int serviceCheckEnvironment(const char* file, FILE* err);
