#pragma once

// HTTP Basic authentication for the live view.

#include <string>
#include <string_view>

#include "recv/core/result.h"

namespace camcast::recv {

// The "user:password" on the first line of path (a trailing CR is dropped).
// Fails with a one-line message when the file cannot be read or that line is
// not of that form, or its password is empty (anyone would pass).
result<std::string> readCredentialsFile(const std::string& path);

// A warning line when users other than the owner can read the credentials
// file at path (its group or everyone); empty when they cannot.
std::string credentialsFileWarning(const std::string& path);

// Whether an Authorization header value ("Basic <base64>") carries exactly
// credentials. The comparison takes the same time wherever the first
// difference lies.
bool basicAuthOk(std::string_view authorization, std::string_view credentials);

// Strict base64 (RFC 4648, padding required); false on anything else.
bool base64Decode(std::string_view in, std::string& out);

}  // namespace camcast::recv
