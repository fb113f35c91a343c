// The texts of HTTP answers: status line and header lines in a fixed order,
// the error page, and the content type of a file extension.
#pragma once

#include <initializer_list>
#include <string>
#include <unordered_map>

using HttpHeaders = std::unordered_map<std::string, std::string>;

// "HTTP/1.1 <code> <status>\r\n", one "name: value\r\n" line for every
// name of order that headers holds, in that order, then "\r\n".
std::string FormatResponseHead(int code, const char* status, const HttpHeaders& headers,
                               std::initializer_list<const char*> order);

// The HTML error page with its message and status code.
std::string HttpErrorPage(const char* message, int code);

// The content type of an extension (with its dot, compared exactly), or
// null when it is not one the server knows.
const char* MimeTypeOf(const std::string& extension);
