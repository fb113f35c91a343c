/*
 * Wraps pugixml for parts that are read, changed in places and written back. ParseXml fills the
 * tree, the Append functions add pieces of XML to a growing string, and the lookup functions match
 * names by namespace whatever prefix the file uses. AppendNodeXml copies a whole node, while
 * AppendAttributes and AppendEscaped serve callers that build a tag themselves. Text views and
 * pointers returned by the lookups point into the tree or the name passed in, so they must not
 * outlive it.
 */
#include "export/xlsx_xml.h"

#include "export/xlsx.h"

namespace xlsx::detail {

namespace {

// Whitespace, line ends and character references exactly as written, so
// what the layer does not edit reads back as it was.
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                 pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_ws_pcdata;

// Lets pugixml print straight into a string; its pieces are appended, so what out already holds
// stays.
struct StringWriter : pugi::xml_writer {
    std::string& out;
    explicit StringWriter(std::string& o) : out(o) {}
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

// The parser works on its own copy, so text may go away afterwards. The part name is there for the
// error message.
void ParseXml(pugi::xml_document& doc, const std::string& text, const std::string& partName)
{
    const pugi::xml_parse_result result =
        doc.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_auto);
    if (!result)
        throw Error(partName + ": " + result.description() + " at offset " + std::to_string(result.offset));
    // Written back as UTF-8 whatever it was read as.
    pugi::xml_node decl = doc.first_child();
    // Only a stated encoding is changed, to agree with what AppendNodeXml prints. A declaration
    // without one already means UTF-8.
    if (decl.type() == pugi::node_declaration && decl.attribute("encoding"))
        decl.attribute("encoding").set_value("UTF-8");
}

// Raw format adds no indentation or line breaks, which would otherwise pile up beside the white
// space kept from the source.
void AppendNodeXml(std::string& out, pugi::xml_node node)
{
    StringWriter writer(out);
    node.print(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
}

// Tabs and line feeds are escaped only in attributes, where a reader would turn them into spaces.
// A carriage return is escaped everywhere, because a reader would take it for a line end.
void AppendEscaped(std::string& out, std::string_view text, bool attribute)
{
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = attribute ? "&quot;" : nullptr; break;
        case '\t': entity = attribute ? "&#9;" : nullptr; break;
        case '\n': entity = attribute ? "&#10;" : nullptr; break;
        case '\r': entity = "&#13;"; break;
        default: break;
        }
        if (entity) {
            // Copies the run of plain text since the last entity: for "a&b", "a" goes out here,
            // then the entity, and "b" after the loop.
            out.append(text.substr(plain, i - plain));
            out += entity;
            plain = i + 1;
        }
    }
    out.append(text.substr(plain));
}

// The tree holds the values with their references already decoded, so they must be escaped again.
// An empty skip leaves nothing out.
void AppendAttributes(std::string& out, pugi::xml_node node, std::string_view skip)
{
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        if (!skip.empty() && skip == a.name())
            continue;
        out += ' ';
        out += a.name();
        out += "=\"";
        AppendEscaped(out, a.value(), true);
        out += '"';
    }
}

std::string_view LocalName(std::string_view qualifiedName)
{
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

std::string_view Prefix(std::string_view qualifiedName)
{
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualifiedName.substr(0, colon);
}

// Climbs from the node towards the root, so the nearest declaration wins. An undeclared prefix
// gives empty, which matches no namespace in the callers' lists.
std::string_view NamespaceOf(pugi::xml_node node, std::string_view prefix)
{
    const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    for (; node && node.type() == pugi::node_element; node = node.parent())
        if (pugi::xml_attribute a = node.attribute(declaration.c_str()))
            return a.value();
    return {};
}

// The cheap name test comes first, so ancestors are searched only for elements whose local name
// fits.
bool IsElement(pugi::xml_node node, std::string_view localName,
               std::initializer_list<std::string_view> namespaces)
{
    if (node.type() != pugi::node_element || LocalName(node.name()) != localName)
        return false;
    const std::string_view ns = NamespaceOf(node, Prefix(node.name()));
    for (std::string_view candidate : namespaces)
        if (ns == candidate)
            return true;
    return false;
}

// Ignores the namespace and takes the first match; null when there is none.
pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view localName)
{
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && LocalName(child.name()) == localName)
            return child;
    return {};
}

// Gives nullptr when the attribute is absent, so a caller can tell that from an empty value.
// Declarations such as xmlns:r are passed over.
const char* AttributeIn(pugi::xml_node node, std::string_view localName,
                        std::initializer_list<std::string_view> namespaces)
{
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name();
        const std::string_view prefix = Prefix(name);
        // Unprefixed attributes are in no namespace.
        if (prefix.empty() || prefix == "xmlns" || LocalName(name) != localName)
            continue;
        const std::string_view ns = NamespaceOf(node, prefix);
        for (std::string_view candidate : namespaces)
            if (ns == candidate)
                return a.value();
    }
    return nullptr;
}

}  // namespace xlsx::detail
