// XML of the package's parts through pugixml: parsing that keeps the text
// as it stands, and names matched by namespace rather than by prefix.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace xlsx::detail {

// The part's XML; xlsx::Error naming the part when it is not well formed.
void ParseXml(pugi::xml_document& doc, const std::string& text, const std::string& partName);
// Appends the node and its subtree as XML.
void AppendNodeXml(std::string& out, pugi::xml_node node);
// Appends text escaped for element content, or for a quoted attribute value
// (where line ends and tabs become character references, so they survive).
void AppendEscaped(std::string& out, std::string_view text, bool attribute);
// Appends " name=\"value\"" for each attribute but the one named skip.
void AppendAttributes(std::string& out, pugi::xml_node node, std::string_view skip = {});

std::string_view LocalName(std::string_view qualifiedName);
std::string_view Prefix(std::string_view qualifiedName);
// The namespace URI bound to prefix ("" is the default namespace) at node,
// or empty when none is.
std::string_view NamespaceOf(pugi::xml_node node, std::string_view prefix);
// An element of that local name in one of the namespaces.
bool IsElement(pugi::xml_node node, std::string_view localName,
               std::initializer_list<std::string_view> namespaces);
// The first child element of that local name (any prefix).
pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view localName);
// The value of the attribute of that local name in one of the namespaces,
// or nullptr.
const char* AttributeIn(pugi::xml_node node, std::string_view localName,
                        std::initializer_list<std::string_view> namespaces);

}  // namespace xlsx::detail
