/*
 * Checks the text of a response head, the built-in error page and the lookup of a content type by
 * extension. The expected values are literal text or exact sizes, so a change to a line end, a
 * header's place or the page template shows up here.
 */
#include "net/http_response.h"

#include <gtest/gtest.h>

#include <string>

TEST(FormatResponseHead, HeadersInTheGivenOrder)
{
    // The order list decides both order and selection: Unlisted is left out because the list lacks
    // it, and Cache-Control because the map does.
    HttpHeaders headers{{"Content-Length", "5"}, {"Server", "myserver"}, {"Unlisted", "x"},
                        {"Content-Type", "text/html"}};
    EXPECT_EQ(FormatResponseHead(200, "OK", headers,
                                 {"Server", "Cache-Control", "Content-Type", "Content-Length"}),
              "HTTP/1.1 200 OK\r\nServer: myserver\r\nContent-Type: text/html\r\n"
              "Content-Length: 5\r\n\r\n");
    EXPECT_EQ(FormatResponseHead(404, "ERROR", {}, {"Connection"}), "HTTP/1.1 404 ERROR\r\n\r\n");
}

TEST(HttpErrorPage, TemplateWithMessageAndCode)
{
    std::string page = HttpErrorPage("Not Found", 404);
    // The page is a fixed 320 bytes plus message and code: 320 + 9 + 3 = 332.
    EXPECT_EQ(page.size(), 324u - 4 + 9 + 3);
    EXPECT_EQ(page.substr(0, 17), "\n<!DOCTYPE html>\n");
    EXPECT_NE(page.find("                <h1>Oops! Not Found</h1>\n"
                        "                <p>Sorry ERROR 404.</p>\n"),
              std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    EXPECT_EQ(HttpErrorPage("Metod Not Supported", 400).size(), 324u - 4 + 19 + 3);
}

TEST(MimeTypeOf, ExactExtensions)
{
    struct Case {
        const char* ext;
        const char* type;
    };
    const Case cases[] = {
        {".js", "application/javascript"}, {".pdf", "application/pdf"},
        {".gz", "application/gzip"},       {".xml", "application/xml"},
        {".html", "text/html"},            {".htm", "text/html"},
        {".css", "text/css"},              {".txt", "text/plain"},
        {".png", "image/png"},             {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},           {".json", "application/json"},
        {".CSS", nullptr},                 {".config", nullptr},
        {"", nullptr},                     {"css", nullptr},
    };
    // The lookup needs the leading dot and exact case; anything else gives a null pointer.
    for (const Case& c : cases) {
        const char* type = MimeTypeOf(c.ext);
        if (c.type)
            EXPECT_STREQ(type, c.type) << c.ext;
        else
            EXPECT_EQ(type, nullptr) << c.ext;
    }
}
