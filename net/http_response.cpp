/*
 * Builds the text parts of an HTTP answer without sending anything. The status line and chosen
 * headers come out as one string ending in the blank line, so a caller can append the body
 * directly. The error page and the content type are made separately, and the caller puts them into
 * the headers and body. The functions share no changing state.
 */
#include "net/http_response.h"

#include "core/string_format.h"

#include <map>

std::string FormatResponseHead(int code, const char* status, const HttpHeaders& headers,
                               std::initializer_list<const char*> order)
{
    std::string head = StringFormat("HTTP/1.1 %d %s\r\n", code, status);
    // The map has no order of its own, so this list fixes it. A header missing from the list is
    // not sent, even when the map holds it.
    for (const char* name : order) {
        auto it = headers.find(name);
        if (it == headers.end())
            continue;
        head += it->first;
        head += ": ";
        head += it->second;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::string HttpErrorPage(const char* message, int code)
{
    // This is a format string: a literal percent sign added to the style would have to be written
    // twice.
    static const char kTemplate[] =
        "\n<!DOCTYPE html>\n<head>\n    <style>\n        .content {\n          max-width: 500px;\n"
        "          margin: auto;\n          text-align: center;\n        }\n    </style>\n</head>\n"
        "<html>\n    <body>\n        <div class=\"content\">\n                <h1>Oops! %s</h1>\n"
        "                <p>Sorry ERROR %d.</p>\n        </div>\n    </body>\n</html>\n";
    return StringFormat(kTemplate, message, code);
}

const char* MimeTypeOf(const std::string& extension)
{
    static const std::map<std::string, const char*> kTypes = {
        {".js", "application/javascript"},
        {".pdf", "application/pdf"},
        {".gz", "application/gzip"},
        {".xml", "application/xml"},
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".txt", "text/plain"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".json", "application/json"},
        // The reports: without a type of their own they would go out with
        // max-age, and a report asked for again would come from the
        // browser's cache, the old one.
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    };
    // The lookup is case-sensitive: ".png" gives "image/png", while ".PNG" gives null.
    auto it = kTypes.find(extension);
    return it == kTypes.end() ? nullptr : it->second;
}
